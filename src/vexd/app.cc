#include "vexd/app.h"

namespace velk::vexd {

App app;

}  // namespace velk::vexd

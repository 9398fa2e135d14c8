#include "vexd/control_api.h"

#include "vexd/launch.h"

#include "vexd/monitor.h"

#include "vexd/ending.h"

#include "vexd/config.h"

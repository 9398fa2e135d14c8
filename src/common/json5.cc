#include "common/json5.h"

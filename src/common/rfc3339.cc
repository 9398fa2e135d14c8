#include "common/rfc3339.h"

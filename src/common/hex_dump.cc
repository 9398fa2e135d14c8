#include "common/hex_dump.h"

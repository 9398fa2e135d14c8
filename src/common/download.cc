#include "common/download.h"

#include "common/file_helpers.h"

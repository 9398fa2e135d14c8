#include "common/http_helpers.h"

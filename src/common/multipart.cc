#include "common/multipart.h"

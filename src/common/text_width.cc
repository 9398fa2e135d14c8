#include "common/text_width.h"

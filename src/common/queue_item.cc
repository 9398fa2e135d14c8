#include "common/queue_item.h"

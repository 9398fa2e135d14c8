#include "vexd/booking_loop.h"

#include "vexd/booking.h"

#include "common/svc_reply.h"

// Windows has no readiness socket: its service control manager is told
// through the service entry points instead.
#include "platform/notify.h"

int os_service_notify(const char*) { return 0; }

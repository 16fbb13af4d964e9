// Telling a service manager what state the daemon is in: systemd's
// readiness protocol, one datagram of "NAME=value" lines sent to the
// AF_UNIX socket that $NOTIFY_SOCKET names (a path, or "@name" for a name
// in the abstract namespace). Nothing is linked for it and nothing is
// done where no such socket is named, or on systems without it (Windows).
#pragma once

// Sends state ("READY=1", "RELOADING=1", "STOPPING=1", lines joined by
// "\n") as one datagram. 1 when it was sent; 0 when no socket is named,
// the name is not usable (neither "/..." nor "@...", or longer than a
// socket address holds: never cut into another name) or the send failed.
// Never waits: a service manager that does not read loses the message.
int os_service_notify(const char* state);

// What the daemon needs of the machine before it starts, checked once at
// start and by -n, so that a missing or unwritable directory shows up as
// one clear line instead of a failure at every log line or every scan.
#pragma once

struct config;

// Logs each problem (level 1, with the system's reason) and returns how
// many of them the daemon cannot work without: a log file that cannot be
// opened for appending, an inbound, non-secure inbound or temp-inbound
// that cannot be written, and (server is true when the server manager
// runs) a bindaddr whose address family the machine lacks. An outbound
// parent that is missing or unwritable and history or binary log files
// that cannot be written are reported but do not count.
int config_startup_check(const config* cfg, bool server);

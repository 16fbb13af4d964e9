// The remote's end-of-batch message.
#pragma once
#include "protocol/session.h"

struct config;

// M_EOB: the remote has nothing more in this batch. A file still being
// received is cut off; in ND mode the last complete file is stored now.
int handle_M_EOB(session_state* s, char* arg, int len, config* cfg);

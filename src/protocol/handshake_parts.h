// What the files of the handshake share among themselves (addresses and
// busy flags, the password decision, the options); not for other code.
#pragma once
#include "protocol/session.h"

struct config;
struct queue_item;

// The separators of words in the remote's texts.
extern const char* const HS_WHITE;

// A password that protects: not empty and not "-".
bool hs_real_password(const char* pwd);
// remote_addrs from the kept list: the locked addresses first, then the
// others (busy, or waiting for the password), each in the remote's order.
void hs_rebuild_remote_addrs(session_state* s);
// Takes the busy flag of a kept address; true when it is now locked.
bool hs_lock_kept(kept_addr& k, config* cfg);
// The answering side's options once the password is decided: what the
// remote asked for, what the session may have, and our OPT answer.
void hs_settle_options(session_state* s);
// The send queue for the locked remote addresses.
queue_item* hs_build_queue(session_state* s, config* cfg);

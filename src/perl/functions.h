// What the functions published to the script do, apart from the glue that
// takes their arguments off the interpreter's stack: Log, aeq, arm and
// msg_send. Arguments arrive as texts (an undefined one as an empty text).
#pragma once
#include <cstdint>

struct config;
struct session_state;

void perlfn_log(int level, const char* text);

// aeq: 1 or 0, or -1 for undef. args[0] is the pattern.
int perlfn_aeq(const char* const* args, int n);

// arm: the patterns once, then a test per array element.
struct perlfn_patterns;
perlfn_patterns* perlfn_patterns_make(const char* const* patterns, int n);
bool perlfn_patterns_match(const perlfn_patterns* p, const char* element);
void perlfn_patterns_free(perlfn_patterns* p);

// msg_send on the session $__state names (state_exists: the variable is
// there at all); the wrong-call messages are logged here.
void perlfn_msg_send(int state_exists, int64_t state, int type, const char* text);

// The session and configuration a session thread's hooks work on, and the
// integers $__state and $__config hold for them. A handle maps back only in
// the thread that made it, so a number the script makes up names nothing.
void perlfn_bind(session_state* s, config* cfg, int64_t* state_handle, int64_t* config_handle);
void perlfn_unbind_session();
// The configuration $__config names, else the current one; with a
// reference that perlfn_config_release gives back.
config* perlfn_config_acquire();
void perlfn_config_release(config* cfg);

// The Perl hooks as the rest of the program sees them: starting and
// stopping the engine, one interpreter clone per session thread, and one
// procedure per hook. Every procedure returns its default at once when the
// engine is off, the thread has no interpreter or the script does not
// define the hook.
#pragma once
#include <cstddef>
#include <cstdint>

struct config;
struct ftn_addr;
struct ftn_node;
struct session_state;

// Starts the engine with the script (main thread, once): 1 when it runs.
int perl_init(const char* script, config* cfg);
// Publishes the configuration snapshot into the thread's interpreter.
void perl_setup(config* cfg);
// First and last Perl actions of a session thread.
void* perl_init_clone(config* cfg);
void perl_done_clone(void* clone);
// Stops the engine (the exit function), calling on_exit first when asked.
void perl_done(int call_on_exit);

// The script defines on_handshake: the answering side then presents its
// addresses only after the hook has chosen them.
bool perl_has_on_handshake();

// Called by the engine itself: once after the main body, and by perl_done.
void perl_on_start();
void perl_on_exit();
// 0 cancels the call.
int perl_on_call(const ftn_node* node);
// A failed try against a called node; the result is not used.
int perl_on_error(const ftn_addr* addr, const char* error, int where);
// A non-empty text written into buf (size bytes) aborts the session.
void perl_on_handshake(session_state* s, config* cfg, char* buf, size_t size);
void perl_after_handshake(session_state* s, char* buf, size_t size);
void perl_after_session(session_state* s, const char* status);
// For the file announced in s->in.recv_file: 0 or less receive, 2 skip
// destructively, any other positive value skip non-destructively.
int perl_before_recv(session_state* s, int64_t offset);
// 0 stores the file at final_path (which the hook may have changed),
// anything else drops it.
int perl_after_recv(session_state* s, const char* name, int64_t size, int64_t time,
                    const char* tmp_path, char* final_path, size_t final_size);
// For s->out.send_file: 0 send (under a name the hook may have changed in
// wire_name), negative send unchanged, positive do not send.
int perl_before_send(session_state* s);
// For s->out.awaiting_got[index]: the hook may change its action letter.
int perl_after_sent(session_state* s, int index);
// The log's hook: 0 suppresses the line; msg and *level may change.
int perl_on_log(char* msg, size_t cap, int* level);
int perl_on_send(session_state* s, int type, const char* text1, const char* text2);
int perl_on_recv(session_state* s, const unsigned char* block, int len);

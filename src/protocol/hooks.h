// Where a session calls the script hooks. The hook engine stands above the
// session code and registers its table when it starts; with no table (or
// a null entry) a session does what it does without a script.
#pragma once
#include <cstddef>
#include <cstdint>

struct config;
struct session_state;

struct session_hooks {
    bool (*has_on_handshake)();
    void (*on_handshake)(session_state* s, config* cfg, char* buf, size_t size);
    void (*after_handshake)(session_state* s, char* buf, size_t size);
    void (*after_session)(session_state* s, const char* status);
    int (*before_recv)(session_state* s, int64_t offset);
    int (*before_send)(session_state* s);
    int (*after_sent)(session_state* s, int index);
    int (*on_send)(session_state* s, int type, const char* text1, const char* text2);
    int (*on_recv)(session_state* s, const unsigned char* block, int len);
};
// Registers the hook table (kept, not copied); nullptr for none.
void session_set_hooks(const session_hooks* hooks);

// The script defines on_handshake: our M_ADR then waits for its choice.
bool call_perl_has_on_handshake();
// on_handshake: a non-empty text in buf (size bytes) aborts the session.
void call_perl_on_handshake(session_state* s, config* cfg, char* buf, size_t size);
// after_handshake: a non-empty text in buf (size bytes) aborts the session.
void call_perl_after_handshake(session_state* s, char* buf, size_t size);
// after_session, with the session's result ("OK" or an error text).
void call_perl_after_session(session_state* s, const char* status);
// before_recv for recv_file at the remote's offset: above 0 skips it, 2
// telling the sender it was received.
int call_perl_before_recv(session_state* s, int64_t offset, config* cfg);
// before_send for send_file (may change its wire name): above 0 keeps it
// from being sent.
int call_perl_before_send(session_state* s, config* cfg);
// after_sent for slot index of awaiting_got: may change its action letter
// before the spool removal.
void call_perl_after_sent(session_state* s, int index, config* cfg);
// on_send for a command about to be queued: 0 keeps it from being sent.
int call_perl_on_send(session_state* s, int* type, const char** text1, const char** text2);
// on_recv for a block just received.
void call_perl_on_recv(session_state* s, const unsigned char* block, int len);

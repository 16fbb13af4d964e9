// The session's hook call places (see the header).
#include "protocol/hooks.h"

#include <atomic>

namespace {

// Atomic, so a table can be registered while sessions on other threads look up their hooks.
std::atomic<const session_hooks*> table{nullptr};

// The registered procedure for one hook, or null.
template <class F>
F hook(F session_hooks::*entry)
{
    // Loaded once, so the pointer tested is the one used even if the table is replaced in between.
    const session_hooks* t = table.load();
    return t ? t->*entry : nullptr;
}

} // namespace

// Calls already under way may still use the previous table, so it has to stay valid after a
// change.
void session_set_hooks(const session_hooks* hooks) { table.store(hooks); }

bool call_perl_has_on_handshake()
{
    auto fn = hook(&session_hooks::has_on_handshake);
    return fn && fn();
}

void call_perl_on_handshake(session_state* s, config* cfg, char* buf, size_t size)
{
    if (size) buf[0] = 0;
    if (auto fn = hook(&session_hooks::on_handshake)) fn(s, cfg, buf, size);
}

void call_perl_after_handshake(session_state* s, char* buf, size_t size)
{
    // Emptied first, so a missing hook, or one that writes nothing, does not read as an abort.
    if (size) buf[0] = 0;
    if (auto fn = hook(&session_hooks::after_handshake)) fn(s, buf, size);
}

void call_perl_after_session(session_state* s, const char* status)
{
    if (auto fn = hook(&session_hooks::after_session)) fn(s, status);
}

int call_perl_before_recv(session_state* s, int64_t offset, config*)
{
    auto fn = hook(&session_hooks::before_recv);
    // Without a hook 0 lets the file come in.
    return fn ? fn(s, offset) : 0;
}

int call_perl_before_send(session_state* s, config*)
{
    auto fn = hook(&session_hooks::before_send);
    return fn ? fn(s) : 0;
}

void call_perl_after_sent(session_state* s, int index, config*)
{
    if (auto fn = hook(&session_hooks::after_sent)) fn(s, index);
}

int call_perl_on_send(session_state* s, int* type, const char** text1, const char** text2)
{
    auto fn = hook(&session_hooks::on_send);
    // Here the default is 1, since 0 would hold back every command. The hook gets plain values and
    // cannot replace the caller's type or texts.
    return fn ? fn(s, *type, *text1, *text2) : 1;
}

void call_perl_on_recv(session_state* s, const unsigned char* block, int len)
{
    if (auto fn = hook(&session_hooks::on_recv)) fn(s, block, len);
}

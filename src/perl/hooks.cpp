// The hook catalogue: starting and stopping the engine, the clones of the
// session threads, and the fourteen hooks with the variables each one
// publishes and reads back. The engine keeps every jump of the interpreter
// inside its own calls, so these frames are ordinary C++.
#include "perl/perlhooks.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "inbound/hooks.h"
#include "outbound/hooks.h"
#include "outbound/queue.h"
#include "perl/engine.h"
#include "perl/functions.h"
#include "perl/setup.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "protocol/hooks.h"
#include "protocol/session.h"
#include "util/str.h"

namespace {

// Each value serves both as a bit position in hook_mask and as an index into hook_names, so the
// two lists must keep the same order and HOOK_COUNT must stay last. H_ON_CALL is 2: its mask bit
// is 4 and its name is hook_names[2], "on_call".
enum hook_bit {
    H_ON_START,
    H_ON_EXIT,
    H_ON_CALL,
    H_ON_ERROR,
    H_ON_HANDSHAKE,
    H_AFTER_HANDSHAKE,
    H_AFTER_SESSION,
    H_BEFORE_RECV,
    H_AFTER_RECV,
    H_BEFORE_SEND,
    H_AFTER_SENT,
    H_ON_LOG,
    H_ON_SEND,
    H_ON_RECV,
    HOOK_COUNT
};

// These texts are the subroutine names looked up in the script and, through transfer_call, the
// names called, as well as the names in the log lines. A changed spelling changes which subroutine
// of the script is found.
const char* const hook_names[HOOK_COUNT] = {
    "on_start",     "on_exit",      "on_call",     "on_error",   "on_handshake",
    "after_handshake", "after_session", "before_recv", "after_recv", "before_send",
    "after_sent",   "on_log",       "on_send",     "on_recv",
};

// Settled once while the engine starts.
std::atomic<unsigned> hook_mask{0};
// Both flags stay false until perl_init has run on_start, then keep their values. manage_queue is
// never left true without want_queue.
bool want_queue = false;
bool manage_queue = false;

struct constant {
    const char* name;
    int value;
};
// Stored as read-only scalars before the script's body runs, so top-level code of the script can
// already use them.
const constant constants[] = {
    {"SECURE", SECURE},
    {"NONSECURE", NONSECURE},
    {"WE_NONSECURE", WE_NONSECURE},
    {"REMOTE_NONSECURE", REMOTE_NONSECURE},
    {"OK", 1},
    {"FAILED", 0},
    {"BAD_CALL", BAD_CALL},
    {"BAD_MERR", BAD_MERR},
    {"BAD_MBSY", BAD_MBSY},
    {"BAD_IO", BAD_IO},
    {"BAD_TIMEOUT", BAD_TIMEOUT},
    {"BAD_AKA", BAD_AKA},
    {"BAD_AUTH", BAD_AUTH},
};

// With on_call (2) and on_log (11) defined the mask is 4 + 2048 = 2052; shifting it right by 11
// leaves 1, so H_ON_LOG is reported as defined.
bool hook_defined(int bit) { return (hook_mask.load() >> bit) & 1u; }

// Entry line of a hook and the thread's interpreter; 0 when the hook is
// skipped (not defined, or no interpreter in this thread).
int hook_begin(int bit, int level)
{
    // The mask is tested first, so a hook the script lacks never takes hold of the interpreter.
    // Once engine_enter has succeeded, every path of the caller must reach hook_end with the same
    // value.
    if (!hook_defined(bit)) return 0;
    int entered = engine_enter();
    if (!entered) return 0;
    Log(level, "perl_%s(), perl=%p", hook_names[bit], engine_current());
    return entered;
}

void hook_end(int bit, int level, int entered)
{
    // The closing line is logged while the interpreter is still held; nothing may use the
    // interpreter after the leave.
    Log(level, "perl_%s() end", hook_names[bit]);
    engine_leave(entered);
}

// The returned value as an integer when defined, else dflt; the error
// default when the hook died.
int64_t int_result(const engine_result& r, int64_t dflt, int64_t on_error)
{
    // Death is tested before the value because the two can need different answers: perl_on_log
    // passes 0 for undef but 1 for an error, while on_call and on_error use 1 for both.
    if (r.died) return on_error;
    return r.defined ? r.iv : dflt;
}

void set_addr(const char* name, const ftn_addr* a)
{
    char text[FTN_ADDR_TEXT];
    engine_set_str(name, addr_print(text, a, 0), 1);
}

void flag_letter(char* buf, char letter)
{
    // A letter of 0 gives an empty text, which is how an unset flavour, action or type reaches the
    // script. first_char turns such an empty text back into 0. The buffer needs two bytes.
    buf[0] = letter;
    buf[1] = 0;
}

// --- session variables --------------------------------------------------

// An address as text; false when there is none, or only the unspecified
// address.
bool address_text(const os_addr& a, char* buf, size_t cap)
{
    static const uint8_t zero[16] = {};
    if (a.family != OS_AF_INET && a.family != OS_AF_INET6) return false;
    if (std::memcmp(a.bytes, zero, a.family == OS_AF_INET6 ? 16 : 4) == 0) return false;
    os_addr_text(&a, buf, cap);
    return true;
}

void publish_group1(session_state* s)
{
    engine_set_int("call", is_calling_side(s) ? 1 : 0, 1);
    engine_set_int("start", s->session_start, 1);
    engine_set_str("host", s->peer_host && s->peer_host[0] ? s->peer_host : nullptr, 1);
    char text[64];
    // The order of the tests matters: peer is filled only by a successful os_getpeername, which is
    // tried only on a valid socket. If any step fails, $ip becomes undef instead of keeping an
    // earlier session's value.
    os_addr peer;
    bool have = s->sock != OS_BAD_SOCKET && os_getpeername(s->sock, &peer) &&
                address_text(peer, text, sizeof text);
    engine_set_str("ip", have ? text : nullptr, 1);
    have = address_text(s->local_addr, text, sizeof text);
    engine_set_str("our_ip", have ? text : nullptr, 1);
}

void publish_addr_array(const char* name, const ftn_addr* list, int count)
{
    // The elements are stored read-only one by one and the array itself is flagged last, since it
    // must still grow in the loop. A count of 0 publishes an empty array and never touches list,
    // so a null list is allowed then.
    char text[FTN_ADDR_TEXT];
    engine_array_clear(name);
    for (int i = 0; i < count; i++) engine_array_push_str(name, addr_print(text, &list[i], 0), 1);
    engine_array_readonly(name, 1);
}

void publish_group2(session_state* s)
{
    // Either of the two notes takes precedence over the plain security value, so the script sees
    // why a session is not secure when that is known.
    int secure = s->hs.security_note == WE_NONSECURE || s->hs.security_note == REMOTE_NONSECURE
                     ? s->hs.security_note
                     : s->hs.security;
    engine_set_int("secure", secure, 1);
    engine_set_str("sysname", s->hs.remote_sysname, 1);
    engine_set_str("sysop", s->hs.remote_sysop, 1);
    engine_set_str("location", s->hs.remote_location, 1);
    int64_t mail = 0, files = 0;
    // Without an outbound queue both sums stay 0, so the variables are defined in either case.
    if (s->out.outq) queue_sizes(s->out.outq, &mail, &files);
    engine_set_int("traf_mail", mail, 1);
    engine_set_int("traf_file", files, 1);
    engine_hash_clear("opt");
    const session_options& o = s->hs.opt;
    engine_hash_store_int("opt", "ND", nd_word(o), 1);
    engine_hash_store_int("opt", "NR", nr_word(o), 1);
    engine_hash_store_int("opt", "MD", o.md5 ? 1 : 0, 1);
    engine_hash_store_int("opt", "crypt", o.crypt == crypt_state::active ? 4 : 0, 1);
    publish_addr_array("he", s->hs.remote_addrs.data(), (int)s->hs.remote_addrs.size());
    // The flag is tested, not the list: when on_handshake filled @me with nothing but invalid
    // addresses, presented_set is true with an empty list, and @me is then published empty instead
    // of falling back to the configured addresses.
    if (s->hs.presented_set) {
        publish_addr_array("me", s->hs.presented_addrs.data(), (int)s->hs.presented_addrs.size());
    } else {
        // The acquired reference keeps the configuration in hand while its address list is read,
        // so the release has to come after the publishing. It is reached with a null as well.
        config* cfg = perlfn_config_acquire();
        if (cfg)
            publish_addr_array("me", cfg->addr.data(), (int)cfg->addr.size());
        else
            publish_addr_array("me", nullptr, 0);
        perlfn_config_release(cfg);
    }
}

void publish_group3(session_state* s)
{
    engine_set_int("bytes_rcvd", (int64_t)s->in.recv_bytes, 1);
    engine_set_int("bytes_sent", (int64_t)s->out.sent_bytes, 1);
    engine_set_int("files_rcvd", s->in.recv_count, 1);
    engine_set_int("files_sent", s->out.sent_count, 1);
}

void perl_setup_session(session_state* s, int group)
{
    // Groups 1 and 2 are published once per session, with perl_setup_level recording how far that
    // has got; group 3 holds running totals, so it is stored on every request and does not raise
    // the level. After on_handshake the level is 1, and a request for group 3 then publishes
    // groups 2 and 3 but not 1 again.
    Log(9, "perl_setup_session(), perl context %p", engine_current());
    if (group >= 1 && s->perl_setup_level < 1) {
        publish_group1(s);
        s->perl_setup_level = 1;
    }
    if (group >= 2 && s->perl_setup_level < 2) {
        publish_group2(s);
        s->perl_setup_level = 2;
    }
    if (group == 3) publish_group3(s);
    Log(9, "perl_setup_session() end");
}

// --- the queue ------------------------------------------------------------

void perl_setup_queue(session_state* s)
{
    // @queue is rebuilt from the session's queue before each hook that uses it, so changes the
    // script made to it last only if perl_refresh_queue took them back.
    if (!want_queue) return;
    Log(9, "perl_setup_queue()");
    engine_array_clear("queue");
    char text[FTN_ADDR_TEXT];
    char letter[2];
    for (queue_item* q = s->out.outq; q; q = q->next) {
        engine_obj h = engine_new_hash();
        engine_obj_store_str(h, "file", q->path, 1);
        engine_obj_store_int(h, "size", q->size, 1);
        engine_obj_store_int(h, "time", q->time, 1);
        engine_obj_store_int(h, "sent", q->sent, 1);
        flag_letter(letter, q->flavour);
        engine_obj_store_str(h, "flvr", letter, 1);
        flag_letter(letter, q->action);
        engine_obj_store_str(h, "action", letter, 1);
        flag_letter(letter, q->kind);
        engine_obj_store_str(h, "type", letter, 1);
        engine_obj_store_str(h, "addr", q->address.zone < 0 ? "" : addr_print(text, &q->address, 0), 1);
        // The hash belongs to the array from here on. Its fields are read-only but the element is
        // not, and the array is not flagged, so the script can remove, reorder or replace entries,
        // though not edit a field in place.
        engine_array_push_ref("queue", h, 0);
    }
    Log(9, "perl_setup_queue() end");
}

char first_char(engine_obj h, const char* key, char dflt)
{
    char text[8];
    engine_value v = engine_obj_get(h, key, text, sizeof text);
    // The default applies only to an undefined value. A defined empty text gives 0, and of a
    // longer text only the first character counts.
    return v.defined ? text[0] : dflt;
}

void perl_refresh_queue(session_state* s)
{
    if (!manage_queue) return;
    Log(9, "perl_refresh_queue()");
    int64_t n = engine_array_len("queue");
    // A missing @queue leaves the session's queue as it is, while an existing but empty one gives
    // n = 0, skips the loop and empties the queue.
    if (n < 0) {
        Log(9, "perl_refresh_queue(): @queue undefined");
        return;
    }
    config* cfg = perlfn_config_acquire();
    queue_item* fresh = nullptr;
    for (int64_t i = 0; i < n; i++) {
        engine_obj h = engine_array_get_hash("queue", i);
        // Elements that are not hash references, and below those without a file, are left out of
        // the new list, which removes them from the queue.
        if (!h) continue;
        // The buffer is longer than the longest accepted path, so a path cut to fit it still
        // measures above PATH_MAX_CHARS - 1 and is refused below instead of passing in shortened
        // form.
        char path[PATH_MAX_CHARS + 2];
        engine_value file = engine_obj_get(h, "file", path, sizeof path);
        if (!file.defined || !path[0]) continue;
        if (std::strlen(path) > PATH_MAX_CHARS - 1) {
            // A shortened path would name another file.
            Log(1, "Perl @queue: the path %.40s... is too long, not queued", path);
            continue;
        }
        queue_item it{};
        str_copy_n(it.path, path, sizeof it.path);
        it.size = engine_obj_get(h, "size", nullptr, 0).iv;
        it.time = engine_obj_get(h, "time", nullptr, 0).iv;
        it.sent = (int)engine_obj_get(h, "sent", nullptr, 0).iv;
        it.flavour = first_char(h, "flvr", 'f');
        it.action = first_char(h, "action", 0);
        it.kind = first_char(h, "type", 0);
        char addr_text[FTN_ADDR_TEXT];
        engine_value a = engine_obj_get(h, "addr", addr_text, sizeof addr_text);
        // A readable address is completed from the configuration. If it is missing or unreadable,
        // or there is no configuration, the item goes to the first address of the remote side, and
        // only without one is it left with a cleared address.
        if (cfg && a.defined && addr_parse(addr_text, &it.address, cfg)) {
            addr_complete(&it.address, cfg);
        } else if (!s->hs.remote_addrs.empty()) {
            it.address = s->hs.remote_addrs[0];
        } else {
            addr_clear(&it.address);
        }
        fresh = queue_append_item(fresh, &it);
    }
    perlfn_config_release(cfg);
    // The old list is freed only once the new one is complete. Pointers to its items are invalid
    // afterwards, so a caller must not keep a queue_item across a hook that manages the queue.
    if (s->out.outq) queue_free(s->out.outq);
    s->out.outq = fresh;
    Log(9, "perl_refresh_queue() end");
}

// The five transfer hooks share their frame: group 2, the queue, the call,
// the queue taken back when the hook did not die.
engine_result transfer_call(session_state* s, int bit)
{
    // The hook's own variables are stored by the caller beforehand and read back by it afterwards,
    // all within one hook_begin and hook_end. When the subroutine dies, whatever it did to @queue
    // is dropped and the session's queue stays unchanged.
    if (s->perl_setup_level < 2) perl_setup_session(s, 2);
    perl_setup_queue(s);
    engine_result r = engine_call(hook_names[bit], 1, nullptr, 0);
    if (!r.died) perl_refresh_queue(s);
    return r;
}

} // namespace

// --- engine life cycle ------------------------------------------------------

namespace {

// The procedures the rooms below call at their hook places.
const session_hooks session_table = {
    perl_has_on_handshake, perl_on_handshake, perl_after_handshake, perl_after_session,
    perl_before_recv,      perl_before_send,  perl_after_sent,      perl_on_send,
    perl_on_recv,
};

void register_hooks()
{
    session_set_hooks(&session_table);
    inbound_set_after_recv(perl_after_recv);
    outbound_set_on_error(perl_on_error);
}

} // namespace

int perl_init(const char* script, config* cfg)
{
    // Registration comes before every failing return, so the procedures are in place even when the
    // engine stays off. With an empty mask hook_begin then gives 0 and each hook answers with its
    // default.
    register_hooks();
    Log(7, "perl_init(): %s", script);
    // The script is opened only to learn whether it can be read, before a library is loaded for
    // it.
    os_file f = os_open(script, OS_O_RDONLY);
    if (f == OS_BAD_FILE) return 0;
    os_close(f);
    if (!cfg->perl_dll[0]) {
        Log(1, "You should define `perl-dll' in config to use Perl hooks");
        return 0;
    }
    if (!engine_load(cfg->perl_dll)) return 0;
    if (engine_parse(script) != 0) return 0;

    // The constants and the configuration must be in place before engine_run, because the script's
    // body may use them.
    int entered = engine_enter();
    for (const constant& c : constants) engine_set_int(c.name, c.value, 1);
    setup_snapshot(cfg);
    engine_leave(entered);

    Log(7, "perl_init(): running body");
    engine_run();

    // The subroutines are looked up after the body has run, so those the body itself creates are
    // found too. One defined later, for instance in on_start, is not called, as the mask is not
    // built again.
    entered = engine_enter();
    unsigned mask = 0;
    for (int i = 0; i < HOOK_COUNT; i++)
        if (engine_sub_exists(hook_names[i])) mask |= 1u << i;
    engine_leave(entered);
    hook_mask = mask;
    // From here on the hook hears every line, on_start's included.
    if (hook_defined(H_ON_LOG)) log_set_hook(perl_on_log);

    perl_on_start();

    // Read only after on_start, so the script can set these two variables either in its body or
    // there.
    entered = engine_enter();
    engine_value wq = engine_get("want_queue", nullptr, 0);
    engine_value mq = engine_get("manage_queue", nullptr, 0);
    engine_leave(entered);
    want_queue = wq.exists && wq.truth;
    manage_queue = mq.exists && mq.truth;
    // Without want_queue, @queue is never filled from the real queue, and taking it back could
    // replace that queue with whatever the script happens to keep under the name.
    if (manage_queue && !want_queue) {
        Log(1, "Perl queue management requires $want_queue to be set");
        manage_queue = false;
    }
    queue_set_perl_managed(manage_queue);
    Log(7, "perl_init(): end");
    return 1;
}

void perl_setup(config* cfg)
{
    if (!engine_main()) return;
    // The snapshot goes into the calling thread's interpreter only, so other clones keep the
    // configuration they were given.
    int entered = engine_enter();
    if (!entered) return;
    setup_snapshot(cfg);
    engine_leave(entered);
}

void* perl_init_clone(config* cfg)
{
    if (!engine_main()) {
        Log(7, "perl_init_clone(): new clone %p", (void*)nullptr);
        return nullptr;
    }
    Log(9, "perl_init_clone(), parent perl=%p, context=%p", engine_main(), engine_current());
    void* clone = engine_clone();
    // engine_clone has made the clone current in this thread, so perl_setup writes into the clone
    // and not into the main interpreter.
    if (clone) perl_setup(cfg);
    Log(7, "perl_init_clone(): new clone %p", clone);
    return clone;
}

void perl_done_clone(void* clone)
{
    Log(7, "perl_done_clone(): destructing clone %p", clone);
    // The binding is dropped before the interpreter goes, and also when no clone was made, so the
    // thread keeps no session behind a handle.
    perlfn_unbind_session();
    if (clone) engine_destroy_clone(clone);
}

void perl_done(int call_on_exit)
{
    void* main_interp = engine_main();
    Log(7, "perl_done(): perl=%p", main_interp);
    if (!main_interp) return;
    // on_exit runs while the interpreter and the log hook are still in place. The log hook is
    // removed before the interpreter is forgotten, so the last line is logged without going
    // through the script.
    if (call_on_exit) perl_on_exit();
    Log(7, "perl_done(): destructing perl %p", main_interp);
    log_set_hook(nullptr);
    engine_forget_main();
    Log(7, "perl_done(): end");
}

bool perl_has_on_handshake() { return hook_defined(H_ON_HANDSHAKE); }

// --- the hooks ------------------------------------------------------------

void perl_on_start()
{
    int e = hook_begin(H_ON_START, 7);
    if (!e) return;
    engine_call("on_start", 0, nullptr, 0);
    hook_end(H_ON_START, 7, e);
}

void perl_on_exit()
{
    if (!hook_defined(H_ON_EXIT)) return;
    // The thread that ends the program may have another interpreter current, or none, and
    // hook_begin would then use the wrong one or skip the hook. The mask is tested first so that
    // no switch happens without an on_exit.
    engine_make_main_current();
    int e = hook_begin(H_ON_EXIT, 7);
    if (!e) return;
    engine_call("on_exit", 0, nullptr, 0);
    hook_end(H_ON_EXIT, 7, e);
}

int perl_on_call(const ftn_node* node)
{
    int e = hook_begin(H_ON_CALL, 7);
    if (!e) return 1;
    set_addr("addr", &node->addr);
    engine_result r = engine_call("on_call", 1, nullptr, 0);
    // A missing hook, an undefined result and a dead subroutine all give 1; only a defined value
    // from the script, such as 0, changes the answer.
    int rc = (int)int_result(r, 1, 1);
    hook_end(H_ON_CALL, 7, e);
    return rc;
}

int perl_on_error(const ftn_addr* addr, const char* error, int where)
{
    int e = hook_begin(H_ON_ERROR, 7);
    if (!e) return 1;
    // $addr, $error and $where must be set between hook_begin and the call, while the interpreter
    // is held. As in perl_on_call, the answer is 1 unless the script returns another defined
    // value.
    set_addr("addr", addr);
    engine_set_str("error", error, 1);
    engine_set_int("where", where, 1);
    engine_result r = engine_call("on_error", 1, nullptr, 0);
    int rc = (int)int_result(r, 1, 1);
    hook_end(H_ON_ERROR, 7, e);
    return rc;
}

void perl_on_handshake(session_state* s, config* cfg, char* buf, size_t size)
{
    if (size) buf[0] = 0;
    // The binding depends on any hook being defined, not on on_handshake, because the later hooks
    // of the session use $__state and $__config too.
    if (engine_main() && hook_mask.load()) {
        int entered = engine_enter();
        if (entered) {
            int64_t state = 0, config_handle = 0;
            perlfn_bind(s, cfg, &state, &config_handle);
            engine_set_int("__state", state, 1);
            engine_set_int("__config", config_handle, 1);
            engine_leave(entered);
        }
    }
    int e = hook_begin(H_ON_HANDSHAKE, 7);
    if (!e) return;
    // Clears an @me left from earlier, so that an @me found after the call was set by this call.
    engine_array_undef("me");
    if (is_calling_side(s)) {
        // The calling side publishes the single address it called; the answering side publishes
        // those already held for the remote.
        publish_addr_array("he", &s->called_node->addr, 1);
    } else {
        publish_addr_array("he", s->hs.remote_addrs.data(), (int)s->hs.remote_addrs.size());
    }
    // Only group 1 is published here. Asking for group 2 would raise the level and fix the
    // remote's data and options as they stand now, and the later hooks would not see them renewed.
    perl_setup_session(s, 1);
    char result[512];
    engine_result r = engine_call("on_handshake", 1, result, sizeof result);
    // A true result is passed to the caller as text, and @me is then ignored. Perl counts "0" and
    // the empty string as false, so those lead to the @me branch, while a dead subroutine leaves
    // both buf and the addresses alone.
    if (!r.died && r.truth) {
        str_copy_n(buf, result, size);
    } else if (!r.died) {
        int64_t n = engine_array_exists("me") ? engine_array_len("me") : 0;
        if (n > 0) {
            s->hs.presented_addrs.clear();
            for (int64_t i = 0; i < n; i++) {
                char text[FTN_ADDR_TEXT];
                engine_value v = engine_array_get("me", i, text, sizeof text);
                ftn_addr a;
                if (!v.defined || !addr_parse(text, &a, cfg)) continue;
                addr_complete(&a, cfg);
                s->hs.presented_addrs.push_back(a);
            }
            // Set even when no element could be parsed, so an @me of nothing but invalid texts
            // means presenting no addresses. An empty or missing @me never gets here and changes
            // nothing.
            s->hs.presented_set = true;
            if (s->hs.presented_addrs.empty())
                Log(2, "Perl on_handshake(): @me contains no valid addresses");
        }
    }
    hook_end(H_ON_HANDSHAKE, 7, e);
}

void perl_after_handshake(session_state* s, char* buf, size_t size)
{
    if (size) buf[0] = 0;
    int e = hook_begin(H_AFTER_HANDSHAKE, 7);
    if (!e) return;
    if (s->perl_setup_level < 2) perl_setup_session(s, 2);
    perl_setup_queue(s);
    char result[512];
    engine_result r = engine_call("after_handshake", 1, result, sizeof result);
    // This follows the frame of transfer_call but also needs the result as text. The queue is
    // taken back whether the result is true or false, and only a dead subroutine prevents it.
    if (!r.died) {
        if (r.truth) str_copy_n(buf, result, size);
        perl_refresh_queue(s);
    }
    hook_end(H_AFTER_HANDSHAKE, 7, e);
}

void perl_after_session(session_state* s, const char* status)
{
    int entered = engine_enter();
    if (entered) {
        // The session is detached before the hook and regardless of whether after_session is
        // defined, so the script can no longer send messages on a session that has ended.
        engine_set_int("__state", 0, 1);
        engine_leave(entered);
    }
    perlfn_unbind_session();
    int e = hook_begin(H_AFTER_SESSION, 7);
    if (!e) return;
    perl_setup_session(s, 3);
    // The comparison ignores case, so "ok" gives 1 as well; any other status gives 0.
    engine_set_int("rc", str_icmp(status, "OK") == 0 ? 1 : 0, 1);
    engine_call("after_session", 0, nullptr, 0);
    hook_end(H_AFTER_SESSION, 7, e);
}

int perl_before_recv(session_state* s, int64_t offset)
{
    int e = hook_begin(H_BEFORE_RECV, 7);
    if (!e) return 0;
    const file_info& f = s->in.recv_file;
    engine_set_str("name", f.wire_name.c_str(), 1);
    engine_set_int("size", f.size, 1);
    engine_set_int("time", f.mtime, 1);
    engine_set_int("offs", offset, 1);
    engine_result r = transfer_call(s, H_BEFORE_RECV);
    int64_t rc = int_result(r, 0, 0);
    hook_end(H_BEFORE_RECV, 7, e);
    // 2 is passed on, any other positive value becomes 1, and the rest becomes 0: a script
    // returning 5 gives 1, and one returning -1 gives 0.
    return rc > 0 ? (rc == 2 ? 2 : 1) : 0;
}

int perl_after_recv(session_state* s, const char* name, int64_t size, int64_t time,
                    const char* tmp_path, char* final_path, size_t final_size)
{
    int e = hook_begin(H_AFTER_RECV, 7);
    if (!e) return 0;
    engine_set_str("name", name, 1);
    engine_set_int("size", size, 1);
    engine_set_int("time", time, 1);
    engine_set_str("tmpfile", tmp_path, 1);
    // $file is the one variable here left writable, because the script names its own destination
    // in it.
    engine_set_str("file", final_path, 0);
    engine_result r = transfer_call(s, H_AFTER_RECV);
    int64_t rc = int_result(r, 0, 0);
    // A result of 1 asks for the destination in $file. A usable path is copied to final_path and
    // the answer becomes 0; an undefined or empty one turns the answer into 2. Other results go
    // through without $file being read.
    if (!r.died && rc == 1) {
        char path[1024];
        engine_value v = engine_get("file", path, sizeof path);
        if (!v.defined || !path[0]) {
            rc = 2;
        } else if (std::strlen(path) >= final_size || std::strlen(path) >= PATH_MAX_CHARS) {
            // A shortened path would be another file: the file goes where
            // the inbound would have put it.
            Log(1, "Perl after_recv(): destination %.60s... is too long, %s kept", path,
                final_path);
            rc = 0;
        } else {
            str_copy_n(final_path, path, final_size);
            rc = 0;
        }
    }
    hook_end(H_AFTER_RECV, 7, e);
    // A value outside the int range is answered with 3 because a plain conversion could change its
    // meaning: 4294967296 cut to 32 bits would be 0, the answer for keeping the file.
    return rc == 0 ? 0 : (rc > INT32_MAX || rc < INT32_MIN ? 3 : (int)rc);
}

int perl_before_send(session_state* s)
{
    int e = hook_begin(H_BEFORE_SEND, 7);
    if (!e) return 0;
    file_info& f = s->out.send_file;
    engine_set_str("file", f.local_path.c_str(), 1);
    engine_set_int("size", f.size, 1);
    engine_set_int("time", f.mtime, 1);
    engine_set_str("name", f.wire_name.c_str(), 0);
    engine_result r = transfer_call(s, H_BEFORE_SEND);
    int64_t rc = int_result(r, 0, 0);
    // $name is looked at only when the script lets the file go. An undefined or empty name turns
    // the answer into 1, and a dead subroutine leaves the name as it was.
    if (!r.died && rc == 0) {
        char name[1024];
        engine_value v = engine_get("name", name, sizeof name);
        if (!v.defined || !name[0]) {
            rc = 1;
        } else {
            // The name goes on the wire as one word: escaped as the
            // program's own names are, whether the script gave it escaped
            // or not.
            std::string wire = str_escape(str_unescape(name).c_str(), 1 | 2);
            if (wire.empty()) {
                rc = 1;
            } else if (wire.size() > 254) {
                // The answer stays 0 here, so the file is still sent, under the name it already
                // had.
                Log(1, "Perl before_send(): name %.60s... is too long, %s sent as %s", name,
                    f.local_path.c_str(), f.wire_name.c_str());
            } else {
                f.wire_name = wire;
            }
        }
    }
    hook_end(H_BEFORE_SEND, 7, e);
    return rc > 0 ? 1 : (rc < 0 ? -1 : 0);
}

int perl_after_sent(session_state* s, int index)
{
    // The index is checked before hook_begin, so this return has no interpreter to give back.
    if (index < 0 || index >= (int)s->out.awaiting_got.size()) return 0;
    int e = hook_begin(H_AFTER_SENT, 7);
    if (!e) return 0;
    file_info& f = s->out.awaiting_got[index];
    engine_set_str("file", f.local_path.c_str(), 1);
    engine_set_str("name", f.wire_name.c_str(), 1);
    engine_set_int("size", f.size, 1);
    engine_set_int("time", f.mtime, 1);
    engine_set_int("start", f.started, 1);
    char letter[2];
    flag_letter(letter, f.after_send);
    engine_set_str("action", letter, 0);
    engine_result r = transfer_call(s, H_AFTER_SENT);
    int64_t rc = int_result(r, 0, 0);
    // A changed $action counts only together with a nonzero result. An undefined one keeps
    // after_send, while an empty text sets it to 0.
    if (!r.died && rc != 0) {
        char action[8];
        engine_value v = engine_get("action", action, sizeof action);
        if (v.defined) f.after_send = action[0];
    }
    hook_end(H_AFTER_SENT, 7, e);
    return rc ? 1 : 0;
}

int perl_on_log(char* msg, size_t cap, int* level)
{
    // The answer 1 keeps the line and 0 drops it. hook_begin is not used because it logs a line of
    // its own, which would come back here before the guard is set.
    if (!engine_main() || !hook_defined(H_ON_LOG)) return 1;
    int e = engine_enter();
    if (!e) return 1;
    // The guard is a variable of the interpreter, so a line logged inside on_log is passed over in
    // that interpreter while other threads' clones still hear theirs.
    engine_value guard = engine_get("__in_log", nullptr, 0);
    if (guard.exists && guard.iv == 1) {
        engine_leave(e);
        return 1;
    }
    engine_set_int("__in_log", 1, 1);
    Log(9, "perl_on_log(), perl=%p", engine_current());
    engine_set_int("lvl", *level, 0);
    char out[1024];
    engine_defsv defsv{msg, out, sizeof out, 0};
    engine_result r = engine_call("on_log", 1, nullptr, 0, &defsv);
    int64_t rc = int_result(r, 0, 1);
    int result = 1;
    // Changes to $_ and $lvl are taken only with a nonzero result: undef, 0 or a dead subroutine
    // leave the line as it was. With a nonzero result, an undefined or empty $_ suppresses the
    // line.
    if (!r.died && rc) {
        if (!defsv.out_defined || !out[0]) {
            result = 0;
        } else {
            str_copy_n(msg, out, cap);
            engine_value lvl = engine_get("lvl", nullptr, 0);
            // A level outside -1000 to 1000 is ignored and the old one kept, though the changed
            // text still applies.
            if (lvl.defined && lvl.iv >= -1000 && lvl.iv <= 1000) *level = (int)lvl.iv;
        }
    }
    Log(9, "perl_on_log() end");
    // Reset only after the closing line has been logged, and reached after a dead subroutine too;
    // otherwise this interpreter would never hear another line.
    engine_set_int("__in_log", 0, 1);
    engine_leave(e);
    return result;
}

int perl_on_send(session_state*, int type, const char* text1, const char* text2)
{
    int e = hook_begin(H_ON_SEND, 9);
    if (!e) return 1;
    engine_set_int("type", type, 1);
    engine_set_str("s1", text1 ? text1 : "", 1);
    engine_set_str("s2", text2 ? text2 : "", 1);
    // The script only observes here: its result is not used and the answer is 1 in every case.
    engine_call("on_send", 1, nullptr, 0);
    hook_end(H_ON_SEND, 9, e);
    return 1;
}

int perl_on_recv(session_state*, const unsigned char* block, int len)
{
    int e = hook_begin(H_ON_RECV, 9);
    if (!e) return 1;
    // Stored with an explicit length, so zero bytes within the block reach the script; a length of
    // 0 or less gives an empty text. As in perl_on_send, the script's result is not used.
    engine_set_bytes("s", block, len > 0 ? (size_t)len : 0, 1);
    engine_call("on_recv", 1, nullptr, 0);
    hook_end(H_ON_RECV, 9, e);
    return 1;
}

// The functions the program publishes to the script, behind the engine's
// glue: Log, aeq (address equals), arm (address remove) and msg_send; and
// the per-thread handles $__state and $__config that the last two use.
#include "perl/functions.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "log/log.h"
#include "perl/engine.h"
#include "protocol/frame.h"
#include "protocol/session.h"
#include "platform/mask.h"

namespace {

// Handles are plain counter values, so the script holds numbers instead of pointers. Counting
// starts at 1, which leaves 0 to mean no session; the counter is atomic because all threads draw
// from it.
std::atomic<int64_t> next_handle{1};

// What this thread's handles stand for; a number stands for nothing once
// its session has ended.
thread_local session_state* tl_session = nullptr;
thread_local int64_t tl_state_handle = 0;
thread_local config* tl_config = nullptr;
thread_local int64_t tl_config_handle = 0;

bool is_mask(const char* text) { return std::strchr(text, '*') != nullptr; }

// Both sides of every comparison pass through here, so an address is compared only after
// completion from the same configuration. Empty text is refused before parsing.
bool parse_complete(const char* text, ftn_addr* out, const config* cfg)
{
    if (!text[0] || !addr_parse(text, out, cfg)) return false;
    addr_complete(out, cfg);
    return true;
}

// The mask is tried against the printed form of the completed address, not against the text the
// script supplied.
bool mask_matches(const char* mask, const ftn_addr& a)
{
    char text[FTN_ADDR_TEXT];
    addr_print(text, &a, 1);
    return mask_match(mask, text, true);
}

} // namespace

struct perlfn_patterns {
    config* cfg;
    std::vector<ftn_addr> addrs;
    std::vector<std::string> masks;
};

// Each bind draws two fresh numbers: with no other thread binding, the first gives 1 and 2, the
// next 3 and 4. A number kept from an earlier session therefore no longer matches.
void perlfn_bind(session_state* s, config* cfg, int64_t* state_handle, int64_t* config_handle)
{
    tl_session = s;
    tl_state_handle = next_handle++;
    tl_config = cfg;
    tl_config_handle = next_handle++;
    *state_handle = tl_state_handle;
    *config_handle = tl_config_handle;
}

// Only the session goes; the configuration and its handle stay bound to the thread.
void perlfn_unbind_session()
{
    tl_session = nullptr;
    tl_state_handle = 0;
}

config* perlfn_config_acquire()
{
    engine_value v = engine_get("__config", nullptr, 0);
    // The thread's own configuration is used only while $__config still holds its number;
    // otherwise one is acquired, which perlfn_config_release must give back.
    if (v.exists && tl_config && v.iv == tl_config_handle) return tl_config;
    return config_acquire();
}

void perlfn_config_release(config* cfg)
{
    // The thread's bound configuration was borrowed, not acquired, so it is left alone.
    if (cfg && cfg != tl_config) config_release(cfg);
}

// The fixed format keeps percent signs in the script's text literal.
void perlfn_log(int level, const char* text) { Log(level, "%s", text); }

// Returns 1 when some later argument equals the pattern in args[0], 0 when none does, -1 when the
// pattern is empty or unparsable or no configuration is available. Needs n of at least 1.
int perlfn_aeq(const char* const* args, int n)
{
    const char* pattern = args[0];
    if (!pattern[0]) return -1;
    config* cfg = perlfn_config_acquire();
    if (!cfg) return -1;
    int result = 0;
    ftn_addr want{};
    bool mask = is_mask(pattern);
    if (!mask && !parse_complete(pattern, &want, cfg)) {
        result = -1;
    } else {
        for (int i = 1; i < n && result == 0; i++) {
            ftn_addr a;
            // An unparsable candidate counts as no match and the search goes on.
            if (!parse_complete(args[i], &a, cfg)) continue;
            if (mask ? mask_matches(pattern, a) : addr_compare(&a, &want) == 0) result = 1;
        }
    }
    perlfn_config_release(cfg);
    return result;
}

// Sorts the patterns once into addresses and masks, dropping unparsable ones. The result keeps its
// configuration until perlfn_patterns_free.
perlfn_patterns* perlfn_patterns_make(const char* const* patterns, int n)
{
    perlfn_patterns* p = new perlfn_patterns;
    p->cfg = perlfn_config_acquire();
    for (int i = 0; i < n && p->cfg; i++) {
        if (is_mask(patterns[i])) {
            p->masks.emplace_back(patterns[i]);
            continue;
        }
        ftn_addr a;
        if (parse_complete(patterns[i], &a, p->cfg)) p->addrs.push_back(a);
    }
    return p;
}

bool perlfn_patterns_match(const perlfn_patterns* p, const char* element)
{
    ftn_addr a;
    if (!p->cfg || !parse_complete(element, &a, p->cfg)) return false;
    for (const ftn_addr& x : p->addrs)
        if (addr_compare(&x, &a) == 0) return true;
    for (const std::string& m : p->masks)
        if (mask_matches(m.c_str(), a)) return true;
    return false;
}

void perlfn_patterns_free(perlfn_patterns* p)
{
    if (!p) return;
    perlfn_config_release(p->cfg);
    delete p;
}

void perlfn_msg_send(int state_exists, int64_t state, int type, const char* text)
{
    if (!state_exists) {
        Log(1, "can't find $%s pointer", "__state");
        return;
    }
    // The number must be this thread's live handle; after unbinding, both it and the session are
    // cleared.
    if (state == 0 || state != tl_state_handle || !tl_session) {
        Log(1, "$%s pointer is NULL", "__state");
        return;
    }
    // One block carries at most 32767 bytes: the type, the text and a zero.
    size_t len = std::strlen(text);
    if (len > (size_t)MAX_BLKSIZE - 2) {
        Log(1, "msg_send: message of %lu bytes is too long, not sent", (unsigned long)len);
        return;
    }
    queue_command(tl_session, type, text, nullptr);
}

// Receiving into the inbound: opening the partial of an announced file
// with the size and free-space checks, the test for a file already there,
// the final move (name case, overwrite masks, unique-name bumping, packet
// header check) and the rejection of a partial.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "config/config.h"
#include "ftn/addr.h"
#include "inbound/dupes.h"
#include "inbound/hooks.h"
#include "inbound/inbound.h"
#include "inbound/names.h"
#include "inbound/partial.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"
#include "platform/mask.h"
#include "util/path.h"
#include "util/sha256.h"
#include "util/str.h"

namespace {

// A failed free-space query must never refuse a file.
// Free space of path's volume; unknown counts as unlimited (after the line).
uint64_t free_kb_or_max(const char* path)
{
    int64_t kb = free_space_kb(path);
    if (kb >= 0) return (uint64_t)kb;
    Log(1, "GetDiskFreeSpace error: return code = %lu", (unsigned long)os_errno());
    return UINT64_MAX;
}

// Rename errors after which another try (or another name) may succeed.
bool rename_retryable(int err) { return err == OS_EEXIST || err == OS_EACCES || err == OS_EAGAIN; }

// finish and reject want an existing pair; one is never made for them.
bool find_existing_pair(char* dt, const char* name, int64_t size, int64_t time,
                        const ftn_addr* addrs, int count, const char* inbound, config* cfg) {
    if (find_pair(dt, name, size, time, addrs, count, inbound, cfg) == 1) return true;
    Log(1, "missing tmp file for %s!", str_printable(name).c_str());
    return false;
}

// Removes the pair of dt when it holds no data. Announcing a file is free
// for a remote; without this every announcement that never brings data
// would leave a pair behind, and every later announcement would read it.
bool discard_if_empty(const char* dt) {
    os_stat_info st;
    if (os_stat(dt, &st)) {
        if (!st.is_file || st.size != 0 || !delete_file(dt)) return false;
    } else if (os_errno() != OS_ENOENT) {
        return false;
    }
    return delete_file_retry(pair_file(dt, "hr").c_str()) != 0;
}

// Opens the partial for appending; an oversized partial is emptied once.
FILE* open_partial(const char* dt, const char* name, int64_t size, int64_t* partial) {
    for (int emptied = 0;; ++emptied) {
        FILE* f = fopen_own_file(dt, "ab");
        if (!f) {
            Log(1, "%s: %s", dt, error_text(os_errno()));
            return nullptr;
        }
        os_fseek(f, 0, SEEK_END);
        os_stat_info st;
        if (!os_stat(dt, &st)) {
            Log(1, "%s: fstat: %s", str_printable(name).c_str(), error_text(os_errno()));
            *partial = -1;
            return f;
        }
        *partial = st.size;
        if (st.size <= size) return f;
        fclose(f);
        if (emptied) {
            // Something keeps the file larger than announced; a second
            // round would only repeat this.
            Log(1, "cannot empty partial %s of %s", dt, str_printable(name).c_str());
            return nullptr;
        }
        Log(1, "Partial size %" PRIu64 " > %" PRIu64 " (file size), delete partial",
            (uint64_t)st.size, (uint64_t)size);
        if (!truncate_own_file(dt) && !delete_file_retry(dt)) return nullptr;
    }
}

// Tries to give the data a name: true when renamed; false with *err set
// otherwise.
bool try_rename(const char* dt, const std::string& target, int* err) {
    if (os_rename_noreplace(dt, target.c_str())) return true;
    *err = os_errno();
    return false;
}

// Numbered names tried once bumping has run out; past this the file is
// refused, so a remote cannot make one move try names without end.
constexpr unsigned NUMBERED_NAMES_MAX = 1000;

// The move when an existing file of that name may be replaced. -1 when the
// name stayed taken (it may be a directory): the caller then keeps both.
int move_overwriting(const char* name, const char* dt, char* final_path, int64_t time) {
    // Stored like every other file with the announced time, so that the
    // next announcement of the same file is known as already had.
    if (!set_file_time(dt, time)) Log(1, "touch %s: %s", dt, error_text(os_errno()));
    bool deleted = false;
    for (int attempt = 1;; ++attempt) {
        if (os_unlink(final_path)) deleted = true;
        int err = 0;
        if (try_rename(dt, final_path, &err)) {
            Log(1, "%s -> %s%s", str_printable(name).c_str(), str_printable(final_path).c_str(), deleted ? " (overwrited)" : "");
            return 1;
        }
        if (!rename_retryable(err)) {
            Log(1, "cannot rename %s to it's realname: %s! (data stored in %s)", str_printable(name).c_str(),
                error_text(err), dt);
            final_path[0] = '\0';
            return 0;
        }
        if (attempt == 11) {
            Log(2, "error renaming `%s' to `%s': %s", dt, str_printable(final_path).c_str(), error_text(err));
            return -1;
        }
    }
}

// The next name to try once target was taken: bumped while bumping goes,
// then numbered from the unbumped name. False when none is left.
bool next_free_candidate(std::string& target, size_t* pos, unsigned* number,
                         const std::string& unbumped) {
    if (*number == 0) {
        // A bumped name of the partial-pair form is passed over like a taken one.
        while (bump_name(target, pos))
            if (!is_pair_file_name(base_name(target.c_str()))) return true;
        Log(2, "no bumped name left for %s, numbering it", str_printable(unbumped.c_str()).c_str());
    }
    if (*number >= NUMBERED_NAMES_MAX) return false;
    target = numbered_name(unbumped, ++*number);
    return !target.empty();
}

// The move that keeps existing files: the name is bumped until it is free,
// and once bumping has run out a number is added to it, so that a complete
// file (which the sender may already have been told arrived) always gets a
// name of its own.
int move_keeping(const char* name, const char* dt, char* final_path, int64_t time,
                 const ftn_addr* addrs, int count, config* cfg) {
    size_t pos = bump_start(final_path);
    if (is_pkt(base_name(final_path))) verify_packet_header(count, addrs, name, dt, final_path, cfg);
    if (!set_file_time(dt, time)) Log(1, "touch %s: %s", dt, error_text(os_errno()));
    const std::string unbumped = final_path;
    std::string target = unbumped;
    unsigned number = 0;
    int err = 0;
    while (!try_rename(dt, target, &err)) {
        if (!rename_retryable(err)) {
            Log(1, "cannot rename %s to it's realname: %s! (data stored in %s)", str_printable(name).c_str(),
                error_text(err), dt);
            final_path[0] = '\0';
            return 0;
        }
        Log(number ? 6 : 2, "error renaming `%s' to `%s': %s", dt, str_printable(target.c_str()).c_str(), error_text(err));
        if (!next_free_candidate(target, &pos, &number, unbumped)) {
            Log(1, "cannot rename %s to it's realname! (data stored in %s)", str_printable(name).c_str(), dt);
            final_path[0] = '\0';
            return 0;
        }
    }
    if (!path_join(final_path, PATH_BUF, {target})) {
        Log(1, "cannot rename %s to it's realname! (data stored in %s)", str_printable(name).c_str(),
            str_printable(target.c_str()).c_str());
        return 0;
    }
    Log(2, "%s -> %s", str_printable(name).c_str(), str_printable(final_path).c_str());
    return 1;
}

bool overwrite_allowed(const char* plain_name, const config* cfg) {
    if (is_pkt(plain_name) || is_arcmail(plain_name)) return false;
    for (const std::string& mask : cfg->overwrite)
        if (mask_match(mask.c_str(), plain_name, true)) return true;
    return false;
}

} // namespace

FILE* inbound_open(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, int security, config* cfg,
                   std::string* opened) {
    if (size < 0 || time < 0) {
        Log(1, "%s: bad file size or time (%" PRId64 ", %" PRId64 "), refused", str_printable(name).c_str(), size, time);
        return nullptr;
    }
    if (size > os_max_file_size()) {
        Log(1, "%s: %" PRId64 " bytes is more than a file can hold on this system, refused",
            str_printable(name).c_str(), size);
        return nullptr;
    }
    char dt[PATH_BUF];
    int found = find_pair(dt, name, size, time, addrs, count, inbound, cfg);
    if (found == 0) return nullptr;
    if (found < 0) {
        // A remote without a password holds only so many partial files: a
        // pile of files that never complete would fill the area.
        int cap = cfg->maxpartials_nonsecure;
        int held = 0;
        if (security != INBOUND_SECURE && cap > 0 &&
            (held = pairs_held(addrs, count, inbound, cfg)) >= cap) {
            Log(2, "%s: the remote holds %d partial files (maxpartials-nonsecure %d), refused",
                str_printable(name).c_str(), held, cap);
            return nullptr;
        }
        if (!create_pair(dt, name, size, time, addrs, count, inbound, cfg)) return nullptr;
    }
    if (opened) *opened = dt;
    int64_t partial = 0;
    FILE* f = open_partial(dt, name, size, &partial);
    if (!f) {
        discard_if_empty(dt);
        return nullptr;
    }
    if (partial < 0) return f;

    int limit = security == INBOUND_SECURE ? cfg->minfree : cfg->minfree_nonsecure;
    if (limit < 0) return f;
    uint64_t in_free = free_kb_or_max(inbound);
    uint64_t area_free = cfg->temp_inbound[0] ? free_kb_or_max(cfg->temp_inbound)
                                              : in_free;
    uint64_t avail = in_free <= area_free ? in_free : area_free;
    uint64_t rest = (uint64_t)(size - partial);
    uint64_t needed = rest / 1024 + (rest % 1024 ? 1 : 0) + (uint64_t)limit;
    if (avail < needed) {
        Log(1, "no enough free space in %s (%" PRIu64 "K, req-d %" PRIu64 "K)",
            in_free <= area_free ? inbound : cfg->temp_inbound, avail, needed);
        fclose(f);
        discard_if_empty(dt);
        return nullptr;
    }
    return f;
}

bool inbound_have(const char* name, int64_t size, int64_t time, const char* inbound, char* path) {
    // The name a file of this name was stored under, shortened as it was.
    std::string p = inbound_fit_path(inbound, inbound_file_name(name, false, 0));
    if (p.empty() || !path_join(path, PATH_BUF, {p})) return false;
    os_stat_info st;
    if (!os_stat(path, &st) || !st.is_file) return false;
    return st.size == size && (st.mtime & ~(int64_t)1) == (time & ~(int64_t)1);
}

int inbound_finish(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, char* final_path,
                   const session_state* session, config* cfg, const char* opened) {
    final_path[0] = '\0';
    char dt[PATH_BUF];
    if (pair_holds(opened, name, size, time, addrs, count, cfg))
        str_copy_n(dt, opened, sizeof dt);
    else if (!find_existing_pair(dt, name, size, time, addrs, count, inbound, cfg))
        return 0;
    bool shortened = false;
    std::string dest = inbound_final_path(inbound, name, cfg->inboundcase, &shortened);
    if (dest.empty()) {
        Log(1, "cannot rename %s to it's realname! (data stored in %s)", str_printable(name).c_str(), dt);
        return 0;
    }
    if (!path_join(final_path, PATH_BUF, {dest})) return 0;
    if (shortened)
        Log(2, "name of %s too long to store, shortened", str_printable(name).c_str());

    // A copy of what this remote sent before (it missed our M_GOT and
    // sent the file again) is confirmed, not stored twice.
    dupe_key key;
    const char* area = partial_area(inbound, cfg);
    if (cfg->dupe_days > 0 && count > 0) {
        std::optional<std::string> digest = sha256_file(dt);
        if (digest) key = dupe_key{name, size, time, *digest};
        if (digest && dupe_seen(area, addrs[0], key, cfg->dupe_days)) {
            char who[FTN_ADDR_TEXT];
            addr_print(who, &addrs[0], 0);
            Log(2, "%s is a copy of a file %s sent before, not stored again",
                str_printable(name).c_str(), who);
            remove_pair(dt);
            final_path[0] = '\0';
            return 1;
        }
    }
    auto remember = [&] {
        if (!key.sha256.empty()) dupe_record(area, addrs[0], key, cfg->dupe_days);
    };

    if (inbound_call_after_recv(session, name, size, time, addrs, count, dt, final_path,
                                PATH_BUF, cfg)) {
        os_stat_info st;
        if (os_stat(dt, &st)) delete_file_retry(dt);
        delete_file_retry(pair_file(dt, "hr").c_str());
        remember();
        return 1;
    }

    std::string plain = inbound_file_name(name, false, 0);
    // The overwrite rules speak of the inbound's names; a destination the
    // hook chose never replaces a file that is there.
    bool hook_moved = dest != final_path;
    int moved = !hook_moved && overwrite_allowed(plain.c_str(), cfg)
                    ? move_overwriting(name, dt, final_path, time)
                    : -1;
    if (moved < 0) moved = move_keeping(name, dt, final_path, time, addrs, count, cfg);
    if (!moved) return 0;
    delete_file_retry(pair_file(dt, "hr").c_str());
    remember();
    return 1;
}

int inbound_reject(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                   int count, const char* inbound, config* cfg) {
    char dt[PATH_BUF];
    if (!find_existing_pair(dt, name, size, time, addrs, count, inbound, cfg)) return 0;
    Log(2, "rejecting %s", str_printable(name).c_str());
    remove_pair(dt);
    return 1;
}

int inbound_drop_empty(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                       int count, const char* inbound, config* cfg) {
    char dt[PATH_BUF];
    if (find_pair(dt, name, size, time, addrs, count, inbound, cfg) != 1) return 0;
    if (!discard_if_empty(dt)) return 0;
    Log(5, "empty partial of %s removed", str_printable(name).c_str());
    return 1;
}

int inbound_drop_leftover(const char* name, int64_t size, int64_t time, const ftn_addr* addrs,
                          int count, const char* inbound, config* cfg) {
    char dt[PATH_BUF];
    if (find_pair(dt, name, size, time, addrs, count, inbound, cfg) != 1) return 0;
    // The data may be gone already (it became the stored file); the record
    // goes either way.
    os_unlink(dt);
    if (!delete_file_retry(pair_file(dt, "hr").c_str())) return 0;
    Log(5, "leftover partial of %s removed", str_printable(name).c_str());
    return 1;
}


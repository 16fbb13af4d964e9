// Busy flags held by this process: exclusive creation, the list of held
// flags, the directories made only to hold them, periodic refresh,
// release, and the outbound scan's view of flags left by others.
#include "outbound/bsy.h"

#include <cctype>
#include <cstring>
#include <algorithm>
#include <forward_list>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/sem.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/str.h"

namespace {

// The list of held flags and the time of the last refresh.
room_lock bsy_lock;

// One flag this process holds. The path is kept as created so that the
// very file is released even when a reload has moved the outbound since.
// No descriptor stays open on it: a remote presenting many addresses must
// not be able to use up the process's descriptors.
struct bsy_entry {
    ftn_addr address;
    char kind;
    std::string path;
};

// Entries are never freed: a released one is reused by the next flag, so
// the list only grows to the largest number of flags held at once.
// Never destroyed: a session thread that outlived the exit function's wait
// must not walk a list that static destruction has freed.
std::forward_list<bsy_entry>& bsy_list = *new std::forward_list<bsy_entry>;
int64_t last_touch = 0;
bool touched_once = false;
// Directories bsy_add made for its flags and that are not removed yet.
// Under bsy_lock, like the list.
std::vector<std::string>& made_dirs = *new std::vector<std::string>;

bool entry_free(const bsy_entry& e)
{
    return e.address.domain[0] == '\0' && e.address.zone == -1 && e.address.net == -1 &&
           e.address.node == -1 && e.address.point == -1;
}

// The flag's path, or "" when the address's domain is not configured.
std::string flag_path(const ftn_addr* a, char kind, const config* cfg)
{
    char base[PATH_BUF];
    addr_outbound_base(base, a, cfg);
    if (!base[0]) return "";
    return std::string(base) + (kind == 'c' ? ".csy" : ".bsy");
}

void make_flag_dir(const std::string& path)
{
    if (!make_parent_path(path.c_str())) Log(1, "mkpath: %s", error_text(os_errno()));
}

// The directory part of a path, or "" when it has none.
std::string parent_of(const std::string& path)
{
    const char* sep = last_slash(path.c_str());
    return sep ? path.substr(0, (size_t)(sep - path.c_str())) : std::string();
}

bool dir_exists(const std::string& dir)
{
    os_stat_info st;
    return os_stat(dir.c_str(), &st) && st.is_dir;
}

// Makes the flag's directories and remembers those that did not exist, so
// that they go again once no flag needs them. Under bsy_lock.
void make_flag_dirs_recorded(const std::string& path)
{
    std::vector<std::string> missing;
    for (std::string dir = parent_of(path); !dir.empty() && !dir_exists(dir); dir = parent_of(dir))
        missing.push_back(dir);
    make_flag_dir(path);
    for (const std::string& dir : missing) {
        bool known = std::find(made_dirs.begin(), made_dirs.end(), dir) != made_dirs.end();
        if (dir_exists(dir) && !known) made_dirs.push_back(dir);
    }
}

// Removes, from the flag's directory upwards, the directories made for
// flags that are empty again. Under bsy_lock or in the exit function.
void remove_made_dirs(const std::string& path)
{
    for (std::string dir = parent_of(path); !dir.empty(); dir = parent_of(dir)) {
        auto it = std::find(made_dirs.begin(), made_dirs.end(), dir);
        if (it == made_dirs.end()) return;
        if (!os_rmdir(dir.c_str()) && dir_exists(dir)) return;  // still holds something
        made_dirs.erase(it);
    }
}

// Whether a flag of this address may have directories made for it: not
// when neither the address nor, for a point, its node has a record and its
// zone is not the default zone of its domain. Otherwise any address a
// remote makes up would leave a zone directory beside the outbound.
bool may_make_dirs(const ftn_addr* a, const config* cfg)
{
    const ftn_domain* d = domain_find(a->domain, cfg);
    if (d) d = domain_resolve_alias(d, cfg);
    if (d && d->defzone == a->zone) return true;
    // node_get only sorts and completes the node list, under node_lock.
    config* c = const_cast<config*>(cfg);
    if (node_get(c, a)) return true;
    ftn_addr boss = *a;
    boss.point = 0;
    return a->point != 0 && node_get(c, &boss) != nullptr;
}

// Closes, deletes and frees one held entry; the caller holds bsy_lock or
// is the exit function.
void release(bsy_entry& e, const config* cfg)
{
    delete_file(e.path.c_str());
    remove_made_dirs(e.path);
    if (cfg && cfg->deletedirs && e.address.point != 0) {
        // The point's own directory; this simply fails while it holds more.
        std::string dir = e.path;
        if (const char* sep = last_slash(dir.c_str())) {
            dir.resize((size_t)(sep - dir.c_str()));
            os_rmdir(dir.c_str());
        }
    }
    addr_clear(&e.address);
    e.path.clear();
}

// Whether this process holds the flag at path. Under bsy_lock.
bool held_here(const std::string& path)
{
    for (const bsy_entry& e : bsy_list)
        if (!entry_free(e) && e.path == path) return true;
    return false;
}

// A flag is stale when the process it names no longer runs on this
// machine (a crash or a kill left it), or names this process without this
// process holding it (a restart that got the same id). A flag that names
// no process cannot be judged and is left to the age rule, as is every
// flag with bsy-age-only. Under bsy_lock.
bool owner_gone(const std::string& path, const config* cfg)
{
    if (cfg->bsy_age_only) return false;
    int pid = pid_file_read(path.c_str());
    if (pid <= 0) return false;
    if (pid == os_getpid()) return !held_here(path);
    return !os_process_exists(pid);
}

// Removes a stale flag found at path; true when it was stale and is gone.
// Under bsy_lock.
bool remove_if_stale(const ftn_addr* a, const std::string& path, const config* cfg)
{
    if (!owner_gone(path, cfg)) return false;
    const char* ext = strrchr(base_name(path.c_str()), '.');
    char text[FTN_ADDR_TEXT];
    Log(2, "found stale %s file for %s", ext ? ext : "", addr_print(text, a, 0));
    return delete_file(path.c_str()) != 0;
}

} // namespace

bool bsy_add(const ftn_addr* a, char kind, const config* cfg)
{
    std::string path = flag_path(a, kind, cfg);
    bool make_dirs = !path.empty() && may_make_dirs(a, cfg);
    room_guard g(bsy_lock);
    if (path.empty()) return false;
    if (make_dirs) {
        make_flag_dirs_recorded(path);
    } else if (!dir_exists(parent_of(path))) {
        Log(5, "no directory for %s, not made", path.c_str());
        return false;
    }
    // A flag left by a process that is gone is taken over once.
    if (!create_pid_file(path.c_str(), 5) &&
        !(remove_if_stale(a, path, cfg) && create_pid_file(path.c_str(), 5))) {
        remove_made_dirs(path);
        return false;
    }

    bsy_entry* slot = nullptr;
    for (bsy_entry& e : bsy_list)
        if (entry_free(e)) {
            slot = &e;
            break;
        }
    if (!slot) {
        bsy_list.push_front(bsy_entry{});
        slot = &bsy_list.front();
    }
    slot->address = *a;
    slot->kind = kind;
    slot->path = path;
    return true;
}

bool bsy_test(const ftn_addr* a, char kind, const config* cfg)
{
    std::string path = flag_path(a, kind, cfg);
    if (path.empty()) return false;
    make_flag_dir(path);
    os_stat_info st;
    return !os_stat(path.c_str(), &st);
}

void bsy_remove(const ftn_addr* a, char kind, const config* cfg)
{
    room_guard g(bsy_lock);
    for (bsy_entry& e : bsy_list)
        if (!entry_free(e) && e.kind == kind && addr_compare(&e.address, a) == 0) {
            release(e, cfg);
            return;
        }
}

void bsy_touch(const config*)
{
    room_guard g(bsy_lock);
    // Called on every pass of every session loop: look at the clock only
    // once a second.
    static uint64_t last_look_ms = 0;
    uint64_t mono = os_monotonic_ms();
    if (touched_once && mono - last_look_ms < 1000) return;
    last_look_ms = mono;
    int64_t now = time_now();
    if (touched_once && now - last_touch <= 60) return;
    for (bsy_entry& e : bsy_list) {
        if (entry_free(e)) continue;
        if (set_file_time(e.path.c_str(), now))
            Log(6, "touched %s", e.path.c_str());
        else
            Log(1, "touch %s: %s", e.path.c_str(), error_text(os_errno()));
    }
    last_touch = now;
    touched_once = true;
}

void bsy_remove_all(const config* cfg)
{
    for (bsy_entry& e : bsy_list)
        if (!entry_free(e)) release(e, cfg);
    Log(6, "bsy_remove_all: done");
}

void bsy_check_old(const ftn_addr* a, const char* path, config* cfg)
{
    const char* base = base_name(path);
    const char* ext = strrchr(base, '.');
    if (!ext) ext = "";
    {
        room_guard g(bsy_lock);
        if (remove_if_stale(a, path, cfg)) return;
    }
    os_stat_info st;
    if (os_stat(path, &st) && cfg->kill_old_bsy != 0 &&
        time_now() - st.mtime > cfg->kill_old_bsy) {
        char text[FTN_ADDR_TEXT];
        Log(2, "found old %s file for %s", ext, addr_print(text, a, 0));
        delete_file(path);
        return;
    }
    ftn_node* n = node_get(cfg, a);
    if (n && n->busy != 'b' && ext[0]) n->busy = (char)tolower((unsigned char)ext[1]);
}

// One empty file per received file, under a directory per remote in the
// partial area: its name is a digest of the four things that identify the
// file, its modification time says when it came. A look-up is one stat and
// a record one create, however many entries a busy link has collected.
#include "inbound/dupes.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "ftn/addr.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "util/files.h"
#include "util/path.h"
#include "util/sha256.h"

namespace {

// Remembers which files a remote has already sent, using the file system alone: dupe_record
// creates an entry and dupe_seen looks for it at the same path. Both build that path with
// remote_dir and entry_name, so changing either function makes earlier entries unfindable.
// Recording also calls sweep, which clears out expired entries and uses a marker file to limit how
// often each directory is scanned.
const char* const DUPE_DIR = ".norvd-dupes";
const char* const SWEPT = ".swept";
const int64_t SWEEP_EVERY = 3600;
const char SEP[2] = {PATH_SEP, 0};

std::string remote_dir(const char* area, const ftn_addr& remote)
{
    char leaf[64];
    // 2:5020/1.0 becomes 2.5020.1.0, without the colon and slash that paths reserve.
    std::snprintf(leaf, sizeof leaf, "%d.%d.%d.%d", remote.zone, remote.net, remote.node, remote.point);
    std::string dir;
    if (!path_join(&dir, {area, SEP, DUPE_DIR, SEP, leaf})) return "";
    return dir;
}

std::string entry_name(const dupe_key& key)
{
    sha256 h;
    char nums[64];
    std::snprintf(nums, sizeof nums, "%" PRId64 " %" PRId64 " ", key.size, key.time);
    h.update(nums, std::string(nums).size());
    h.update(key.sha256.data(), key.sha256.size());
    h.update(" ", 1);
    h.update(key.name.data(), key.name.size());
    return h.hex().substr(0, 40);
}

bool make_dir(const std::string& path)
{
    os_stat_info st;
    if (os_stat(path.c_str(), &st)) return st.is_dir;
    // A failed mkdir may mean that another session made the directory in between, so it is looked
    // for once more.
    return os_mkdir(path.c_str()) || (os_stat(path.c_str(), &st) && st.is_dir);
}

void sweep(const std::string& dir, int days)
{
    std::string marker;
    if (!path_join(&marker, {dir, SEP, SWEPT})) return;
    int64_t now = time_now();
    os_stat_info st;
    // A marker dated in the future does not hold the sweep back; otherwise a clock set back would
    // stop sweeping until it caught up.
    if (os_stat(marker.c_str(), &st) && now - st.mtime < SWEEP_EVERY && st.mtime <= now) return;
    os_file f = open_own_file(marker.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    if (f != OS_BAD_FILE) os_close(f);
    os_set_file_time(marker.c_str(), now);
    int64_t oldest = now - (int64_t)days * 86400;
    dir_stream* d = dir_open(dir.c_str());
    if (!d) return;
    while (dir_read(d)) {
        // Skips the marker itself; entry names start with a hex digit, so none is missed.
        if (d->name[0] == '.') continue;
        std::string p;
        if (!path_join(&p, {dir, SEP, d->name})) continue;
        if (os_stat(p.c_str(), &st) && st.is_file && st.mtime < oldest) os_unlink(p.c_str());
    }
    dir_close(d);
}

} // namespace

bool dupe_seen(const char* area, const ftn_addr& remote, const dupe_key& key, int days)
{
    if (days <= 0) return false;
    std::string dir = remote_dir(area, remote), p;
    if (dir.empty() || !path_join(&p, {dir, SEP, entry_name(key)})) return false;
    os_stat_info st;
    if (!os_stat(p.c_str(), &st) || !st.is_file) return false;
    // Age is checked here too, since an expired entry may still await its sweep. With days 1, an
    // entry 86400 seconds old still counts and one of 86401 does not.
    return st.mtime >= time_now() - (int64_t)days * 86400;
}

bool dupe_record(const char* area, const ftn_addr& remote, const dupe_key& key, int days)
{
    if (days <= 0) return false;
    std::string top, dir = remote_dir(area, remote), p;
    if (dir.empty() || !path_join(&top, {area, SEP, DUPE_DIR}) || !path_join(&p, {dir, SEP, entry_name(key)}))
        return false;
    if (!make_dir(top) || !make_dir(dir)) return false;
    os_file f = open_own_file(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC);
    if (f == OS_BAD_FILE) return false;
    os_close(f);
    // Recording the same file again reuses its entry, and the new time restarts its period.
    os_set_file_time(p.c_str(), time_now());
    sweep(dir, days);
    return true;
}

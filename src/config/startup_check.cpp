// The start-up checks of a configuration against the machine.
#include "config/startup_check.h"

#include <string>

#include "config/config.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/sys.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// The directory a file would be created in ("." for a bare name).
std::string parent_of(const std::string& path) {
    size_t i = path.size();
    while (i > 0 && !is_sep(path[i - 1])) --i;
    if (i == 0) return ".";
    size_t end = i - 1;
    while (end > 0 && is_sep(path[end - 1])) --end;
    return end == 0 ? path.substr(0, 1) : path.substr(0, end);
}

// A file appended to for each record: the file when it exists, else the
// directory it would be made in, must be writable. 1 when it is.
int check_append_file(const char* keyword, const char* path) {
    os_stat_info st;
    if (os_stat(path, &st)) {
        if (st.is_dir) {
            Log(1, "%s%s %s cannot be opened for appending: is a directory", config_keyword_where(keyword).c_str(), keyword, path);
            return 0;
        }
        if (os_may_write(path)) return 1;
        Log(1, "%s%s %s cannot be opened for appending: %s", config_keyword_where(keyword).c_str(), keyword, path, error_text(os_errno()));
        return 0;
    }
    int why = os_errno();
    std::string dir = parent_of(path);
    os_stat_info dst;
    if (why != OS_ENOENT || !os_stat(dir.c_str(), &dst)) {
        if (why == OS_ENOENT) why = os_errno();
        Log(1, "%s%s %s cannot be opened for appending: %s", config_keyword_where(keyword).c_str(), keyword, path, error_text(why));
        return 0;
    }
    if (!os_may_write(dir.c_str())) {
        Log(1, "%s%s %s cannot be created in %s: %s", config_keyword_where(keyword).c_str(), keyword,
            path, dir.c_str(), error_text(os_errno()));
        return 0;
    }
    return 1;
}

// A directory the daemon makes files in. 1 when it exists and is writable.
int check_dir(const char* what, const char* path) {
    os_stat_info st;
    if (!os_stat(path, &st)) {
        Log(1, "%s%s %s: %s", config_keyword_where(what).c_str(), what, path, error_text(os_errno()));
        return 0;
    }
    if (!st.is_dir) {
        Log(1, "%s%s %s: not a directory", config_keyword_where(what).c_str(), what, path);
        return 0;
    }
    if (!os_may_write(path)) {
        Log(1, "%s%s %s cannot be written: %s", config_keyword_where(what).c_str(), what, path,
            error_text(os_errno()));
        return 0;
    }
    return 1;
}

} // namespace

int config_startup_check(const config* cfg, bool server) {
    int fatal = 0;
    if (cfg->log[0] && !check_append_file("log", cfg->log)) ++fatal;
    const struct { const char* keyword; const char* path; } records[] = {
        {"binlog", cfg->binlog}, {"fdinhist", cfg->fdinhist}, {"fdouthist", cfg->fdouthist},
        {"status-file", cfg->status_file},
    };
    for (const auto& r : records)
        if (r.path[0]) check_append_file(r.keyword, r.path);

    if (!check_dir("inbound", cfg->inbound)) ++fatal;
    if (std::string(cfg->inbound_nonsecure) != cfg->inbound &&
        !check_dir("inbound-nonsecure", cfg->inbound_nonsecure))
        ++fatal;
    if (cfg->temp_inbound[0] && !check_dir("temp-inbound", cfg->temp_inbound)) ++fatal;

    // The outbound itself may be made later; the directory it goes in must
    // be there. An unused domain's outbound is no reason not to start.
    for (const ftn_domain& d : cfg->domains) {
        if (d.alias_for >= 0) continue;
        std::string parent = d.path.empty() ? "/" : d.path;
        std::string outbound = d.path.empty() ? "/" + d.dir : d.path + "/" + d.dir;
        os_stat_info st;
        if (os_stat(outbound.c_str(), &st))
            check_dir("outbound", outbound.c_str());
        else
            check_dir("outbound parent", parent.c_str());
    }

    if (server && cfg->bindaddr[0]) {
        os_addr a;
        if (os_addr_parse(cfg->bindaddr, &a)) {
            os_socket s = os_tcp_socket(a.family);
            if (s == OS_BAD_SOCKET) {
                Log(1, "%sbindaddr %s: %s", config_keyword_where("bindaddr").c_str(), cfg->bindaddr,
                    error_text(os_net_errno()));
                ++fatal;
            } else {
                os_closesocket(s);
            }
        } else {
            Log(1, "%sbindaddr %s: not a numeric address", config_keyword_where("bindaddr").c_str(),
                cfg->bindaddr);
            ++fatal;
        }
    }
    return fatal;
}

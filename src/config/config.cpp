// The life cycle of a configuration: reading and checking a new record,
// publishing it under config_lock, reference counting, and reloading when
// one of its files changes.
#include "config/config.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "config/config_error.h"
#include "config/reader_state.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "config/switches.h"
#include "platform/sem.h"
#include "util/str.h"

namespace {

// The current record and every record's reference count.
room_lock config_lock;
config* current = nullptr;          // guarded by config_lock
std::atomic<bool> exit_mode{false};

// Everything the record owns; the record itself stays usable as empty.
void free_contents(config* c) {
    nodes_free(c);
    c->addr.clear();
    c->pkthdr_badext.clear();
    c->config_files.clear();
    c->domains.clear();
    c->overwrite.clear();
    c->nolog.clear();
    c->skip.clear();
    c->ftrans.clear();
    c->flag_exec_rules.clear();
    c->akamask.clear();
    c->share.clear();
}

bool check_required_texts(const config* c) {
    const struct { const char* keyword; const char* value; } required[] = {
        {"sysname", c->sysname}, {"sysop", c->sysop},
        {"location", c->location}, {"nodeinfo", c->nodeinfo},
    };
    for (const auto& r : required)
        if (!r.value[0]) return config_error("'%s' must be defined", r.keyword);
    if (c->addr.empty()) return config_error("your address should be defined");
    if (c->domains.empty()) return config_error("at least one domain should be defined");
    return true;
}

// -q and -v of the command line override the log settings of the file.
void apply_switches(config* c) {
    if (opt_verbose >= 3) c->debugcfg = 1;
    if (opt_quiet) c->percents = c->conlog = c->printq = 0;
    if (opt_verbose == 1) {
        c->printq = c->percents = 1;
        c->conlog = c->loglevel = 4;
    } else if (opt_verbose >= 2) {
        c->printq = c->percents = 1;
        c->conlog = c->loglevel = 6;
    }
}

bool is_dir(const char* path) {
    os_stat_info st;
    return os_stat(path, &st) && st.is_dir;
}

// The device of an existing path, or -1.
int64_t device_of(const char* path) {
    os_stat_info st;
    return os_stat(path, &st) ? st.dev : -1;
}

bool is_sep(char ch) { return ch == '/' || ch == '\\'; }

// An outbox must not be a domain's outbound directory of the default zone:
// its files would be taken for the whole outbound.
bool is_domain_outbound(const config* c, const std::string& obox) {
    for (const ftn_domain& d : c->domains) {
        if (d.alias_for >= 0) continue;
        size_t pl = d.path.size();
        if (obox.size() != pl + 1 + d.dir.size()) continue;
        if (str_icmp(obox.substr(0, pl).c_str(), d.path.c_str()) != 0) continue;
        if (!is_sep(obox[pl])) continue;
        if (str_icmp(obox.c_str() + pl + 1, d.dir.c_str()) == 0) return true;
    }
    return false;
}

bool check_directories(const config* c) {
    int64_t temp_dev = c->temp_inbound[0] ? device_of(c->temp_inbound) : -1;
    if (temp_dev != -1) {
        int64_t d = device_of(c->inbound);
        if (d != -1 && d != temp_dev)
            return config_error("Inbound and temp-inbound must be in the same partition");
        d = device_of(c->inbound_nonsecure);
        if (d != -1 && d != temp_dev)
            return config_error("Unsecure-inbound and temp-inbound must be in the same partition");
    }
    // In address order, without completing nodes from the default node.
    std::vector<const ftn_node*> nodes(c->nodes.begin(), c->nodes.end());
    std::stable_sort(nodes.begin(), nodes.end(), [](const ftn_node* a, const ftn_node* b) {
        return addr_compare(&a->addr, &b->addr) < 0;
    });
    for (const ftn_node* n : nodes) {
        std::string link = addr_string(n->addr);
        if (!n->obox.empty()) {
            if (!is_dir(n->obox.c_str()))
                return config_error("Outbox for %s does not exist (link %s)", n->obox.c_str(),
                                    link.c_str());
            if (is_domain_outbound(c, n->obox))
                return config_error("Outbox cannot point to outbound! (link %s)", link.c_str());
        }
        if (!n->ibox.empty()) {
            if (!is_dir(n->ibox.c_str()))
                return config_error("Inbox for %s does not exist (link %s)", n->ibox.c_str(),
                                    link.c_str());
            if (temp_dev != -1 && device_of(n->ibox.c_str()) != temp_dev)
                return config_error("Inbox and temp-inbound must be in the same partition (link %s)",
                                    link.c_str());
        }
    }
    return true;
}

} // namespace

config::~config() { nodes_free(this); }

void config_set_exiting() { exit_mode = true; }

int config_read(const char* path) {
    config* work = new config;
    config_reader_reset();
    bool ok = config_read_file(work, path) && check_required_texts(work);
    if (ok) {
        apply_switches(work);
        if (!work->inbound_nonsecure[0])
            str_copy_n(work->inbound_nonsecure, work->inbound, sizeof work->inbound_nonsecure);
        ok = check_directories(work);
    }
    if (!ok) {
        config* old;
        {
            room_guard g(config_lock);
            old = current;
        }
        delete work;
        if (old) {
            Log(1, "error in configuration, using old config");
            return 0;
        }
        Log(0, "error in configuration, aborting");
        return 0;
    }
    if (work->debugcfg) config_dump(work);

    log_apply(work->loglevel, work->conlog, work->log, work->nolog);
    config* old;
    {
        room_guard g(config_lock);
        old = current;
        current = work;
    }
    if (old) config_release(old);
    return 1;
}

config* config_acquire() {
    room_guard g(config_lock);
    if (current) ++current->refcount;
    return current;
}

config* config_hold(config* cfg) {
    room_guard g(config_lock);
    ++cfg->refcount;
    return cfg;
}

config* config_current() {
    room_guard g(config_lock);
    return current;
}

void config_release(config* cfg) {
    if (!cfg) return;
    int left;
    {
        room_guard g(config_lock);
        left = --cfg->refcount;
    }
    if (left > 0) return;
    free_contents(cfg);
    // While the process exits other threads may still look at the record.
    if (exit_mode) return;
    Log(4, "previous config is no longer in use, unloading");
    delete cfg;
}

namespace {
// Set by the break handler on a reload request; taken by the next check.
std::atomic<bool> reload_requested{false};
} // namespace

void config_request_reload() { reload_requested = true; }

int config_check_reload() {
    config* c = config_current();
    if (reload_requested.exchange(false) && c && !c->config_files.empty()) {
        std::string main_file = c->config_files.front().path;
        Log(2, "reload requested! Reloading configuration from %s...", main_file.c_str());
        int r = config_read(main_file.c_str());
        // The client manager on its own thread would see the new nodes
        // only after its pause.
        if (r && opt_server && opt_client) event_post(wake_event);
        return r;
    }
    if (!opt_reload_config) return 0;
    if (!c || c->config_files.empty()) return 0;
    for (config_file_entry& e : c->config_files) {
        os_stat_info st;
        if (!os_stat(e.path.c_str(), &st)) continue;
        if (e.mtime == 0) {
            e.mtime = st.mtime;
            continue;
        }
        if (st.mtime != e.mtime) {
            e.mtime = st.mtime;
            Log(2, "%s changed! Reloading configuration...", e.path.c_str());
            std::string main_file = c->config_files.front().path;
            return config_read(main_file.c_str());
        }
    }
    return 0;
}

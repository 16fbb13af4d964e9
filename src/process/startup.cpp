// The start-up sequence of both builds: options, service hand-off, locks,
// configuration, the BEGIN line, the socket library, the break handlers,
// the Perl hooks, the pid file and the run mode.
#include "process/startup.h"

#include <cstdio>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "net/clientmgr.h"
#include "net/servmgr.h"
#include "platform/notify.h"
#include "outbound/poll.h"
#include "process/service.h"
#include "platform/sys.h"
#include "process/argtext.h"
#include "process/exit.h"
#include "process/options.h"
#include "process/pidfile.h"
#include "platform/fs.h"
#include "platform/sem.h"
#include "util/thread.h"
#include "util/mem.h"
#include "util/files.h"
#include "util/misc.h"
#include "util/str.h"
#include "perl/perlhooks.h"

namespace {

int warn_box_dirs(ftn_node* n, void* arg) {
    auto* dirs = static_cast<std::vector<std::string>*>(arg);
    if (!n->obox.empty()) dirs->push_back(n->obox);
    if (!n->ibox.empty()) dirs->push_back(n->ibox);
    return 0;
}

// Files in these directories are opened only when they are the daemon's
// own, but anyone who may replace entries there can still take files
// away or put others in their place.
void warn_shared_dirs(config* cfg) {
    std::vector<std::string> dirs = {cfg->inbound, cfg->inbound_nonsecure, cfg->temp_inbound,
                                     cfg->filebox, cfg->brakebox};
    for (const ftn_domain& d : cfg->domains)
        if (d.alias_for < 0 && !d.path.empty()) {
            dirs.push_back(d.path);
            dirs.push_back(d.path + PATH_SEP + d.dir);
        }
    node_foreach(cfg, warn_box_dirs, &dirs);
    for (const std::string& d : dirs)
        if (!d.empty() && os_dir_open_to_others(d.c_str()))
            Log(1, "%s may be written to by others and has no sticky bit", d.c_str());
}

} // namespace

int norvd_main(int argc, char** argv, int build) {
    mem_install_new_handler();
    build_kind = build;
    // A start without arguments may come from the NT service manager.
    if (build == BUILD_NORVD && argc <= 1 && !tell_start_ntservice()) return -1;
    return norvd_start(argc, argv, build);
}

// A lock object the system cannot make ends the process with a fatal line.
static void lock_failure(const char* text) { Log(0, "%s", text); }

static void create_process_locks() {
    sem_set_fatal(lock_failure);
    event_create(thread_end_event);
    event_create(wake_event);
}

int norvd_start(int argc, char** argv, int build) {
    const char* prog = program_name(argc > 0 ? argv[0] : nullptr);

    parse_args(argc, argv, build);
    if (service_action == 1 && config_name == nullptr)
        Log(0, "%s: invalid command line: config name must be specified", prog);

    if (build == BUILD_NORVD9X) {
        int rc = w9x_service_dispatch(argc, argv);
        if (rc != -1) return rc;
    }

    os_tzset();

    if (opt_poll && opt_server) Log(0, "-p and -s cannot be used together");

    if (build == BUILD_NORVD && service_action != 0) {
        if (ntservice_command() != 0 && service_action != -4) Log(0, "Windows NT service error");
    }

    if (build == BUILD_NORVD && opt_tray) tray_start();

    if (!opt_client && !opt_server) opt_client = opt_server = 1;

    create_process_locks();

    if (config_name == nullptr) {
        if (opt_verbose > 0) {
            if (build == BUILD_NORVD9X) console_open();
            fputs(version_line(build).c_str(), stdout);
            fflush(stdout);
            return 0;
        }
        if (argc > 1) Log(0, "%s: invalid command line: config name must be specified", prog);
        usage(build);
    }

    // Whatever the daemon was started with, nothing it creates while the
    // configuration is read is open to others; then the configured mask.
    os_set_umask(UMASK_DEFAULT);
    // Publishes the configuration and applies -q and -v; a failure of this
    // first load is fatal inside.
    config_read(config_name);
    config* cfg = config_current();
    os_set_umask(cfg->umask);

    std::string arg_text = make_arg_text(argc, argv);

    if (build == BUILD_NORVD && service_mode) {
        service_action = -4;
        if (service_name == nullptr) service_name = mem_strdup(service_key_name);
    }

    std::string suffix = platform_suffix(build);
    if (service_action == -4)
        Log(4, "BEGIN service '%s', norvd/%s%s%s", service_name, NORVD_VERSION,
            suffix.c_str(), arg_text.c_str());
    else
        Log(4, "BEGIN standalone, norvd/%s%s%s", NORVD_VERSION, suffix.c_str(),
            arg_text.c_str());

    warn_shared_dirs(cfg);
    sock_init();
    random_seed();
    // The OEM code page switch of the file-system calls has nothing to do
    // on this platform.

    if (!break_handlers_install()) Log(0, "cannot install break handlers");

    if (cfg->perl_hooks[0] && !perl_init(cfg->perl_hooks, cfg) && cfg->perl_strict)
        Log(0, "error parsing Perl script %s", cfg->perl_hooks);

    if (os_getenv("NORVD_RERUN") == nullptr) os_setenv("NORVD_RERUN", "1");

    // One daemon per configuration: the pid file is claimed before anything
    // is polled or called, and a running owner makes this start end at
    // once, its file untouched (main_pid is not set yet, so the exit
    // function leaves it alone). Runs that only call keep off the file.
    if (opt_server) {
        if (cfg != nullptr && cfg->pid_file[0]) {
            int other = 0;
            if (pid_file_write(cfg->pid_file, &other) < 0)
                Log(0, "norvd already running, pid %d (pid file %s)", other, cfg->pid_file);
        }
        main_pid = os_getpid();
    }

    for (const std::string& p : poll_list) poll_node(p.c_str(), cfg);
    poll_list.clear();

    // Client only: the client manager runs on this thread and the process
    // ends with 0 when it returns.
    if (opt_client && !opt_server) {
        // Nothing listens in this mode: ready once the calls can start.
        os_service_notify("READY=1");
        clientmgr();
        exit_process(0);
    }

    if (opt_client && thread_start(clientmgr_thread_main, nullptr, 0) < 0)
        Log(0, "cannot branch out");

    servmgr();
    // When the exit function stopped the manager, the thread running it
    // ends the process.
    exit_wait_if_ending();
    exit_process(0);
    return 0;
}

// Command-line parsing into the process switches, the usage texts and the
// version line of both builds.
#include "process/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "process/service.h"
#include "platform/sys.h"
#include "process/getopt.h"
#include "util/mem.h"
#include "util/str.h"

const char* const NORVD_OPTIONS = "CchmnP:pqrsv-:?TiuS:";
const char* const NORVD9X_OPTIONS = "CchmnP:pqrsv-:?t:iuS:";

static const char* const usage_norvd =
    "usage: norvd [-CciuTnpqrsvmh] [-P node] [-S name] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -T       minimize to Tray\n"
    "  -i       install WindowsNT service\n"
    "  -u       UNinstall WindowsNT service\n"
    "  -S name  set WindowsNT service name\n"
    "  -n       check the configuration and quit\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -h       print this help\n";

static const char* const usage_norvd9x =
    "usage: norvd [-Cciunpqrsvmh] [-P node] [-S name] [-t cmd] config\n"
    "  -C       reload on config change\n"
    "  -c       run client only\n"
    "  -i       install Win9x service\n"
    "  -u       UNinstall Win9x service\n"
    "  -t cmd   (start|stop|restart|status) service(s)\n"
    "  -S name  set Win9x service name, all - use all services\n"
    "  -n       check the configuration and quit\n"
    "  -P node  poll a node\n"
    "  -p       run client only, poll, quit\n"
    "  -q       be quiet\n"
    "  -r       disable crypt traffic\n"
    "  -s       run server only\n"
    "  -v       be verbose / dump version and quit\n"
    "  -m       disable CRAM-MD5 authorization\n"
    "  -h       print this help\n";

static const char* const notice =
    "\n"
    "norvd - FidoNet mailer daemon for TCP/IP (norvp protocol, port 24554)\n"
    "Licence terms and contact addresses are in the README of the distribution.\n";

const char* build_options(int build) {
    return build == BUILD_NORVD9X ? NORVD9X_OPTIONS : NORVD_OPTIONS;
}

const char* program_name(const char* argv0) {
    return argv0 ? base_name(argv0) : "norvd";
}

// Does not return: exit(1) ends the run, and callers rely on it, as case 'h' has no break.
void usage(int build) {
    if (build == BUILD_NORVD9X) console_open();
    fputs(build == BUILD_NORVD9X ? usage_norvd9x : usage_norvd, stdout);
    fputs(notice, stdout);
    fflush(stdout);
    exit(1);
}

std::string build_stamp(const char* date, const char* time) {
    // The compiler pads a one-digit day with a space ("Sep  1 2003"); the
    // version line shows it unpadded.
    std::string d = date;
    // "Sep  1 2003" loses the space at index 4 and becomes "Sep 1 2003"; "Sep 12 2003" has a digit
    // there and stays.
    if (d.size() > 5 && d[3] == ' ' && d[4] == ' ') d.erase(4, 1);
    return d + " " + time;
}

std::string platform_suffix(int build) {
#ifdef _WIN32
    return build == BUILD_NORVD9X ? "/Win9x" : "/Win32";
#else
    (void)build;
    return std::string("/") + os_name();
#endif
}

// __DATE__ and __TIME__ are those of this file's compilation, so the stamp is not renewed when
// only other files are rebuilt.
std::string version_line(int build) {
    return std::string("Norvd ") + NORVD_VERSION + " (" + build_stamp(__DATE__, __TIME__) +
           platform_suffix(build) + ")\n";
}

void options_reset() {
    config_name = nullptr;
    opt_server = opt_client = opt_poll = opt_quiet = opt_verbose = 0;
    opt_reload_config = opt_no_md5 = opt_no_crypt = opt_check = 0;
    service_action = 0;
    mem_free(service_name);
    service_name = nullptr;
    opt_tray = 0;
    poll_list.clear();
    main_pid = 0;
}

// Service actions that a further -i, -u or -t conflicts with.
static bool service_switch_given() {
    // The -4 set by --service is left out, so a later -i or -u passes this test but finds
    // service_action non-zero and changes nothing.
    switch (service_action) {
    case 1: case -1: case 2: case -2: case 3: case 4: return true;
    default: return false;
    }
}

static void option_t(const char* prog, const char* word) {
    // Stricter than service_switch_given: the -4 from --service counts here too.
    if (service_action != 0)
        Log(0, "%s: '-t' command line switch can't mixed with '-i', '-u' and other '-t'", prog);
    // The action codes are 1 install, -1 uninstall, 2 start, -2 stop, 3 restart, 4 status and -4
    // for --service.
    if (strcmp(word, "status") == 0) service_action = 4;
    else if (strcmp(word, "start") == 0) service_action = 2;
    else if (strcmp(word, "stop") == 0) service_action = -2;
    else if (strcmp(word, "restart") == 0) service_action = 3;
    else Log(0, "%s: '-t': invalid argument '%s'", prog, word);
}

// Option "-": "--help", "--service" (norvd9x) or an unknown long switch.
static void option_dash(const char* prog, const char* whole, int build) {
    if (strcmp(whole, "--help") == 0) usage(build);
    if (build == BUILD_NORVD9X && strcmp(whole, "--service") == 0) {
        service_action = -4;
        return;
    }
    Log(0, "%s: %s: unknown command line switch", prog, whole);
}

const char* parse_args_rerun(int argc, char** argv, int build, bool rerun) {
    const char* prog = program_name(argc > 0 ? argv[0] : nullptr);
    const char* optstring = build_options(build);
    getopt_reset();
    int c;
    while ((c = getopt_next(argc, argv, optstring)) != -1) {
        switch (c) {
        case 'C': opt_reload_config = 1; break;
        case 'c': opt_client = 1; break;
        case 's': opt_server = 1; break;
        case 'p': opt_client = 1; opt_poll = 1; break;
        case 'q': opt_quiet = 1; break;
        case 'v': ++opt_verbose; break;
        case 'm': opt_no_md5 = 1; opt_no_crypt = 1; break;
        case 'r': opt_no_crypt = 1; break;
        case 'n': opt_check = 1; break;
        case 'T': opt_tray = 1; break;
        case 'P':
            if (!rerun) poll_list.emplace_back(getopt_arg);
            break;
        case 'S':
            if (service_name != nullptr)
                Log(0, "%s: '-S %s': service name specified before, can't overwrite!",
                    prog, getopt_arg);
            service_name = mem_strdup(getopt_arg);
            break;
        case 'i':
            if (rerun) break;
            if (service_switch_given())
                Log(0, "%s: '-i' command line switch can't mixed with '-u', '-t' and other '-i'", prog);
            if (service_action == 0) service_action = 1;
            break;
        case 'u':
            if (rerun) break;
            if (service_switch_given())
                Log(0, "%s: '-u' command line switch can't mixed with '-i', '-t' and other '-u'", prog);
            if (service_action == 0) service_action = -1;
            break;
        case 't':
            if (!rerun) option_t(prog, getopt_arg);
            break;
        case 'h':
            usage(build);
        case '-':
            option_dash(prog, argv[getopt_word], build);
            break;
        case '?':
            // Only "-?" itself asks for help; the scanner has already
            // reported an unknown letter or a missing argument.
            if (getopt_opt == '?') usage(build);
            exit(1);
        default:
            exit(1);
        }
    }
    if (getopt_index < argc) {
        config_name = argv[getopt_index];
        if (getopt_index + 1 < argc) Log(1, "Extra parameters ignored");
    }
    return config_name;
}

const char* parse_args(int argc, char** argv, int build) {
    // The presence of the variable counts, not its value.
    return parse_args_rerun(argc, argv, build, os_getenv("NORVD_RERUN") != nullptr);
}

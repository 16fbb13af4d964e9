// The configuration record and its life cycle: one `config` holds everything
// the configuration files say; it is read and checked as a whole, published
// as the current configuration and kept alive by reference counts while
// sessions still use it after a reload.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ftn/addr.h"
#include "ftn/node.h"
#include "ftn/settings.h"

// Fixed text capacities in characters (the fields hold one byte more for
// the terminating NUL). Longer names shown to the remote are cut; every
// other longer value is refused.
enum {
    CFG_NAME_MAX = 119,      // sysname, sysop, location, nodeinfo
    CFG_BINDADDR_MAX = 45,   // dotted IPv4 or IPv6 address (INET6_ADDRSTRLEN - 1)
    CFG_PROXY_MAX = 294,     // proxy, socks
    CFG_ROOTDOMAIN_MAX = 254,
    CFG_PATH_MAX = 259,      // every path
};

// Address classes of `skip` and `check-pkthdr`, matched as bits against the
// kind of a session. "all" sets every bit.
enum {
    ATYPE_ALL = -1,
    ATYPE_LISTED = 1,
    ATYPE_UNLISTED = 2,
    ATYPE_SECURE = 4,
    ATYPE_UNSECURE = 8,
};

// Kinds of `akamask` rules.
enum {
    AKA_HIDE = 1,
    AKA_PRESENT = 2,
    AKA_NEGATED = 0x80,      // the mask was written with a leading "!"
};

// One file that went into the configuration; mtime 0 until first checked.
struct config_file_entry {
    std::string path;
    int64_t mtime = 0;
};

// `skip [type] size mask...`: one rule per mask.
struct skip_rule {
    std::string mask;
    int atype = ATYPE_ALL;   // ATYPE_* bits
    int64_t size = 0;        // bytes; 0 skips every size; -1 never skips
    int destr = 0;           // 1: tell the sender the file was received
};

// `ftrans from to`: a textual replacement in flow-file paths.
struct ftrans_rule {
    std::string from;
    std::string to;
};

// `flag file mask...` / `exec command mask...`: one rule per mask. Exactly
// one of flag_path and command is set.
struct flag_exec_rule {
    std::optional<std::string> flag_path;
    std::optional<std::string> command;
    std::string mask;
    bool immediate = false;  // written with a leading "!"
};

// `hide-aka` / `present-aka address mask`.
struct akamask_rule {
    ftn_addr addr;
    std::string mask;        // without the "!" of a negated mask
    int kind = 0;            // AKA_HIDE or AKA_PRESENT, plus AKA_NEGATED
};

// `share shared-address member...`.
struct share_group {
    ftn_addr shared;
    std::vector<ftn_addr> members;
};

// One loaded configuration (the addresses, domains and nodes are in its
// ftn_settings part). Field names follow the keywords with "-" as
// "_" (`tries` is the `try` keyword). Counts of the arrays are their sizes.
// Published records are read-only except the node array (node_lock) and
// the recorded times of config_files (the reloading thread only).
// The file-creation mask without a `umask` line: the owner and the group
// (which a tosser shares) keep their access, others get none.
constexpr int UMASK_DEFAULT = 007;

struct config : ftn_settings {
    int refcount = 1;

    int iport = 24554;
    int oblksize = 4096;
    int timeout = 300;
    int connect_timeout = 0;
    int rescan_delay = 60;
    int call_delay = 60;
    int maxservers = 100;
    int maxclients = 100;
    int kill_dup_partial_files = 0;
    int kill_old_partial_files = 0;
    int kill_old_bsy = 0;
    int dupe_days = 7;          // days a received file is remembered per remote; 0 off
    int minfree = -1;
    // A caller without a password may not fill the disk: 64 MiB stay free
    // unless -1 is written.
    int minfree_nonsecure = 65536;
    // What one remote may hold of what belongs to every caller: connections
    // from one address still in their handshake (0 no limit), the seconds a
    // handshake may take (at most timeout), and the partial pairs of a
    // non-secure session's remote (0 no limit).
    int maxpending_per_ip = 2;
    int handshake_timeout = 30;
    int maxpartials_nonsecure = 100;
    int tries = 0;
    int hold = 0;
    int hold_skipped = 3600;
    int umask = UMASK_DEFAULT;  // file-creation mask, set at start
    int send_if_pwd = 0;
    int debugcfg = 0;
    int loglevel = 4;
    int conlog = 1;
    int printq = 0;
    int percents = 0;
    int tzoff = -1;
    int prescan = 0;
    int inboundcase = 0;             // 0 save, 1 upper, 2 lower, 3 mixed
    int deletedirs = 0;
    // Busy flags are judged by their age alone, not by their owner's
    // process (an outbound shared with mailers on other machines).
    int bsy_age_only = 0;
    int check_pkthdr = 0;            // ATYPE_* bits, 0 off
    std::string pkthdr_badext;       // "" when none

    std::vector<config_file_entry> config_files;  // main file first
    std::vector<std::string> overwrite;
    std::vector<std::string> nolog;
    std::vector<skip_rule> skip;
    std::vector<ftrans_rule> ftrans;
    std::vector<flag_exec_rule> flag_exec_rules;
    std::vector<akamask_rule> akamask;
    std::vector<share_group> share;

    char proxy[CFG_PROXY_MAX + 1] = "";
    char socks[CFG_PROXY_MAX + 1] = "";
    char sysname[CFG_NAME_MAX + 1] = "";
    char bindaddr[CFG_BINDADDR_MAX + 1] = "";
    char sysop[CFG_NAME_MAX + 1] = "";
    char location[CFG_NAME_MAX + 1] = "";
    char nodeinfo[CFG_NAME_MAX + 1] = "";
    char inbound[CFG_PATH_MAX + 1] = ".";
    char inbound_nonsecure[CFG_PATH_MAX + 1] = "";  // = inbound when not given
    char temp_inbound[CFG_PATH_MAX + 1] = "";
    char log[CFG_PATH_MAX + 1] = "";
    char binlog[CFG_PATH_MAX + 1] = "";
    char fdinhist[CFG_PATH_MAX + 1] = "";
    char fdouthist[CFG_PATH_MAX + 1] = "";
    char pid_file[CFG_PATH_MAX + 1] = "";
    char status_file[CFG_PATH_MAX + 1] = "";   // the running sessions, as text
    char filebox[CFG_PATH_MAX + 1] = "";
    char brakebox[CFG_PATH_MAX + 1] = "";
    int deletebox = 0;
    char perl_hooks[CFG_PATH_MAX + 1] = "";
    char perl_dll[CFG_PATH_MAX + 1] = "";
    int perl_strict = 0;

    config() = default;
    ~config();
    // A record owns its nodes; it is never copied.
    config(const config&) = delete;
    config& operator=(const config&) = delete;
};

// Reads, checks and publishes the configuration in path. 1 when a new
// configuration is now current; 0 otherwise (the old one stays, or, with
// none before, the failure is fatal). Applies -q and -v, and dumps the
// record when debugcfg is set (or with -vvv).
int config_read(const char* path);

// A check of the configuration in path (-n): reads on after errors and runs
// every check, so that each problem is reported; dumps the record with -v
// or debugcfg. Publishes nothing and hands nothing to the logger. *ok
// tells whether it was free of errors; the caller deletes the record.
config* config_check_read(const char* path, bool* ok);

// The current configuration with one more reference, or nullptr before the
// first load. Every acquire is matched by a config_release.
config* config_acquire();
// One more reference to a record the caller already holds one of (current
// or not): for a thread that takes over that very record. Returns cfg.
config* config_hold(config* cfg);
// Drops a reference; the last one frees the record.
void config_release(config* cfg);
// Called by the exit function: from then on a record whose last reference
// goes has its contents freed, but the record itself is kept and nothing
// is logged, since threads being stopped may still look at it.
void config_set_exiting();

// 1 when the configuration was reloaded now, 0 otherwise: with -C when a
// file of the current configuration changed, and (with or without -C)
// after config_request_reload. Runs on the thread that owns reloading.
int config_check_reload();
// Asks for a reload of the main file at the next config_check_reload
// (SIGHUP). Safe from any thread.
void config_request_reload();

// The current configuration without taking a reference, for code that runs
// while the program's own reference keeps it alive (start-up, the server
// manager, the reload thread). nullptr before the first load.
config* config_current();

// Reads one configuration file into cfg (the main file, an include).
// 1 when the whole file was read, 0 at the first error (reported).
int config_read_file(config* cfg, const char* path);

// "file: line N: " of the line that last set a one-value keyword in the
// configuration read last, or "" when it was not given (a default).
std::string config_keyword_where(const char* keyword);

// Prints cfg in the vocabulary of the configuration file on stdout.
void config_dump(const config* cfg);

// The name of an address class ("all", "listed", ... "???") and the class
// of a word (0 when the word is not one).
const char* addr_type_name(int atype);
int addr_type_value(const char* word);

// The keyword table. Its row order is part of the interface: it is the
// order of the configuration dump.
#include "config/keywords.h"

#include "config/config.h"
#include "config/handlers.h"
#include "util/str.h"

namespace {

// Short form for the rows below. handle_number compares a bound with this value for equality and
// skips the check on that side.
constexpr int U = KW_UNBOUNDED;

} // namespace

// A lambda without captures, so it converts to the plain function pointer of keyword_row::field
// and the table is tied to no single config object. The field's type is lost in the void pointer:
// the handler casts it back, so a row must pair a handler with a field of the type it writes, as
// the compiler can't notice a mismatch.
#define FIELD(name) [](config* c) -> void* { return &c->name; }
// The field must be a char array inside config, since sizeof gives the handler its capacity
// including the NUL. A 0 in arg2 makes handle_text refuse a value that is too long.
#define TEXT(kw, name) {kw, handle_text, KW_TEXT, FIELD(name), sizeof(config::name), 0}
// A text only shown to the remote: cut to its field rather than refused.
#define SHOWN(kw, name) {kw, handle_text, KW_TEXT, FIELD(name), sizeof(config::name), 1}
// Same capacity rule as TEXT, but handle_path also refuses a value that ends in a separator.
#define PATH(kw, name) {kw, handle_path, KW_PATH, FIELD(name), sizeof(config::name), 0}
// handle_dir drops trailing separators and then requires an existing directory, so these rows
// depend on the file system at the time of reading.
#define DIR(kw, name) {kw, handle_dir, KW_DIR, FIELD(name), sizeof(config::name), 0}
// The field must be an int and both bounds are inclusive: with 128 and 32767, the value 127 is an
// error and 128 is taken.
#define NUMBER(kw, name, lo, hi) {kw, handle_number, KW_NUMBER, FIELD(name), lo, hi}
// The keyword takes no argument and its handler only stores 1.
#define FLAG(kw, name) {kw, handle_flag, KW_FLAG, FIELD(name), 0, 0}
// No bounds are given here because handle_port leaves the check to parse_port and takes 0 as a
// failure.
#define PORT(kw, name) {kw, handle_port, KW_PORT, FIELD(name), 0, 0}
// The field must be a vector of strings. The handler appends, so repeated lines add up instead of
// replacing each other.
#define MASKS(kw, name) {kw, handle_masks, KW_MASKS, FIELD(name), 0, 0}
// These rows have no target field, so their handlers must not call row->field. The a1 value lets
// one handler serve two keywords, as with flag (0) and exec (1).
#define SPECIFIC(kw, fn, kind, a1) {kw, fn, kind, nullptr, a1, 0}

// The reader keys its record of repeated keywords by row address, so a keyword needs exactly one
// row; a second would never be found. The rows written out in full have a target field but a
// handler of their own. The last row, with its null keyword, must stay, as it is what ends the
// search.
const keyword_row keyword_table[] = {
    SPECIFIC("passwords", handle_passwords, KW_PASSWORDS, 0),
    SPECIFIC("include", handle_include, KW_INCLUDE, 0),
    PATH("log", log),
    NUMBER("loglevel", loglevel, 0, U),
    NUMBER("conlog", conlog, 0, U),
    PATH("binlog", binlog),
    PATH("fdinhist", fdinhist),
    PATH("fdouthist", fdouthist),
    NUMBER("tzoff", tzoff, -86400, 86400),
    SPECIFIC("domain", handle_domain, KW_DOMAIN, 0),
    SPECIFIC("address", handle_address, KW_ADDRESS, 0),
    SHOWN("sysname", sysname),
    {"bindaddr", handle_bindaddr, KW_TEXT, FIELD(bindaddr), sizeof(config::bindaddr), 0},
    SHOWN("sysop", sysop),
    SHOWN("location", location),
    SHOWN("nodeinfo", nodeinfo),
    PORT("iport", iport),
    PORT("oport", oport),
    NUMBER("rescan-delay", rescan_delay, 1, U),
    NUMBER("call-delay", call_delay, 1, U),
    NUMBER("timeout", timeout, 1, U),
    NUMBER("oblksize", oblksize, 128, 32767),
    NUMBER("maxservers", maxservers, 0, U),
    NUMBER("maxclients", maxclients, 0, U),
    DIR("inbound", inbound),
    DIR("inbound-nonsecure", inbound_nonsecure),
    DIR("temp-inbound", temp_inbound),
    SPECIFIC("node", handle_node, KW_NODE, 0),
    SPECIFIC("defnode", handle_node, KW_NODE, 1),
    FLAG("kill-dup-partial-files", kill_dup_partial_files),
    NUMBER("kill-old-partial-files", kill_old_partial_files, 1, U),
    NUMBER("kill-old-bsy", kill_old_bsy, 1, U),
    NUMBER("dupe-days", dupe_days, 0, U),
    FLAG("percents", percents),
    NUMBER("minfree", minfree, 0, U),
    NUMBER("minfree-nonsecure", minfree_nonsecure, -1, U),
    SPECIFIC("flag", handle_flag_exec, KW_FLAG_EXEC, 0),
    SPECIFIC("exec", handle_flag_exec, KW_FLAG_EXEC, 1),
    FLAG("debugcfg", debugcfg),
    FLAG("printq", printq),
    NUMBER("try", tries, 0, 65535),
    NUMBER("hold", hold, 0, U),
    NUMBER("hold-skipped", hold_skipped, 0, U),
    FLAG("backresolv", backresolv),
    PATH("pid-file", pid_file),
    {"proxy", handle_proxy, KW_TEXT, FIELD(proxy), sizeof(config::proxy), 0},
    {"socks", handle_proxy, KW_TEXT, FIELD(socks), sizeof(config::socks), 0},
    SPECIFIC("ftrans", handle_ftrans, KW_FTRANS, 0),
    FLAG("send-if-pwd", send_if_pwd),
    TEXT("root-domain", root_domain),
    FLAG("prescan", prescan),
    NUMBER("connect-timeout", connect_timeout, 0, U),
    DIR("filebox", filebox),
    DIR("brakebox", brakebox),
    FLAG("deletebox", deletebox),
    SPECIFIC("skip", handle_skip, KW_SKIP, 0),
    {"inboundcase", handle_inboundcase, KW_INBOUNDCASE, FIELD(inboundcase), 0, 0},
    FLAG("deletedirs", deletedirs),
    FLAG("bsy-age-only", bsy_age_only),
    MASKS("overwrite", overwrite),
    SPECIFIC("share", handle_share, KW_SHARE, 0),
    SPECIFIC("check-pkthdr", handle_check_pkthdr, KW_CHECK_PKTHDR, 0),
    FLAG("aso", aso),
    PATH("perl-hooks", perl_hooks),
    PATH("perl-dll", perl_dll),
    FLAG("perl-strict", perl_strict),
    MASKS("nolog", nolog),
    SPECIFIC("hide-aka", handle_akamask, KW_AKAMASK, AKA_HIDE),
    SPECIFIC("present-aka", handle_akamask, KW_AKAMASK, AKA_PRESENT),
    {"umask", handle_umask, KW_UMASK, FIELD(umask), 0, 0},
    NUMBER("maxpending-per-ip", maxpending_per_ip, 0, U),
    NUMBER("handshake-timeout", handshake_timeout, 1, U),
    NUMBER("maxpartials-nonsecure", maxpartials_nonsecure, 0, U),
    PATH("status-file", status_file),
    {nullptr, nullptr, KW_TEXT, nullptr, 0, 0},
};

// Linear search that returns the first match. The pointer leads into the static table, so callers
// may keep it.
const keyword_row* keyword_find(const char* word) {
    for (const keyword_row* r = keyword_table; r->keyword; ++r)
        if (str_icmp(r->keyword, word) == 0) return r;
    // The reader reports this as an unknown keyword.
    return nullptr;
}

// Handlers of the keywords that build rule lists: ftrans, hide-aka and
// present-aka, skip, check-pkthdr, flag and exec, share; and the hand-off
// of domain, address, node and defnode to the address and node code.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/config_error.h"
#include "config/handlers.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "util/number.h"
#include "util/str.h"

namespace {

// Parses and completes an address argument; reports when it does not parse.
bool read_addr(config* cfg, const char* text, ftn_addr* out) {
    if (!addr_parse(text, out, cfg)) {
        config_error("%s: the address cannot be parsed", text);
        return false;
    }
    // Runs only after a successful parse, so a caller that gets true holds a completed address.
    addr_complete(out, cfg);
    return true;
}

// Decimal kilobytes into bytes; a size whose bytes do not fit is refused.
bool read_kilobytes(const char* s, int64_t* bytes) {
    // The upper limit keeps the multiplication by 1024 from overflowing. The lower limit refuses
    // negative sizes, so the -1 in handle_skip can come only from the "-" word.
    auto kb = parse_decimal(s, 0, INT64_MAX / 1024);
    if (!kb) return false;
    *bytes = *kb * 1024;
    return true;
}

} // namespace

// addr_type_value compares against these same words, so reading and naming can't drift apart. A
// new type needs a case here and an entry in the list there.
const char* addr_type_name(int atype) {
    switch (atype) {
    case ATYPE_ALL: return "all";
    case ATYPE_LISTED: return "listed";
    case ATYPE_UNLISTED: return "unlisted";
    case ATYPE_SECURE: return "secure";
    case ATYPE_UNSECURE: return "unsecure";
    default: return "???";
    }
}

// Returns 0 for a word that names no type; callers test for that, so no type constant may be 0.
int addr_type_value(const char* word) {
    static const int values[] = {ATYPE_ALL, ATYPE_LISTED, ATYPE_UNLISTED, ATYPE_SECURE,
                                 ATYPE_UNSECURE};
    for (int v : values)
        if (str_icmp(word, addr_type_name(v)) == 0) return v;
    return 0;
}

CONFIG_HANDLER(handle_ftrans) {
    (void)row;
    if (argc != 2) return config_error("%d argument(s) required", 2);
    cfg->ftrans.push_back(ftrans_rule{argv[0], argv[1]});
    return 1;
}

CONFIG_HANDLER(handle_akamask) {
    if (argc != 2) return config_error("%d argument(s) required", 2);
    akamask_rule r;
    if (!read_addr(cfg, argv[0], &r.addr)) return 0;
    // The row says which keyword was used, hide-aka or present-aka; the negation is then added to
    // the same number as a flag.
    r.kind = row->arg1;
    const char* mask = argv[1];
    // Only one leading "!" is taken off; the rest is stored as the mask.
    if (*mask == '!') {
        ++mask;
        r.kind |= AKA_NEGATED;
    }
    r.mask = mask;
    cfg->akamask.push_back(std::move(r));
    return 1;
}

// Reads an optional type, an optional size and then file masks. "listed !100 *.zip *.rar" gives
// two rules, both for listed addresses with size 102400 and destr 1.
CONFIG_HANDLER(handle_skip) {
    (void)row;
    int i = 0;
    int atype = ATYPE_ALL;
    // A first word that starts with a letter must be a type, so a misspelt one is an error and is
    // not tried as a size. The cast matters because isalpha is undefined for negative char values.
    if (argc > 0 && isalpha(static_cast<unsigned char>(argv[0][0]))) {
        atype = addr_type_value(argv[0]);
        if (atype == 0) return config_error("incorrect address type '%s'", argv[0]);
        i = 1;
    }
    int64_t size = 0;
    int destr = 0;
    bool size_read = false;
    // Of the first two words, those that are not the type are size words
    // until a number has been read; "-" (never skip) reads no number.
    for (; i < argc && i < 2 && !size_read; ++i) {
        const char* w = argv[i];
        if (strcmp(w, "-") == 0) {
            size = -1;
            continue;
        }
        const char* num = w;
        if (*num == '!') {
            destr = 1;
            ++num;
        }
        if (!read_kilobytes(num, &size)) return config_error("%s: expecting a number", w);
        size_read = true;
    }
    // Catches an empty line as well as one that ends after its type or size.
    if (i >= argc) return config_error("expecting at least one filemask");
    for (; i < argc; ++i) cfg->skip.push_back(skip_rule{argv[i], atype, size, destr});
    return 1;
}

CONFIG_HANDLER(handle_check_pkthdr) {
    if (argc < 1) return config_error("the syntax is incorrect for '%s'", row->keyword);
    int atype = addr_type_value(argv[0]);
    // A type word must be followed by the extension, while an extension alone applies to all
    // addresses. A lone "secure" therefore counts as a type and is refused for its missing second
    // word.
    int need = atype ? 2 : 1;
    if (argc != need) return config_error("%d argument(s) required", need);
    const char* ext = argv[need - 1];
    // ".bad" and "bad" are stored alike.
    if (*ext == '.') ++ext;
    // Plain assignment, so a later line replaces an earlier one.
    cfg->pkthdr_badext = ext;
    cfg->check_pkthdr = atype ? atype : ATYPE_ALL;
    return 1;
}

// Serves both keywords: the first word is the flag path or the command, and the others are masks.
// Each mask becomes a rule of its own, so "!cmd *.a *.b" under exec adds two immediate rules with
// command "cmd".
CONFIG_HANDLER(handle_flag_exec) {
    if (argc < 2) return config_error("the syntax is incorrect for '%s'", row->keyword);
    const char* what = argv[0];
    bool immediate = false;
    if (*what == '!') {
        immediate = true;
        ++what;
    }
    for (int i = 1; i < argc; ++i) {
        flag_exec_rule r;
        if (row->arg1)
            r.command = what;
        else
            r.flag_path = what;
        r.mask = argv[i];
        r.immediate = immediate;
        cfg->flag_exec_rules.push_back(std::move(r));
    }
    return 1;
}

CONFIG_HANDLER(handle_share) {
    if (argc < 2) return config_error("the syntax is incorrect for '%s'", row->keyword);
    share_group g;
    if (!read_addr(cfg, argv[0], &g.shared)) return 0;
    // Happens before the members are read, so the shared address stays declared even if a member
    // then fails to parse.
    node_declare(cfg, &g.shared);
    for (int i = 1; i < argc; ++i) {
        ftn_addr m;
        if (!read_addr(cfg, argv[i], &m)) return 0;
        g.members.push_back(m);
    }
    // Reached only when every member has parsed, so a failed line adds no partial group.
    cfg->share.push_back(std::move(g));
    return 1;
}

CONFIG_HANDLER(handle_domain) {
    (void)row;
    return keyword_domain(cfg, argc, argv);
}

CONFIG_HANDLER(handle_address) {
    (void)row;
    return keyword_address(cfg, argc, argv);
}

CONFIG_HANDLER(handle_node) {
    // arg1 is 0 in the node row and 1 in the defnode row, and becomes is_default.
    return keyword_node(cfg, argc, argv, row->arg1);
}

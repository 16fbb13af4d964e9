// The configuration dump: every keyword of the table in its order with its
// value, defaults included, on standard output. Passwords are never shown.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "config/config.h"
#include "config/keywords.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "config/proxy_setting.h"

namespace {

// What the dump shows in place of a node's password.
const char* const PASSWORD_MASK = "********";

// The result points into s, so it is valid only while s lives; print_node uses it within a single
// printf.
const char* or_dash(const std::string& s) { return s.empty() ? "-" : s.c_str(); }

int print_node(ftn_node* n, void*) {
    std::string a = addr_string(n->addr);
    // A password of "-" means none. Any other prints as the same fixed mask, so not even its
    // length shows.
    bool has_pwd = std::string(n->pwd) != "-";
    // The address is padded or cut to 20 characters to keep the columns aligned. Switches print
    // only for the exact values tested: HC 1 gives " -hc", -1 gives " -nohc", and 0 leaves no
    // trace.
    printf("\n    %-20.20s %s %s %c %s %s%s%s%s%s%s%s%s%s", a.c_str(), or_dash(n->hosts),
           has_pwd ? PASSWORD_MASK : "-", n->obox_flvr, or_dash(n->obox), or_dash(n->ibox),
           n->NR == 1 ? " -nr" : "", n->ND == 1 ? " -nd" : "", n->MD == 1 ? " -md" : "",
           n->MD == -1 ? " -nomd" : "", n->HC == 1 ? " -hc" : "", n->HC == -1 ? " -nohc" : "",
           n->IP == 1 ? " -ip" : "", n->IP == 2 ? " -sip" : "");
    return 0;
}

// Flag and exec rules share one list, and each keyword's row prints its own half: a rule whose
// text for the wanted kind is not set belongs to the other row.
void print_flag_exec(const config* c, bool exec) {
    for (const flag_exec_rule& r : c->flag_exec_rules) {
        const std::optional<std::string>& what = exec ? r.command : r.flag_path;
        if (!what) continue;
        printf("\n    %s\"%s\" on \"%s\"", r.immediate ? "[Imm] " : "", what->c_str(),
               r.mask.c_str());
    }
}

// The row's kind decides what type the pointer from row->field is cast to, so a row must name a
// field of the matching type. List kinds start every entry on a new indented line and print
// nothing when the list is empty.
void print_value(config* c, const keyword_row* row) {
    switch (row->kind) {
    case KW_TEXT:
    case KW_PATH:
    case KW_DIR: {
        // The pointer leads into the record itself, so the comparison below tells by address, not
        // by content, whether this row is proxy or socks.
        const char* text = static_cast<const char*>(row->field(c));
        // A proxy's user name and password stay out of the dump.
        if (text == c->proxy || text == c->socks)
            printf("\"%s\"", proxy_setting_shown(text).c_str());
        else
            printf("\"%s\"", text);
        break;
    }
    case KW_NUMBER:
    case KW_PORT:
        printf("%d", *static_cast<const int*>(row->field(c)));
        break;
    case KW_FLAG:
        fputs(*static_cast<const int*>(row->field(c)) ? "[yes]" : "<not defined>", stdout);
        break;
    case KW_INCLUDE:
        for (const config_file_entry& f : c->config_files) printf("\n    %s", f.path.c_str());
        break;
    case KW_DOMAIN:
        for (const ftn_domain& d : c->domains) {
            // alias_for is an index into the domain list, negative for a real domain; only real
            // domains have a path, directory and zone to show.
            if (d.alias_for >= 0)
                printf("\n    %s alias-for %s", d.name, domain_resolve_alias(&d, c)->name);
            else
                printf("\n    %s %s/%s %d", d.name, d.path.c_str(), d.dir.c_str(), d.defzone);
        }
        break;
    case KW_ADDRESS:
        for (const ftn_addr& a : c->addr) printf("\n    %s", addr_string(a).c_str());
        break;
    case KW_NODE:
        // Two keywords share this kind: a nonzero arg1 marks the row of the default node, which
        // only says whether one exists, and the other row lists the nodes.
        if (row->arg1)
            fputs(c->havedefnode ? "[see 0:0/0@defnode]" : "<not defined>", stdout);
        else
            node_foreach(c, print_node, nullptr);
        break;
    case KW_FLAG_EXEC:
        print_flag_exec(c, row->arg1 != 0);
        break;
    case KW_FTRANS:
        for (const ftrans_rule& t : c->ftrans)
            printf("\n    \"%s\" => \"%s\"", t.from.c_str(), t.to.c_str());
        break;
    case KW_INBOUNDCASE: {
        static const char* const names[] = {"save", "upper", "lower", "mixed"};
        int v = c->inboundcase;
        // The range test keeps a value outside 0 to 3 from indexing past the names.
        fputs(v >= 0 && v <= 3 ? names[v] : "???", stdout);
        break;
    }
    case KW_SKIP:
        // Sizes are kept in bytes and shown in units of 1024, so 10240 prints as 10. The -1 that
        // never skips is passed through, since -1 / 1024 is 0, which would read as skipping every
        // size.
        for (const skip_rule& s : c->skip)
            printf("\n    %s %c%" PRId64 " \"%s\"", addr_type_name(s.atype), s.destr ? '!' : ' ',
                   s.size == -1 ? int64_t{-1} : s.size / 1024, s.mask.c_str());
        break;
    case KW_MASKS:
        for (const std::string& m : *static_cast<const std::vector<std::string>*>(row->field(c)))
            printf("\n    \"%s\"", m.c_str());
        break;
    case KW_AKAMASK:
        // Both aka keywords fill one list whose order mixes them, so it is printed once, under
        // present-aka, and the hide-aka row only refers there.
        if (row->arg1 == AKA_HIDE) {
            fputs("\n    [see present-aka]", stdout);
            break;
        }
        // The negation bit is masked off before the kind is compared: 0x81 prints as hide-aka with
        // a "!" before the mask.
        for (const akamask_rule& r : c->akamask)
            printf("\n    %s %s %c%s", (r.kind & ~AKA_NEGATED) == AKA_HIDE ? "hide-aka" : "present-aka",
                   addr_string(r.addr).c_str(), (r.kind & AKA_NEGATED) ? '!' : ' ', r.mask.c_str());
        break;
    case KW_CHECK_PKTHDR:
        if (c->check_pkthdr)
            printf("%s %s", addr_type_name(c->check_pkthdr), c->pkthdr_badext.c_str());
        else
            fputs("<disabled>", stdout);
        break;
    case KW_SHARE:
        for (const share_group& g : c->share) {
            printf("\n    %s", addr_string(g.shared).c_str());
            for (const ftn_addr& m : g.members) printf(" %s", addr_string(m).c_str());
        }
        break;
    case KW_PASSWORDS:
        fputs("[this item cannot be displayed]", stdout);
        break;
    case KW_UMASK:
        // Printed in octal with three digits, so the default shows as 007.
        printf("%03o", *static_cast<const int*>(row->field(c)));
        break;
    }
}

} // namespace

void config_dump(const config* cfg) {
    // The dump only reads; node_foreach and the field accessors take a
    // mutable record because the reader writes through the same table.
    config* c = const_cast<config*>(cfg);
    // The table ends with a row whose keyword is null.
    for (const keyword_row* row = keyword_table; row->keyword; ++row) {
        printf("%-24s ", row->keyword);
        print_value(c, row);
        putchar('\n');
    }
    // Pushes the dump out of the stdio buffer now, so it does not linger there while the program
    // runs on.
    fflush(stdout);
}

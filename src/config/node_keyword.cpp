// The `node` and `defnode` configuration keywords: positional words with
// "-" for "not given", and options anywhere on the line.
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/handlers.h"
#include "config/config_error.h"
#include "ftn/node.h"
#include "ftn/hostlist.h"
#include "util/str.h"

namespace {

struct node_options {
    int NR = -1, ND = -1, MD = 0, HC = 0, IP = -1;
};

// 1 when the option was taken, 0 when the line must stop (reported).
int take_option(const char* w, node_options* o)
{
    if (!str_icmp(w, "-md"))
        o->MD = 1;
    else if (!str_icmp(w, "-nomd"))
        o->MD = -1;
    else if (!str_icmp(w, "-nr"))
        o->NR = 1;
    else if (!str_icmp(w, "-nd"))
        o->NR = o->ND = 1;
    else if (!str_icmp(w, "-ip"))
        o->IP = 1;
    else if (!str_icmp(w, "-sip"))
        o->IP = 2;
    else if (!str_icmp(w, "-hc"))
        o->HC = 1;
    else if (!str_icmp(w, "-nohc"))
        o->HC = -1;
    else if (!str_icmp(w, "-crypt"))
        config_error("obsolete %s option ignored", w);
    else
        return config_error("%s: unknown option for `node' keyword", w);
    return 1;
}

void strip_trailing_seps(std::string& s)
{
    while (!s.empty() && (s.back() == '/' || s.back() == '\\'))
        s.pop_back();
}

} // namespace

int keyword_node(config* cfg, int argc, const char* const* argv, int is_default)
{
    node_options o;
    // Positional words, with null for "-" (not given).
    std::vector<const char*> pos;
    for (int i = 0; i < argc; i++) {
        const char* w = argv[i];
        if (w[0] == '-' && w[1]) {
            if (!take_option(w, &o))
                return 0;
        } else {
            pos.push_back(strcmp(w, "-") ? w : nullptr);
        }
    }
    // defnode has no address word: its address is fixed.
    if (is_default)
        pos.insert(pos.begin(), nullptr);
    if (pos.size() > 6)
        return config_error("too many argumets for `node' keyword");
    pos.resize(6, nullptr);
    const char* addr_text = pos[0];
    const char* hosts = pos[1];
    const char* pwd = pos[2];
    const char* flavour = pos[3];

    ftn_addr a;
    if (is_default) {
        a = ftn_addr{};
        str_copy_n(a.domain, "defnode", sizeof a.domain);
        a.zone = a.net = a.node = a.point = 0;
    } else {
        if (!addr_text)
            return config_error("missing node address");
        if (!addr_parse(addr_text, &a, cfg))
            return config_error("%s: the address cannot be parsed", addr_text);
        addr_complete(&a, cfg);
    }
    if (pwd && !*pwd)
        return config_error("empty password");
    // A password is held whole or refused: a cut one would let its first
    // characters log in and refuse the whole.
    if (pwd && strlen(pwd) > FTN_PWD_MAX)
        return config_error("password longer than %d characters", (int)FTN_PWD_MAX);
    // A bad port found only when the node is called would be a call that
    // can never be made; it is the configuration that is wrong.
    std::string bad_port;
    if (hosts && !host_list_ports_ok(hosts, &bad_port))
        return config_error("%s: bad port number", bad_port.c_str());
    std::string bad_host;
    if (hosts && !host_list_hosts_ok(hosts, &bad_host))
        return config_error(os_net_ipv6() ? "%s: not an IPv6 address"
                                          : "%s: IPv6 addresses are not supported on this system",
                            bad_host.c_str());
    char flvr = '-';
    if (flavour) {
        if (!flavour[0] || !strchr(FTN_FLAVOURS, flavour[0]))
            return config_error("%s: incorrect flavour", flavour);
        flvr = flavour[0];
    }
    std::string obox, ibox;
    if (pos[4]) {
        obox = pos[4];
        strip_trailing_seps(obox);
    }
    if (pos[5]) {
        ibox = pos[5];
        strip_trailing_seps(ibox);
    }
    node_add(cfg, &a, hosts, pwd, flvr, pos[4] ? obox.c_str() : nullptr,
             pos[5] ? ibox.c_str() : nullptr, o.NR, o.ND, o.MD, o.IP, o.HC);
    if (is_default)
        cfg->havedefnode = 1;
    return 1;
}

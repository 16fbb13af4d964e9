// The remote's addresses in the handshake: the shared-address rules, the
// IP check against the node's host list, the password in force for the
// presented addresses, and the busy flags; and our own address list.
#include "protocol/handshake.h"

#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/switches.h"
#include "ftn/addr.h"
#include "ftn/hostlist.h"
#include "ftn/node.h"
#include "log/log.h"
#include "outbound/bsy.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/cram.h"
#include "protocol/frame.h"
#include "protocol/handshake_parts.h"
#include "protocol/session_calls.h"
#include "util/str.h"

namespace {

// A word of an address list with its place, so that it can be blanked.
struct word_pos {
    // An offset into the text, valid as long as nothing before it changes length.
    size_t at;
    size_t len;
};

// Runs of separators count as one: " ab  cd" gives {1, 2} and {5, 2}. An empty or blank text gives
// an empty list.
std::vector<word_pos> split_positions(const std::string& text)
{
    std::vector<word_pos> out;
    size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(HS_WHITE, i);
        if (i == std::string::npos) break;
        size_t end = text.find_first_of(HS_WHITE, i);
        if (end == std::string::npos) end = text.size();
        out.push_back({i, end - i});
        i = end;
    }
    return out;
}

// Walks the node's host list comparing each host's addresses with the
// peer's: 1 a host matched, -1 only mismatches, 0 nothing compared, 2 the
// peer's address is unknown.
int ip_walk(session_state* s, ftn_node* node, const ftn_addr* a, config* cfg)
{
    os_addr peer;
    // handle_M_ADR treats 2 like a mismatch, so an unknown peer address does not pass the check.
    if (!os_getpeername(s->sock, &peer)) {
        Log(1, "Can't getpeername(): %s", error_text(os_net_errno()));
        return 2;
    }
    int result = 0;
    // Items are numbered from 1. A negative result ends the list, while 0 marks one unreadable
    // item and the walk goes on.
    for (int n = 1;; n++) {
        char host[HOST_NAME_BUF];
        uint16_t port = 0;
        int r = host_list_item(n, host, &port, node->hosts.c_str(), a, cfg);
        if (r < 0) break;
        if (r == 0) {
            Log(1, "%s: %i: error parsing host list", node->hosts.c_str(), n);
            continue;
        }
        if (std::strcmp(host, "-") == 0) continue;
        host_addrs* list = resolve_host(host, nullptr);
        // A host that does not resolve counts as not compared, not as a mismatch, so a list of
        // such hosts leaves the result at 0.
        if (!list) continue;
        for (const os_addr& h : list->addrs) {
            if (os_addr_same_host(&peer, &h)) {
                result = 1;
                break;
            }
            // A mismatch is only noted for now; a match at a later address or host still replaces
            // it with 1.
            if (result == 0) result = -1;
        }
        // The break above leaves only the address loop, so the list is freed after a match too,
        // before the host loop ends.
        free_host_addrs(list);
        if (result == 1) break;
    }
    return result;
}

// Option wishes of the nodes behind the remote's addresses.
struct wishes {
    bool remote_nd = false;
    bool nr = false;
};

void collect_wishes(wishes& w, const ftn_node* node)
{
    // ND brings NR with it. Wishes are only ever switched on, so calls for several nodes add up.
    if (node->ND) {
        w.remote_nd = true;
        w.nr = true;
    } else if (node->NR) {
        w.nr = true;
    }
}

// An address of the remote's list that passed its checks, with its node.
struct candidate {
    ftn_addr addr;
    // Null when the address has no node record.
    const ftn_node* node;
};

} // namespace

// remote_addrs from the kept list: the locked addresses first, then the
// others (busy, or waiting for the password), each in the remote's order.
void hs_rebuild_remote_addrs(session_state* s)
{
    s->hs.remote_addrs.clear();
    for (const kept_addr& k : s->hs.kept_addrs)
        if (k.state == 'l') s->hs.remote_addrs.push_back(k.addr);
    // The count must be taken between the two loops. Kept addresses A, B, C, D in states b, l, p,
    // l become B, D, A, C with a count of 2.
    s->hs.n_locked_addrs = (int)s->hs.remote_addrs.size();
    for (const kept_addr& k : s->hs.kept_addrs)
        if (k.state != 'l') s->hs.remote_addrs.push_back(k.addr);
}

// Takes the busy flag of a kept address; true when it is now locked.
bool hs_lock_kept(kept_addr& k, config* cfg)
{
    std::string text = str_printable(addr_string(k.addr).c_str());
    if (bsy_add(&k.addr, 'b', cfg)) {
        Log(2, "addr: %s", text.c_str());
        k.state = 'l';
        return true;
    }
    Log(2, "addr: %s (n/a or busy)", text.c_str());
    // A refused address stays in the kept list, and hs_rebuild_remote_addrs places it behind the
    // locked ones.
    k.state = 'b';
    return false;
}

void send_ADR(session_state* s, config* cfg)
{
    Log(7, "send_ADR(): got %d remote addresses", s->hs.n_locked_addrs);

    // The configured addresses are only the default: a list already filled is kept, and
    // presented_set lets even an empty one stand.
    if (!s->hs.presented_set && s->hs.presented_addrs.empty())
        s->hs.presented_addrs.assign(cfg->addr.begin(), cfg->addr.end());

    // Addresses still waiting for the password count as locked here: the
    // remote must see the same list whenever its flags are taken.
    std::vector<ftn_addr> seen(s->hs.remote_addrs.begin(),
                               s->hs.remote_addrs.begin() + s->hs.n_locked_addrs);
    for (const kept_addr& k : s->hs.kept_addrs)
        if (k.state == 'p') seen.push_back(k.addr);
    for (const akamask_rule& rule : cfg->akamask) {
        // addr_in_list returns 0 for a match. Rules run in order on the same list, so a later one
        // can hide what an earlier one presented.
        bool match = addr_in_list(rule.mask.c_str(), seen.data(), (int)seen.size()) == 0;
        if (rule.kind & AKA_NEGATED) match = !match;
        if (!match) continue;
        std::string text = addr_string(rule.addr);
        if ((rule.kind & ~AKA_NEGATED) == AKA_HIDE) {
            // The index moves on only when nothing was erased, since erasing pulls the next
            // address into the same place.
            for (size_t i = 0; i < s->hs.presented_addrs.size();) {
                if (addr_compare(&s->hs.presented_addrs[i], &rule.addr) == 0) {
                    Log(3, "hiding aka %s", text.c_str());
                    s->hs.presented_addrs.erase(s->hs.presented_addrs.begin() + i);
                } else {
                    i++;
                }
            }
        } else {
            bool present = false;
            for (const ftn_addr& p : s->hs.presented_addrs)
                if (addr_compare(&p, &rule.addr) == 0) present = true;
            if (!present) {
                Log(3, "presenting aka %s", text.c_str());
                s->hs.presented_addrs.push_back(rule.addr);
            }
        }
    }

    std::string arg;
    // Each address brings its own leading space, which split_positions skips on reading.
    for (const ftn_addr& p : s->hs.presented_addrs) {
        arg += ' ';
        arg += addr_string(p);
    }
    queue_command(s, M_ADR, arg.c_str(), nullptr);
}

// Drops the words that name a shared address (another node's session must
// not claim it) and adds the shared addresses of member nodes.
static void apply_shares(std::string& text, config* cfg)
{
    // Additions are collected apart and joined after the loop; the words were split beforehand, so
    // an added shared address is not itself checked against the groups.
    std::string extra;
    for (const word_pos& wp : split_positions(text)) {
        std::string word = text.substr(wp.at, wp.len);
        ftn_addr a;
        // Words that fail here stay in the text, and handle_M_ADR judges them later. A word
        // without a domain is not matched against the groups.
        if (!addr_parse(word.c_str(), &a, cfg) || a.zone < 0 || a.net < 0 || a.node < 0 ||
            a.point < 0 || !a.domain[0])
            continue;
        for (const share_group& g : cfg->share) {
            std::string shared = addr_string(g.shared);
            if (addr_compare(&a, &g.shared) == 0) {
                Log(1, "shared aka `%s' used by node %s", shared.c_str(),
                    str_printable(text.c_str()).c_str());
                // Overwriting with the same number of blanks keeps the offsets of the later words
                // valid; removing the word would shift them.
                text.replace(wp.at, wp.len, wp.len, ' ');
                break;
            }
            for (const ftn_addr& m : g.members) {
                if (addr_compare(&a, &m) == 0) {
                    extra += ' ';
                    extra += shared;
                    Log(2, "shared aka %s is added", shared.c_str());
                    // Leaves only the member loop: the word adds this group's address once, and
                    // the next groups are still tried.
                    break;
                }
            }
        }
    }
    text += extra;
}

// Works in phases: bound and clean the list, check each address, fold the passwords, take the
// flags, then answer. No busy flag is taken until the whole list has passed the parse and IP
// checks, so the earlier refusals leave none behind.
int handle_M_ADR(session_state* s, char* arg, int len, config* cfg)
{
    bool calling = is_calling_side(s);

    // The addresses are settled once, before the password: a later M_ADR
    // would add addresses whose password was never checked.
    if (s->hs.stage != handshake_stage::greeting) {
        Log(1, "unexpected M_ADR from the remote, ignored");
        return 1;
    }

    size_t n = len < 0 ? 0 : (size_t)len;
    // The text ends at the first zero byte or at len, whichever comes first; a negative len gives
    // an empty text.
    const void* nul = std::memchr(arg, 0, n);
    std::string text(arg, nul ? (size_t)((const char*)nul - arg) : n);

    // Every address costs a look-up and a flag file: take a bounded number.
    std::vector<word_pos> words = split_positions(text);
    if (words.size() > (size_t)MAX_REMOTE_ADDRS) {
        Log(1, "remote passed %d addresses, %d of them dropped", (int)words.size(),
            (int)words.size() - MAX_REMOTE_ADDRS);
        // Cuts right after the last allowed word: of 300 words, 44 go and the text ends with the
        // word at index 255. Addresses added by apply_shares afterwards come on top of the limit.
        text.resize(words[MAX_REMOTE_ADDRS - 1].at + words[MAX_REMOTE_ADDRS - 1].len);
    }
    if (!cfg->share.empty()) apply_shares(text, cfg);

    // Split again, because the cut and apply_shares may have changed the words and their places.
    words = split_positions(text);
    if (words.empty()) {
        Log(1, "all akas was removed as shared");
        return 0;
    }

    // The verdict over all addresses: 2 matched, 1 no check needed, 0 nothing to say, -1 only
    // failures so far. A failure is stored only over 0, so one good address outweighs it in either
    // order.
    int ip_result = 0;
    std::vector<candidate> found;
    for (const word_pos& wp : words) {
        std::string word = text.substr(wp.at, wp.len);
        ftn_addr a;
        if (!addr_parse(word.c_str(), &a, cfg) || a.zone < 0 || a.net < 0 || a.node < 0 ||
            a.point < 0) {
            queue_command(s, M_ERR, "Bad address", nullptr);
            if (s->hs.text_shown)
                Log(1, "remote passed bad address: `%s'", str_printable_cut(text.c_str()).c_str());
            return 0;
        }
        // A missing domain is filled in by zone before the node look-up and the later comparisons
        // use the address.
        if (!a.domain[0])
            str_copy_n(a.domain, domain_for_zone(a.zone, cfg->addr.data(),
                                                 (int)cfg->addr.size(), cfg),
                       sizeof a.domain);
        std::string atext = str_printable(addr_string(a).c_str());
        ftn_node* node = node_get(cfg, &a);

        // Through a proxy or SOCKS server the peer address belongs to that server, so comparing it
        // with the node's hosts would prove nothing.
        if (!node || node->IP == 0 || (calling && (cfg->proxy[0] || cfg->socks[0]))) {
            ip_result = 1;
        } else {
            int walk = ip_walk(s, node, &a, cfg);
            if (walk == 1) {
                ip_result = 2;
            } else if (walk == 0) {
                // With IP set to 2, a host list that gave nothing to compare counts as a failure;
                // with other settings it leaves the verdict alone.
                if (node->IP == 2 && ip_result == 0) ip_result = -1;
            } else {
                // An answering side ends the session when the failing node has a password.
                // Otherwise just this address is dropped and never reaches found.
                if (!calling && std::strcmp(node->pwd, "-") != 0) {
                    Log(1, "addr: %s (not from allowed remote address)", atext.c_str());
                    queue_command(s, M_ERR, "Bad source IP", nullptr);
                    return 0;
                }
                if (ip_result == 0) ip_result = -1;
                Log(2, "Addr %s dropped - not from allowed IP", atext.c_str());
                continue;
            }
        }
        found.push_back({a, node});
    }

    // When calling, the called node's own password is the measure for the other addresses, unless
    // it is "-".
    const char* start = calling ? s->called_node->pwd : s->hs.session_pwd;
    std::vector<const ftn_node*> nodes;
    for (const candidate& c : found) nodes.push_back(c.node);
    // Answering from "-" with node passwords "-", "alpha", "beta": "alpha" comes into force, then
    // "beta" loses its address and empties the password, so every answer fails. When calling,
    // "alpha" would stay in force.
    pwd_in_force pwd = password_for_addresses(start, s->hs.opt.md5 ? 1 : 0, nodes, calling);
    static_assert(sizeof s->hs.session_pwd > FTN_PWD_MAX, "a session password is never cut");
    str_copy_n(s->hs.session_pwd, pwd.pwd, sizeof s->hs.session_pwd);
    s->hs.opt.md5 = pwd.md == 1;

    bool called_found = false;
    // Kept apart by whether the node has a password, so that only the set fitting the session's
    // password is applied after the loop.
    wishes pwd_wishes, nopwd_wishes;
    for (size_t i = 0; i < found.size(); i++) {
        const candidate& c = found[i];
        if (c.node) s->hs.known_remote = true;
        // keep has the same indexes as found, because nodes was filled from it in order, null
        // entries included.
        if (!pwd.keep[i]) {
            if (calling) {
                Log(2, "inconsistent pwd settings for this node, aka %s dropped",
                    str_printable(addr_string(c.addr).c_str()).c_str());
            } else {
                Log(1, "inconsistent pwd settings for this node");
            }
            continue;
        }
        // The address starts as busy and becomes locked only through hs_lock_kept.
        s->hs.kept_addrs.push_back({c.addr, 'b'});
        kept_addr& k = s->hs.kept_addrs.back();
        // Nobody holds a protected node's flag before proving its password:
        // an impostor would lock the real node out for as long as it stays.
        if (!calling && c.node && hs_real_password(c.node->pwd)) {
            k.state = 'p';
            Log(6, "addr: %s waits for the password",
                str_printable(addr_string(c.addr).c_str()).c_str());
        } else if (hs_lock_kept(k, cfg) && calling &&
                   addr_compare(&c.addr, &s->called_node->addr) == 0) {
            // Set only when the flag was obtained, so a called address that is busy counts as
            // missing and the call fails below.
            called_found = true;
        }

        if (!calling && c.node)
            collect_wishes(std::strcmp(c.node->pwd, "-") != 0 ? pwd_wishes : nopwd_wishes,
                           c.node);
    }
    hs_rebuild_remote_addrs(s);

    // Protected addresses hold no flag yet. Without counting them, a caller with nothing else
    // would be told that all are busy; handle_M_PWD repeats the test after locking.
    bool waiting = false;
    for (const kept_addr& k : s->hs.kept_addrs)
        if (k.state == 'p') waiting = true;
    if (s->hs.n_locked_addrs == 0 && !waiting) {
        s->hs.kept_addrs.clear();
        Log(1, "no AKAs in common domains or all AKAs are busy");
        queue_command(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
        return 0;
    }

    if (calling && !called_found) {
        Log(1, "called %s, but remote has no such AKA",
            addr_string(s->called_node->addr).c_str());
        call_try_failed(s, "Remote has no needed AKA", BAD_AKA, cfg);
        return 0;
    }

    if (ip_result < 0) {
        Log(1, "Remote IP check failed");
        queue_command(s, M_ERR, "Bad remote IP", nullptr);
        return 0;
    }
    if (ip_result == 2)
        Log(4, "Remote IP matched");
    else if (!calling)
        Log(5, "Remote IP not checked");

    // The answering side stops here and waits for M_PWD; its traffic announcement and options
    // follow in handle_M_PWD.
    if (!calling) {
        const wishes& w = hs_real_password(s->hs.session_pwd) ? pwd_wishes : nopwd_wishes;
        if (w.remote_nd) s->hs.opt.remote_nd = true;
        if (w.nr) s->hs.opt.we_want_nr = true;
        s->hs.stage = handshake_stage::addresses;
        return 1;
    }

    // From here on a second M_ADR is ignored by the stage test at the top.
    s->hs.stage = handshake_stage::password;
    announce_traffic(s, cfg);
    const ftn_node* called = s->called_node;
    // handle_M_NUL sets this from the remote's OPT line, so a challenge must arrive before M_ADR
    // to be used.
    if (s->hs.challenge_set) {
        char digest[CRAM_DIGEST_LEN + 1];
        if (!cram_digest(called->pwd, &s->hs.challenge, digest)) {
            Log(2, "Unable to build MD5 digest");
            call_try_failed(s, "Unable to build MD5 digest", BAD_AUTH, cfg);
            return 0;
        }
        queue_command(s, M_PWD, digest, nullptr);
        // after_handshake starts the cipher only when this is set.
        s->hs.opt.md5 = true;
    } else {
        // MD set to 1 demands a digest, so the call fails rather than send the password in clear;
        // opt_no_md5 lifts that demand.
        if (called->MD == 1 && !opt_no_md5) {
            Log(2, "CRAM-MD5 is not supported by remote");
            call_try_failed(s, "CRAM-MD5 is not supported by remote", BAD_AUTH, cfg);
            return 0;
        }
        // Without a password this sends "-", which judge_password accepts as non-secure when none
        // is in force there either.
        queue_command(s, M_PWD, called->pwd, nullptr);
    }
    return 1;
}


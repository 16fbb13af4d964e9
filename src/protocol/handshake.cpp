// The norvp handshake of both sides. The greeting and our M_ADR are queued
// by the session start; everything else runs in the handlers of the
// remote's handshake messages, which decide the session's addresses, its
// password check, its options and, in after_handshake, its security, inbound
// directory, send queue and encryption. Passwords are compared and sent
// here but never logged.
#include "protocol/handshake.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "ftn/hostlist.h"
#include "outbound/bsy.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/sessions.h"
#include "config/switches.h"
#include "protocol/cram.h"
#include "protocol/crypt.h"
#include "protocol/frame.h"
#include "protocol/session_calls.h"
#include "platform/clock.h"
#include "util/str.h"
#include "util/word.h"

// ---------------------------------------------------------------------------
// Calls into subsystems that are not part of the program yet. Each is the
// one place the handshake reaches one, marked "not yet"; its body does what
// the handshake would see while the subsystem is absent, and the real call
// replaces it.

// Not yet: the Perl engine's after_handshake hook; a non-empty text in buf
// aborts the session. Without a script it never aborts.
static void hs_perl_after_handshake(session_state* s, char* buf, size_t size)
{
    (void)s;
    if (size) buf[0] = 0;
}

// ---------------------------------------------------------------------------

namespace {

const char* const WHITE = " \t\r\n";

bool has_prefix_nocase(const char* text, const char* prefix)
{
    for (; *prefix; text++, prefix++) {
        char a = *text, b = *prefix;
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

bool real_password(const char* pwd)
{
    return pwd[0] && std::strcmp(pwd, "-") != 0;
}

// A word of an address list with its place, so that it can be blanked.
struct word_pos {
    size_t at;
    size_t len;
};

std::vector<word_pos> split_positions(const std::string& text)
{
    std::vector<word_pos> out;
    size_t i = 0;
    while (i < text.size()) {
        i = text.find_first_not_of(WHITE, i);
        if (i == std::string::npos) break;
        size_t end = text.find_first_of(WHITE, i);
        if (end == std::string::npos) end = text.size();
        out.push_back({i, end - i});
        i = end;
    }
    return out;
}

std::string printable(const char* text)
{
    return str_printable(text);
}

// A number after a version text, clamped so that a hostile digit run
// cannot overflow.
int version_number(const char* p)
{
    long v = std::strtol(p, nullptr, 10);
    if (v < 0) v = 0;
    if (v > 100000) v = 100000;
    return (int)v;
}

// remote_addrs from the kept list: the locked addresses first, then the
// others (busy, or waiting for the password), each in the remote's order.
void rebuild_remote_addrs(session_state* s)
{
    s->remote_addrs.clear();
    for (const kept_addr& k : s->kept_addrs)
        if (k.state == 'l') s->remote_addrs.push_back(k.addr);
    s->n_locked_addrs = (int)s->remote_addrs.size();
    for (const kept_addr& k : s->kept_addrs)
        if (k.state != 'l') s->remote_addrs.push_back(k.addr);
    s->n_remote_addrs = (int)s->remote_addrs.size();
}

// Takes the busy flag of a kept address; true when it is now locked.
bool lock_kept(kept_addr& k, config* cfg)
{
    std::string text = printable(addr_string(k.addr).c_str());
    if (bsy_add(&k.addr, 'b', cfg)) {
        Log(2, "addr: %s", text.c_str());
        k.state = 'l';
        return true;
    }
    Log(2, "addr: %s (n/a or busy)", text.c_str());
    k.state = 'b';
    return false;
}

// Walks the node's host list comparing each host's addresses with the
// peer's: 1 a host matched, -1 only mismatches, 0 nothing compared, 2 the
// peer's address is unknown.
int ip_walk(session_state* s, ftn_node* node, const ftn_addr* a, config* cfg)
{
    os_addr peer;
    if (!os_getpeername(s->sock, &peer)) {
        Log(1, "Can't getpeername(): %s", error_text(os_net_errno()));
        return 2;
    }
    int result = 0;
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
        if (!list) continue;
        for (const os_addr& h : list->addrs) {
            if (os_addr_same_host(&peer, &h)) {
                result = 1;
                break;
            }
            if (result == 0) result = -1;
        }
        free_host_addrs(list);
        if (result == 1) break;
    }
    return result;
}

// Option wishes of the nodes behind the remote's addresses.
struct wishes {
    int nd = 0;
    int nr = 0;
};

void collect_wishes(wishes& w, const ftn_node* node)
{
    if (node->ND) {
        w.nd |= 2;
        w.nr |= 1;
    } else if (node->NR) {
        w.nr |= 1;
    }
}

const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

void send_greeting(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);

    s->md_used = 0;
    if (!calling && !opt_no_md5) {
        if (make_challenge(s->challenge, s->peer_host, (uint32_t)accept_random.load())) {
            char hex[CHALLENGE_HEX_SIZE];
            challenge_hex(s->challenge, hex);
            s->challenge_set = 1;
            s->md_used = 1;
            queue_command(s, M_NUL, "OPT CRAM-MD5-", hex);
        } else {
            // A guessable challenge would be worse than none: the remote
            // then has to use its plain password or give up.
            s->challenge_set = 0;
            Log(1, "no secure random bytes for a CRAM-MD5 challenge, MD5 not offered");
        }
    }

    queue_command(s, M_NUL, "SYS ", cfg->sysname);
    queue_command(s, M_NUL, "ZYZ ", cfg->sysop);
    queue_command(s, M_NUL, "LOC ", cfg->location);
    queue_command(s, M_NUL, "NDL ", cfg->nodeinfo);

    int64_t now = time_now();
    struct tm lt;
    time_local(now, &lt);
    long off = tz_offset(now, cfg->tzoff);
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    queue_commandf(s, M_NUL, "TIME %s, %2d %s %d %02d:%02d:%02d %c%02d%02d",
                   WEEKDAYS[(lt.tm_wday % 7 + 7) % 7], lt.tm_mday,
                   MONTHS[(lt.tm_mon % 12 + 12) % 12], lt.tm_year + 1900, lt.tm_hour,
                   lt.tm_min, lt.tm_sec, sign, (int)(off / 60), (int)(off % 60));

    std::string suffix = std::string("/") + os_name();
    queue_commandf(s, M_NUL, "VER norvd/%s%s norvp/1.1", NORVD_VERSION, suffix.c_str());

    if (calling || !s->adr_deferred) send_ADR(s, cfg);

    if (calling)
        queue_commandf(s, M_NUL, "OPT NDA%s%s%s", (s->nr_mode & 1) ? " NR" : "",
                       (s->nd_mode & 2) ? " ND" : "", (s->crypt_mode & 1) ? " CRYPT" : "");
}

void send_ADR(session_state* s, config* cfg)
{
    Log(7, "send_ADR(): got %d remote addresses", s->n_locked_addrs);

    if (s->presented_addrs.empty())
        s->presented_addrs.assign(cfg->addr.begin(), cfg->addr.end());

    // Addresses still waiting for the password count as locked here: the
    // remote must see the same list whenever its flags are taken.
    std::vector<ftn_addr> seen(s->remote_addrs.begin(),
                               s->remote_addrs.begin() + s->n_locked_addrs);
    for (const kept_addr& k : s->kept_addrs)
        if (k.state == 'p') seen.push_back(k.addr);
    for (const akamask_rule& rule : cfg->akamask) {
        bool match = addr_in_list(rule.mask.c_str(), seen.data(), (int)seen.size()) == 0;
        if (rule.kind & AKA_NEGATED) match = !match;
        if (!match) continue;
        std::string text = addr_string(rule.addr);
        if ((rule.kind & ~AKA_NEGATED) == AKA_HIDE) {
            for (size_t i = 0; i < s->presented_addrs.size();) {
                if (addr_compare(&s->presented_addrs[i], &rule.addr) == 0) {
                    Log(3, "hiding aka %s", text.c_str());
                    s->presented_addrs.erase(s->presented_addrs.begin() + i);
                } else {
                    i++;
                }
            }
        } else {
            bool present = false;
            for (const ftn_addr& p : s->presented_addrs)
                if (addr_compare(&p, &rule.addr) == 0) present = true;
            if (!present) {
                Log(3, "presenting aka %s", text.c_str());
                s->presented_addrs.push_back(rule.addr);
            }
        }
    }
    s->n_presented_addrs = (int)s->presented_addrs.size();

    std::string arg;
    for (const ftn_addr& p : s->presented_addrs) {
        arg += ' ';
        arg += addr_string(p);
    }
    queue_command(s, M_ADR, arg.c_str(), nullptr);
}

int handle_M_NUL(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    (void)cfg;
    std::string copy = printable(arg);
    Log(3, "%s", copy.c_str());
    const char* text = copy.c_str();

    if (std::strncmp(text, "VER ", 4) == 0) {
        const char* p = std::strstr(text, "norvp/");
        const char* dot = p ? std::strchr(p + 6, '.') : nullptr;
        if (p && dot) {
            s->remote_ver_major = version_number(p + 6);
            s->remote_ver_minor = version_number(dot + 1);
            Log(6, "remote uses norvp v.%i.%i", s->remote_ver_major, s->remote_ver_minor);
        }
    } else if (std::strncmp(text, "OPT ", 4) == 0) {
        // One pass over the words, and each option logged once however
        // often a remote repeats it.
        for (const std::string& w : get_words(text + 4, 0, WHITE, WHITE)) {
            if (w == "NR") {
                if (!(s->nr_mode & 2)) Log(2, "Remote requests NR mode");
                s->nr_mode |= 2;
            } else if (w == "ND") {
                if (!(s->nd_mode & 1)) Log(2, "Remote requests ND mode");
                s->nd_mode |= 1;
            } else if (w == "NDA") {
                if (!(s->nd_mode & 4)) Log(2, "Remote supports asymmetric ND mode");
                s->nd_mode |= 4;
            } else if (w == "CRYPT") {
                if (!(s->crypt_mode & 2)) Log(2, "Remote requests CRYPT mode");
                s->crypt_mode |= 2;
            } else if (w.compare(0, 9, "CRAM-MD5-") == 0 && !opt_no_md5 &&
                       is_calling_side(s) && s->called_node->MD != -1) {
                if (!s->challenge_set) Log(2, "Remote requests MD mode");
                s->challenge_set = parse_challenge(w.c_str(), s->challenge);
            }
        }
    } else if (std::strncmp(text, "SYS ", 4) == 0) {
        str_copy_n(s->remote_sysname, text + 4, sizeof s->remote_sysname);
    } else if (std::strncmp(text, "ZYZ ", 4) == 0) {
        str_copy_n(s->remote_sysop, text + 4, sizeof s->remote_sysop);
    } else if (std::strncmp(text, "LOC ", 4) == 0) {
        str_copy_n(s->remote_location, text + 4, sizeof s->remote_location);
    } else if (std::strncmp(text, "FREQ", 4) == 0) {
        s->freq_claims++;
        Log(2, "Remote claims to have a FREQ for us");
    }
    return 1;
}

// Drops the words that name a shared address (another node's session must
// not claim it) and adds the shared addresses of member nodes.
static void apply_shares(std::string& text, config* cfg)
{
    std::string extra;
    for (const word_pos& wp : split_positions(text)) {
        std::string word = text.substr(wp.at, wp.len);
        ftn_addr a;
        if (!addr_parse(word.c_str(), &a, cfg) || a.zone < 0 || a.net < 0 || a.node < 0 ||
            a.point < 0 || !a.domain[0])
            continue;
        for (const share_group& g : cfg->share) {
            std::string shared = addr_string(g.shared);
            if (addr_compare(&a, &g.shared) == 0) {
                Log(1, "shared aka `%s' used by node %s", shared.c_str(),
                    printable(text.c_str()).c_str());
                text.replace(wp.at, wp.len, wp.len, ' ');
                break;
            }
            for (const ftn_addr& m : g.members) {
                if (addr_compare(&a, &m) == 0) {
                    extra += ' ';
                    extra += shared;
                    Log(2, "shared aka %s is added", shared.c_str());
                    break;
                }
            }
        }
    }
    text += extra;
}

pwd_in_force password_for_addresses(const char* start, int start_md,
                                    const std::vector<const ftn_node*>& nodes, bool calling)
{
    pwd_in_force r{start, start_md, std::vector<bool>(nodes.size(), true)};
    for (size_t i = 0; i < nodes.size(); i++) {
        const ftn_node* node = nodes[i];
        // Once emptied nothing can match, so later addresses are not looked at.
        if (!r.pwd[0] || !node) continue;
        if (std::strcmp(r.pwd, "-") == 0) {
            r.pwd = node->pwd;
            r.md = node->MD;
        } else if (std::strcmp(node->pwd, "-") != 0 && std::strcmp(node->pwd, r.pwd) != 0) {
            r.keep[i] = false;
            if (!calling) r.pwd = "";
        }
    }
    return r;
}

namespace {

// An address of the remote's list that passed its checks, with its node.
struct candidate {
    ftn_addr addr;
    const ftn_node* node;
};

} // namespace

int handle_M_ADR(session_state* s, char* arg, int len, config* cfg)
{
    bool calling = is_calling_side(s);

    // The addresses are settled once, before the password: a later M_ADR
    // would add addresses whose password was never checked.
    if (remote_addrs_known(s) || s->security != 0) {
        Log(1, "unexpected M_ADR from the remote, ignored");
        return 1;
    }

    size_t n = len < 0 ? 0 : (size_t)len;
    const void* nul = std::memchr(arg, 0, n);
    std::string text(arg, nul ? (size_t)((const char*)nul - arg) : n);

    // Every address costs a look-up and a flag file: take a bounded number.
    std::vector<word_pos> words = split_positions(text);
    if (words.size() > (size_t)MAX_REMOTE_ADDRS) {
        Log(1, "remote passed %d addresses, %d of them dropped", (int)words.size(),
            (int)words.size() - MAX_REMOTE_ADDRS);
        text.resize(words[MAX_REMOTE_ADDRS - 1].at + words[MAX_REMOTE_ADDRS - 1].len);
    }
    if (!cfg->share.empty()) apply_shares(text, cfg);

    words = split_positions(text);
    if (words.empty()) {
        Log(1, "all akas was removed as shared");
        return 0;
    }

    int ip_result = 0;
    std::vector<candidate> found;
    for (const word_pos& wp : words) {
        std::string word = text.substr(wp.at, wp.len);
        ftn_addr a;
        if (!addr_parse(word.c_str(), &a, cfg) || a.zone < 0 || a.net < 0 || a.node < 0 ||
            a.point < 0) {
            queue_command(s, M_ERR, "Bad address", nullptr);
            Log(1, "remote passed bad address: `%s'", printable(text.c_str()).c_str());
            return 0;
        }
        if (!a.domain[0])
            str_copy_n(a.domain, domain_for_zone(a.zone, cfg->addr.data(),
                                                 (int)cfg->addr.size(), cfg),
                       sizeof a.domain);
        std::string atext = printable(addr_string(a).c_str());
        ftn_node* node = node_get(cfg, &a);

        if (!node || node->IP == 0 || (calling && (cfg->proxy[0] || cfg->socks[0]))) {
            ip_result = 1;
        } else {
            int walk = ip_walk(s, node, &a, cfg);
            if (walk == 1) {
                ip_result = 2;
            } else if (walk == 0) {
                if (node->IP == 2 && ip_result == 0) ip_result = -1;
            } else {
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

    const char* start = calling ? s->called_node->pwd : s->session_pwd;
    std::vector<const ftn_node*> nodes;
    for (const candidate& c : found) nodes.push_back(c.node);
    pwd_in_force pwd = password_for_addresses(start, s->md_used, nodes, calling);
    static_assert(sizeof s->session_pwd > FTN_PWD_MAX, "a session password is never cut");
    str_copy_n(s->session_pwd, pwd.pwd, sizeof s->session_pwd);
    s->md_used = pwd.md;

    bool called_found = false;
    wishes pwd_wishes, nopwd_wishes;
    for (size_t i = 0; i < found.size(); i++) {
        const candidate& c = found[i];
        if (c.node) s->known_remote = 1;
        if (!pwd.keep[i]) {
            if (calling) {
                Log(2, "inconsistent pwd settings for this node, aka %s dropped",
                    printable(addr_string(c.addr).c_str()).c_str());
            } else {
                Log(1, "inconsistent pwd settings for this node");
            }
            continue;
        }
        s->kept_addrs.push_back({c.addr, 'b'});
        kept_addr& k = s->kept_addrs.back();
        // Nobody holds a protected node's flag before proving its password:
        // an impostor would lock the real node out for as long as it stays.
        if (!calling && c.node && real_password(c.node->pwd)) {
            k.state = 'p';
            Log(6, "addr: %s waits for the password",
                printable(addr_string(c.addr).c_str()).c_str());
        } else if (lock_kept(k, cfg) && calling &&
                   addr_compare(&c.addr, &s->called_node->addr) == 0) {
            called_found = true;
        }

        if (!calling && c.node)
            collect_wishes(std::strcmp(c.node->pwd, "-") != 0 ? pwd_wishes : nopwd_wishes,
                           c.node);
    }
    rebuild_remote_addrs(s);

    bool waiting = false;
    for (const kept_addr& k : s->kept_addrs)
        if (k.state == 'p') waiting = true;
    if (s->n_locked_addrs == 0 && !waiting) {
        s->kept_addrs.clear();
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

    if (!calling) {
        const wishes& w = real_password(s->session_pwd) ? pwd_wishes : nopwd_wishes;
        s->nd_mode |= w.nd;
        s->nr_mode |= w.nr;
        return 1;
    }

    announce_traffic(s, cfg);
    const ftn_node* called = s->called_node;
    if (s->challenge_set) {
        char digest[CRAM_DIGEST_LEN + 1];
        if (!cram_digest(called->pwd, &s->challenge, digest)) {
            Log(2, "Unable to build MD5 digest");
            call_try_failed(s, "Unable to build MD5 digest", BAD_AUTH, cfg);
            return 0;
        }
        queue_command(s, M_PWD, digest, nullptr);
        s->md_used = 1;
    } else {
        if (called->MD == 1 && !opt_no_md5) {
            Log(2, "CRAM-MD5 is not supported by remote");
            call_try_failed(s, "CRAM-MD5 is not supported by remote", BAD_AUTH, cfg);
            return 0;
        }
        queue_command(s, M_PWD, called->pwd, nullptr);
    }
    return 1;
}

// The send queue for the locked remote addresses.
static queue_item* build_queue(session_state* s, config* cfg)
{
    return outbound_scan_addrs(s->outq, s->remote_addrs.data(), s->n_locked_addrs,
                               is_calling_side(s), cfg);
}

void announce_traffic(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);
    if ((cfg->send_if_pwd && s->security != SECURE && !calling) || s->remote_skipped ||
        !cfg->prescan)
        return;
    if (!s->outq) s->outq = build_queue(s, cfg);
    int64_t netmail = 0, files = 0;
    queue_sizes(s->outq, &netmail, &files);
    queue_commandf(s, M_NUL, "TRF %lld %lld", (long long)netmail, (long long)files);
    if (remote_version(s) <= 100) {
        int n = queue_count_requests(s->outq);
        for (int i = 0; i < n; i++) queue_command(s, M_NUL, "FREQ", nullptr);
    }
}

pwd_verdict judge_password(const char* in_force, int md_used, const challenge* sent,
                           const char* answer)
{
    bool is_cram = has_prefix_nocase(answer, "CRAM-");
    bool no_pwd = std::strcmp(in_force, "-") == 0;

    if (no_pwd && !is_cram)
        return std::strcmp(answer, "-") == 0 ? PWD_NONSECURE : PWD_NONSECURE_UNEXPECTED;

    bool match;
    bool md5 = false;
    if (md_used == 1 || (is_cram && sent)) {
        if (!is_cram) return PWD_NEED_MD5;
        // Never a digest keyed with an empty password: anybody can make it.
        if (!in_force[0] || !sent) {
            Log(2, "Unable to build Digest");
            match = false;
        } else {
            match = cram_matches(in_force, sent, answer) == 1;
            md5 = match;
        }
    } else {
        match = in_force[0] && str_same_secret(answer, in_force);
    }

    if (no_pwd) return match ? PWD_NONSECURE : PWD_NONSECURE_BAD_DIGEST;
    if (!match) return PWD_BAD;
    return md5 ? PWD_SECURE_MD5 : PWD_SECURE_PLAIN;
}

int handle_M_PWD(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    if (is_calling_side(s)) {
        Log(1, "unexpected password from the remote on outgoing call");
        return 1;
    }
    // One password decision per session; a repeated M_PWD must not reopen
    // the options or restart the cipher.
    if (s->security != 0) {
        Log(1, "unexpected M_PWD from the remote, ignored");
        return 1;
    }
    // The password proves the addresses; without them it proves nothing,
    // and a session must never run with no address locked.
    if (!remote_addrs_known(s)) {
        Log(1, "M_PWD before M_ADR from the remote");
        queue_command(s, M_ERR, "M_PWD before M_ADR", nullptr);
        return 0;
    }

    pwd_verdict v = judge_password(s->session_pwd, s->md_used,
                                   s->challenge_set ? &s->challenge : nullptr, arg);
    switch (v) {
    case PWD_NEED_MD5:
        queue_command(s, M_ERR, "You must support MD5", nullptr);
        Log(1, "Caller does not support MD5");
        return 0;
    case PWD_BAD:
        queue_command(s, M_ERR, "Bad password", nullptr);
        Log(1, "incorrect password");
        return 0;
    default:
        break;
    }

    // Only a proven password locks the address of a node that has one.
    bool secure = v == PWD_SECURE_PLAIN || v == PWD_SECURE_MD5;
    for (kept_addr& k : s->kept_addrs) {
        if (k.state != 'p') continue;
        if (secure)
            lock_kept(k, cfg);
        else
            k.state = 'b';
    }
    rebuild_remote_addrs(s);
    if (s->n_locked_addrs == 0) {
        Log(1, "no AKAs in common domains or all AKAs are busy");
        queue_command(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
        return 0;
    }

    if (v == PWD_NONSECURE_UNEXPECTED) Log(1, "unexpected password from the remote");
    if (v == PWD_NONSECURE_BAD_DIGEST) {
        Log(1, "unexpected password digest from the remote");
        s->security_note = WE_NONSECURE;
    }
    if (v == PWD_SECURE_MD5) s->md_used = 1;
    s->security = secure ? SECURE : NONSECURE;
    announce_traffic(s, cfg);

    if (s->security != SECURE) {
        s->crypt_mode = 0;
    } else if (s->crypt_mode == 3 && s->md_used != 1) {
        s->crypt_mode = 0;
        Log(4, "Crypt allowed only with MD5 authorization");
    }
    if ((s->nd_mode & 1) && !(s->nd_mode & 4)) s->nd_mode |= 2;
    if (!(s->nd_mode & 1) && !(s->nd_mode & 4)) s->nd_mode &= ~2;
    if ((s->nr_mode & 1) && !(s->nd_mode & 4) && !(s->nd_mode & 1)) {
        if (remote_version(s) <= 100)
            s->nr_mode &= ~1;
        else
            s->nr_mode |= 2;
    }

    if ((s->nr_mode & 1) || s->crypt_mode == 3 || (s->nd_mode & 3)) {
        bool nda = ((s->nd_mode & 1) != 0) != ((s->nd_mode & 2) != 0);
        queue_commandf(s, M_NUL, "OPT%s%s%s%s", (s->nr_mode & 1) ? " NR" : "",
                       (s->nd_mode & 2) ? " ND" : "", nda ? " NDA" : "",
                       s->crypt_mode == 3 ? " CRYPT" : "");
    }
    queue_command(s, M_OK, s->security == SECURE ? "secure" : "non-secure", nullptr);
    return after_handshake(s, cfg);
}

int handle_M_OK(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    if (!is_calling_side(s)) return 0;
    if (s->security != 0) {
        Log(1, "unexpected M_OK from the remote, ignored");
        return 1;
    }
    // Our password went out only after the remote's addresses were
    // accepted; an M_OK before that confirms nothing.
    if (s->n_locked_addrs == 0) {
        Log(1, "M_OK from the remote before its addresses");
        return 0;
    }

    s->security = std::strcmp(s->called_node->pwd, "-") != 0 ? SECURE : NONSECURE;
    if (s->security == SECURE && std::strcmp(arg, "non-secure") == 0) {
        s->crypt_mode = 0;
        Log(1, "Warning: remote set UNSECURE session");
        s->security_note = REMOTE_NONSECURE;
    }
    if (s->nd_mode == 1 || s->nd_mode == 2) s->nd_mode = 0;
    return after_handshake(s, cfg);
}

int after_handshake(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);
    bool secure = s->security == SECURE;

    ftn_node* first = s->n_remote_addrs > 0 ? node_get(cfg, &s->remote_addrs[0]) : nullptr;
    if (first && !first->ibox.empty())
        s->inbound_dir = first->ibox.c_str();
    else
        s->inbound_dir = secure ? cfg->inbound : cfg->inbound_nonsecure;

    if (!s->outq && !s->remote_skipped && (!cfg->send_if_pwd || secure || calling))
        s->outq = build_queue(s, cfg);

    s->batch_cmd_count = 0;

    if (secure) Log(2, "pwd protected session (%s)", s->md_used == 1 ? "MD5" : "plain text");

    if (s->nd_mode & 1) {
        s->nr_mode |= 2;
        Log(3, "we are in ND mode");
    }
    if (s->nd_mode & 2)
        Log(3, "remote is in ND mode");
    else if (s->nr_mode == 2)
        Log(3, "we are in NR mode");

    if (secure) {
        if (s->crypt_mode == 3 && s->md_used != 1) {
            s->crypt_mode = 0;
            Log(3, "Crypt allowed only with MD5 authorization");
        } else if (s->crypt_mode == 3) {
            s->crypt_mode = 4;
            Log(3, "session in CRYPT mode");
            const char* pwd = calling ? s->called_node->pwd : s->session_pwd;
            setup_crypt_keys(s->tx_keys, s->rx_keys, pwd, calling ? 1 : 0);
        }
    } else {
        s->crypt_mode = 0;
    }
    if (s->crypt_mode != 4) s->crypt_mode = 0;

    char why[256];
    hs_perl_after_handshake(s, why, sizeof why);
    if (why[0]) {
        Log(1, "aborted by Perl after_handshake(): %s", why);
        queue_command(s, M_ERR, why, nullptr);
        return 0;
    }
    return 1;
}

int rerror(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    std::string text = printable(arg);
    Log(1, "rerror: %s", text.c_str());
    if (is_calling_side(s)) call_try_failed(s, text.c_str(), BAD_MERR, cfg);
    return 0;
}

int handle_M_BSY(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    std::string text = printable(arg);
    Log(1, "got M_BSY: %s", text.c_str());
    if (is_calling_side(s)) call_try_failed(s, text.c_str(), BAD_MBSY, cfg);
    return 0;
}

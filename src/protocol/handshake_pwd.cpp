// The password decision of the handshake: the password in force for the
// remote's addresses, the judgement of the remote's M_PWD (plain or
// CRAM-MD5, compared in constant time), and the calling side's M_OK.
#include "protocol/handshake.h"

#include <cstring>

#include "ftn/node.h"
#include "log/log.h"
#include "protocol/cram.h"
#include "protocol/frame.h"
#include "protocol/handshake_parts.h"
#include "util/str.h"

namespace {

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

} // namespace

bool hs_real_password(const char* pwd)
{
    return pwd[0] && std::strcmp(pwd, "-") != 0;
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

pwd_verdict judge_password(const char* in_force, bool md5_required, const challenge* sent,
                           const char* answer)
{
    bool is_cram = has_prefix_nocase(answer, "CRAM-");
    bool no_pwd = std::strcmp(in_force, "-") == 0;

    if (no_pwd && !is_cram)
        return std::strcmp(answer, "-") == 0 ? PWD_NONSECURE : PWD_NONSECURE_UNEXPECTED;

    bool match;
    bool md5 = false;
    if (md5_required || (is_cram && sent)) {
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
    if (s->hs.settled()) {
        Log(1, "unexpected M_PWD from the remote, ignored");
        return 1;
    }
    // The password proves the addresses; without them it proves nothing,
    // and a session must never run with no address locked.
    if (s->hs.stage == handshake_stage::greeting) {
        Log(1, "M_PWD before M_ADR from the remote");
        queue_command(s, M_ERR, "M_PWD before M_ADR", nullptr);
        return 0;
    }

    pwd_verdict v = judge_password(s->hs.session_pwd, s->hs.opt.md5,
                                   s->hs.challenge_set ? &s->hs.challenge : nullptr, arg);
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
    for (kept_addr& k : s->hs.kept_addrs) {
        if (k.state != 'p') continue;
        if (secure)
            hs_lock_kept(k, cfg);
        else
            k.state = 'b';
    }
    hs_rebuild_remote_addrs(s);
    if (s->hs.n_locked_addrs == 0) {
        Log(1, "no AKAs in common domains or all AKAs are busy");
        queue_command(s, M_BSY, "No AKAs in common domains or all AKAs are busy", nullptr);
        return 0;
    }

    if (v == PWD_NONSECURE_UNEXPECTED) Log(1, "unexpected password from the remote");
    if (v == PWD_NONSECURE_BAD_DIGEST) {
        Log(1, "unexpected password digest from the remote");
        s->hs.security_note = WE_NONSECURE;
    }
    if (v == PWD_SECURE_MD5) s->hs.opt.md5 = true;
    s->hs.security = secure ? SECURE : NONSECURE;
    s->hs.stage = handshake_stage::settled;
    log_texts_left_out(s);
    announce_traffic(s, cfg);

    hs_settle_options(s);
    queue_command(s, M_OK, s->hs.security == SECURE ? "secure" : "non-secure", nullptr);
    return after_handshake(s, cfg);
}

int handle_M_OK(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    if (!is_calling_side(s)) return 0;
    if (s->hs.settled()) {
        Log(1, "unexpected M_OK from the remote, ignored");
        return 1;
    }
    // Our password went out only after the remote's addresses were
    // accepted; an M_OK before that confirms nothing.
    if (s->hs.n_locked_addrs == 0) {
        Log(1, "M_OK from the remote before its addresses");
        return 0;
    }

    s->hs.security = std::strcmp(s->called_node->pwd, "-") != 0 ? SECURE : NONSECURE;
    s->hs.stage = handshake_stage::settled;
    log_texts_left_out(s);
    if (s->hs.security == SECURE && std::strcmp(arg, "non-secure") == 0) {
        s->hs.opt.crypt = crypt_state::off;
        Log(1, "Warning: remote set UNSECURE session");
        s->hs.security_note = REMOTE_NONSECURE;
    }
    // ND on one side only, without NDA, is no ND at all.
    session_options& o = s->hs.opt;
    if (!o.remote_nda && o.we_nd != o.remote_nd) o.we_nd = o.remote_nd = false;
    return after_handshake(s, cfg);
}


// The options of the handshake: the remote's M_NUL lines (its version and
// OPT wishes among them), the answering side's settled options, and the
// common end that fixes the session's modes, inbound directory, send queue
// and encryption.
#include "protocol/handshake.h"

#include <cstring>
#include <string>

#include "config/config.h"
#include "config/switches.h"
#include "ftn/node.h"
#include "log/log.h"
#include "protocol/cram.h"
#include "protocol/crypt.h"
#include "protocol/frame.h"
#include "protocol/handshake_parts.h"
#include "protocol/numbers.h"
#include "protocol/session_calls.h"
#include "util/number.h"
#include "util/str.h"
#include "util/word.h"

namespace {

// A number after a version text, clamped so that a hostile digit run
// cannot overflow.
int version_number(const char* p) { return (int)parse_leading_decimal(p, 0, 100000); }

// The remote's "CRYPT": what we allow becomes agreed. Once the cipher
// runs a repeated wish changes nothing: both sides must stay in step.
void remote_asks_crypt(session_options& o)
{
    if (o.crypt != crypt_state::off && o.crypt != crypt_state::offered) return;
    Log(2, "Remote requests CRYPT mode");
    o.crypt = o.crypt == crypt_state::offered ? crypt_state::agreed : crypt_state::asked;
}

} // namespace

int handle_M_NUL(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    (void)cfg;
    std::string copy = str_printable(arg);
    if (s->hs.text_shown) Log(3, "%s", str_printable_cut(arg).c_str());
    const char* text = copy.c_str();

    if (std::strncmp(text, "VER ", 4) == 0) {
        const char* p = std::strstr(text, "norvp/");
        const char* dot = p ? std::strchr(p + 6, '.') : nullptr;
        if (p && dot) {
            s->hs.remote_ver_major = version_number(p + 6);
            s->hs.remote_ver_minor = version_number(dot + 1);
            Log(6, "remote uses norvp v.%i.%i", s->hs.remote_ver_major, s->hs.remote_ver_minor);
        }
    } else if (std::strncmp(text, "OPT ", 4) == 0) {
        session_options& o = s->hs.opt;
        // One pass over the words, and each option logged once however
        // often a remote repeats it.
        for (const std::string& w : get_words(text + 4, 0, HS_WHITE, HS_WHITE)) {
            if (w == "NR") {
                if (!o.we_nr) Log(2, "Remote requests NR mode");
                o.we_nr = true;
            } else if (w == "ND") {
                if (!o.we_nd) Log(2, "Remote requests ND mode");
                o.we_nd = true;
            } else if (w == "NDA") {
                if (!o.remote_nda) Log(2, "Remote supports asymmetric ND mode");
                o.remote_nda = true;
            } else if (w == "CRYPT") {
                remote_asks_crypt(o);
            } else if (w.compare(0, 9, "CRAM-MD5-") == 0 && !opt_no_md5 &&
                       is_calling_side(s) && s->called_node->MD != -1) {
                if (!s->hs.challenge_set) Log(2, "Remote requests MD mode");
                s->hs.challenge_set = parse_challenge(w.c_str(), s->hs.challenge) == 1;
            }
        }
    } else if (std::strncmp(text, "SYS ", 4) == 0) {
        str_copy_n(s->hs.remote_sysname, text + 4, sizeof s->hs.remote_sysname);
    } else if (std::strncmp(text, "ZYZ ", 4) == 0) {
        str_copy_n(s->hs.remote_sysop, text + 4, sizeof s->hs.remote_sysop);
    } else if (std::strncmp(text, "LOC ", 4) == 0) {
        str_copy_n(s->hs.remote_location, text + 4, sizeof s->hs.remote_location);
    } else if (std::strncmp(text, "FREQ", 4) == 0) {
        s->hs.freq_claims++;
        Log(2, "Remote claims to have a FREQ for us");
    }
    return 1;
}

// The answering side's options once the password is decided: what the
// remote asked for, what the session may have, and our OPT answer.
void hs_settle_options(session_state* s)
{
    session_options& o = s->hs.opt;
    if (s->hs.security != SECURE) {
        o.crypt = crypt_state::off;
    } else if (o.crypt == crypt_state::agreed && !o.md5) {
        o.crypt = crypt_state::off;
        Log(4, "Crypt allowed only with MD5 authorization");
    }
    // A remote that wants ND and cannot do it one-sided sends in ND too;
    // without either wish nobody does.
    if (o.we_nd && !o.remote_nda) o.remote_nd = true;
    if (!o.we_nd && !o.remote_nda) o.remote_nd = false;
    if (o.we_want_nr && !o.remote_nda && !o.we_nd) {
        if (remote_version(s) <= 100)
            o.we_want_nr = false;
        else
            o.we_nr = true;
    }

    if (o.we_want_nr || o.crypt == crypt_state::agreed || o.we_nd || o.remote_nd) {
        bool nda = o.we_nd != o.remote_nd;
        queue_commandf(s, M_NUL, "OPT%s%s%s%s", o.we_want_nr ? " NR" : "",
                       o.remote_nd ? " ND" : "", nda ? " NDA" : "",
                       o.crypt == crypt_state::agreed ? " CRYPT" : "");
    }
}

int after_handshake(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);
    bool secure = s->hs.security == SECURE;

    ftn_node* first = !s->hs.remote_addrs.empty() ? node_get(cfg, &s->hs.remote_addrs[0]) : nullptr;
    if (first && !first->ibox.empty())
        s->in.inbound_dir = first->ibox.c_str();
    else
        s->in.inbound_dir = secure ? cfg->inbound : cfg->inbound_nonsecure;

    if (!s->out.outq && !s->out.remote_skipped && (!cfg->send_if_pwd || secure || calling))
        s->out.outq = hs_build_queue(s, cfg);

    s->batch_cmd_count = 0;

    if (secure) Log(2, "pwd protected session (%s)", s->hs.opt.md5 ? "MD5" : "plain text");

    session_options& o = s->hs.opt;
    if (o.we_nd) {
        o.we_nr = true;
        Log(3, "we are in ND mode");
    }
    if (o.remote_nd)
        Log(3, "remote is in ND mode");
    else if (o.we_nr && !o.we_want_nr && !o.remote_nr)
        Log(3, "we are in NR mode");

    if (secure && o.crypt == crypt_state::agreed && !o.md5) {
        o.crypt = crypt_state::off;
        Log(3, "Crypt allowed only with MD5 authorization");
    } else if (secure && o.crypt == crypt_state::agreed) {
        o.crypt = crypt_state::active;
        Log(3, "session in CRYPT mode");
        const char* pwd = calling ? s->called_node->pwd : s->hs.session_pwd;
        setup_crypt_keys(s->frame.tx_keys, s->frame.rx_keys, pwd, calling ? 1 : 0);
        s->frame.cipher_on = true;
    } else {
        o.crypt = crypt_state::off;
    }

    char why[256];
    call_perl_after_handshake(s, why, sizeof why);
    if (why[0]) {
        Log(1, "aborted by Perl after_handshake(): %s", why);
        queue_command(s, M_ERR, why, nullptr);
        return 0;
    }
    return 1;
}


// The options of the handshake: the remote's M_NUL lines (its version and
// OPT wishes among them), the answering side's settled options, and the
// common end that fixes the session's modes, inbound directory, send queue
// and encryption.
#include "protocol/handshake.h"

#include <cstdlib>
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
#include "protocol/session_calls.h"
#include "util/str.h"
#include "util/word.h"

namespace {

// A number after a version text, clamped so that a hostile digit run
// cannot overflow.
int version_number(const char* p)
{
    // strtol stops at the first character that is no digit, so "1.10" read from its start gives 1
    // and text without a number gives 0; a run too long for a long saturates and then falls to the
    // upper clamp.
    long v = std::strtol(p, nullptr, 10);
    if (v < 0) v = 0;
    if (v > 100000) v = 100000;
    return (int)v;
}

} // namespace

// Sorts one line by its prefix and only records what it says; hs_settle_options and
// after_handshake decide later what the wishes lead to. A repeated text line overwrites the
// earlier value, while option bits only accumulate.
int handle_M_NUL(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    (void)cfg;
    // The log and the stored fields are all taken from this printable copy, never from the raw
    // argument. text points into it, so it has to live until the end of the function.
    std::string copy = str_printable(arg);
    Log(3, "%s", copy.c_str());
    const char* text = copy.c_str();

    if (std::strncmp(text, "VER ", 4) == 0) {
        const char* p = std::strstr(text, "norvp/");
        const char* dot = p ? std::strchr(p + 6, '.') : nullptr;
        // Both numbers are stored together or not at all: "norvp/1.10" gives 1 and 10, while
        // "norvp/1" has no dot and leaves the old values.
        if (p && dot) {
            s->remote_ver_major = version_number(p + 6);
            s->remote_ver_minor = version_number(dot + 1);
            Log(6, "remote uses norvp v.%i.%i", s->remote_ver_major, s->remote_ver_minor);
        }
    } else if (std::strncmp(text, "OPT ", 4) == 0) {
        // One pass over the words, and each option logged once however
        // often a remote repeats it.
        for (const std::string& w : get_words(text + 4, 0, HS_WHITE, HS_WHITE)) {
            // The bits keep the two sides apart: here the remote's wish sets 2 in nr_mode, 1 and 4
            // in nd_mode, and 2 in crypt_mode. Encryption goes ahead only at crypt_mode 3, so the
            // wish alone is not enough.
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
                // called_node is read only after is_calling_side has held. The flag takes each
                // parse result, so the last such word decides.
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
        // handle_M_FILE takes one claim back when a received request file is finished.
        s->freq_claims++;
        Log(2, "Remote claims to have a FREQ for us");
    }
    // An unknown or malformed line is no reason to end the session.
    return 1;
}

// The answering side's options once the password is decided: what the
// remote asked for, what the session may have, and our OPT answer.
void hs_settle_options(session_state* s)
{
    // handle_M_PWD must have set security and md_used before this runs, since both decide whether
    // encryption survives.
    if (s->security != SECURE) {
        s->crypt_mode = 0;
    } else if (s->crypt_mode == 3 && s->md_used != 1) {
        s->crypt_mode = 0;
        Log(4, "Crypt allowed only with MD5 authorization");
    }
    // A remote that knows only plain ND gets it in both directions: 1 becomes 3. With neither ND
    // nor NDA our bit 2 goes as well; with NDA it stays as it was, so 6 remains 6.
    if ((s->nd_mode & 1) && !(s->nd_mode & 4)) s->nd_mode |= 2;
    if (!(s->nd_mode & 1) && !(s->nd_mode & 4)) s->nd_mode &= ~2;
    if ((s->nr_mode & 1) && !(s->nd_mode & 4) && !(s->nd_mode & 1)) {
        if (remote_version(s) <= 100)
            s->nr_mode &= ~1;
        else
            s->nr_mode |= 2;
    }

    // With nothing to announce no OPT line is sent. NDA is added when just one direction has ND:
    // nd_mode 5 answers " NDA", 6 answers " ND NDA" and 3 only " ND".
    if ((s->nr_mode & 1) || s->crypt_mode == 3 || (s->nd_mode & 3)) {
        bool nda = ((s->nd_mode & 1) != 0) != ((s->nd_mode & 2) != 0);
        queue_commandf(s, M_NUL, "OPT%s%s%s%s", (s->nr_mode & 1) ? " NR" : "",
                       (s->nd_mode & 2) ? " ND" : "", nda ? " NDA" : "",
                       s->crypt_mode == 3 ? " CRYPT" : "");
    }
}

// Last step of handle_M_PWD and handle_M_OK, which both set security first and pass on the result;
// 0 means that the hook has aborted.
int after_handshake(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);
    bool secure = s->security == SECURE;

    ftn_node* first = s->n_remote_addrs > 0 ? node_get(cfg, &s->remote_addrs[0]) : nullptr;
    if (first && !first->ibox.empty())
        s->inbound_dir = first->ibox.c_str();
    else
        s->inbound_dir = secure ? cfg->inbound : cfg->inbound_nonsecure;

    // An existing queue is kept. With send_if_pwd set, an answering session without a password
    // gets no queue, while a calling one still does.
    if (!s->outq && !s->remote_skipped && (!cfg->send_if_pwd || secure || calling))
        s->outq = hs_build_queue(s, cfg);

    s->batch_cmd_count = 0;

    if (secure) Log(2, "pwd protected session (%s)", s->md_used == 1 ? "MD5" : "plain text");

    // ND brings NR with it, so nr_mode 0 becomes 2 and both modes are logged, unless the remote is
    // in ND mode too.
    if (s->nd_mode & 1) {
        s->nr_mode |= 2;
        Log(3, "we are in ND mode");
    }
    if (s->nd_mode & 2)
        Log(3, "remote is in ND mode");
    else if (s->nr_mode == 2)
        Log(3, "we are in NR mode");

    if (secure) {
        // The calling side never passes through hs_settle_options, so the MD5 condition has to be
        // tested here as well.
        if (s->crypt_mode == 3 && s->md_used != 1) {
            s->crypt_mode = 0;
            Log(3, "Crypt allowed only with MD5 authorization");
        } else if (s->crypt_mode == 3) {
            // 3 means that both sides want encryption, 4 that it is running.
            s->crypt_mode = 4;
            Log(3, "session in CRYPT mode");
            // Each side takes the password from where it holds it, and the last argument tells the
            // two ends apart.
            const char* pwd = calling ? s->called_node->pwd : s->session_pwd;
            setup_crypt_keys(s->tx_keys, s->rx_keys, pwd, calling ? 1 : 0);
        }
    } else {
        s->crypt_mode = 0;
    }
    // From here on crypt_mode is either 0 or 4; a wish of one side only, 1 or 2, ends here.
    if (s->crypt_mode != 4) s->crypt_mode = 0;

    char why[256];
    // Called last, so the script sees the settled modes. Without a hook the text stays empty and
    // the session goes on.
    call_perl_after_handshake(s, why, sizeof why);
    if (why[0]) {
        Log(1, "aborted by Perl after_handshake(): %s", why);
        queue_command(s, M_ERR, why, nullptr);
        return 0;
    }
    return 1;
}


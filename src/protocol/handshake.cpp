// The norvp handshake of both sides: the greeting, the early traffic
// announcement and the remote's refusals. The remote's addresses and the
// busy flags are settled in handshake_addr.cpp, the password in
// handshake_pwd.cpp, the options and the common end in handshake_opt.cpp.
// Passwords are compared and sent there but never logged.
#include "protocol/handshake.h"

#include <ctime>
#include <string>

#include "config/config.h"
#include "config/switches.h"
#include "log/log.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/clock.h"
#include "platform/sys.h"
#include "protocol/cram.h"
#include "protocol/frame.h"
#include "protocol/handshake_parts.h"
#include "protocol/session_calls.h"
#include "protocol/sessions.h"
#include "util/str.h"

// The address splitter and the OPT parser both cut the remote's texts at these four characters.
const char* const HS_WHITE = " \t\r\n";

namespace {

const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

} // namespace

// Everything here is queued in order. On the answering side opt.md5 tells afterwards whether a
// challenge went out; handle_M_ADR hands it to password_for_addresses as the starting MD setting.
void send_greeting(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);

    s->hs.opt.md5 = false;
    if (!calling && !opt_no_md5) {
        if (make_challenge(s->hs.challenge, s->peer_host, (uint32_t)accept_random.load())) {
            char hex[CHALLENGE_HEX_SIZE];
            challenge_hex(s->hs.challenge, hex);
            // handle_M_PWD passes the challenge to judge_password only while this is set.
            s->hs.challenge_set = true;
            s->hs.opt.md5 = true;
            queue_command(s, M_NUL, "OPT CRAM-MD5-", hex);
        } else {
            // A guessable challenge would be worse than none: the remote
            // then has to use its plain password or give up.
            s->hs.challenge_set = false;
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
    // The sign is taken first because division and remainder of a negative offset would both be
    // negative: -210 minutes becomes '-' and 210, printed as "-0330".
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Adding the length after the first remainder keeps a negative index inside the table: a
    // weekday of -1 gives 6, "Sat".
    queue_commandf(s, M_NUL, "TIME %s, %2d %s %d %02d:%02d:%02d %c%02d%02d",
                   WEEKDAYS[(lt.tm_wday % 7 + 7) % 7], lt.tm_mday,
                   MONTHS[(lt.tm_mon % 12 + 12) % 12], lt.tm_year + 1900, lt.tm_hour,
                   lt.tm_min, lt.tm_sec, sign, (int)(off / 60), (int)(off % 60));

    std::string suffix = std::string("/") + os_name();
    queue_commandf(s, M_NUL, "VER norvd/%s%s norvp/1.1", NORVD_VERSION, suffix.c_str());

    if (calling || !s->hs.adr_deferred) send_ADR(s, cfg);

    if (calling) {
        const session_options& o = s->hs.opt;
        // An offer turns into agreed when the remote's own CRYPT was handled first, so both states
        // must be announced.
        bool crypt = o.crypt == crypt_state::offered || o.crypt == crypt_state::agreed;
        queue_commandf(s, M_NUL, "OPT NDA%s%s%s", o.we_want_nr ? " NR" : "",
                       o.remote_nd ? " ND" : "", crypt ? " CRYPT" : "");
    }
}

// The send queue for the locked remote addresses.
queue_item* hs_build_queue(session_state* s, config* cfg)
{
    // Only the first n_locked_addrs entries count, which relies on hs_rebuild_remote_addrs putting
    // the locked addresses in front.
    return outbound_scan_addrs(s->out.outq, s->hs.remote_addrs.data(), s->hs.n_locked_addrs,
                               is_calling_side(s), cfg);
}

void announce_traffic(session_state* s, config* cfg)
{
    bool calling = is_calling_side(s);
    // The answering side must have settled hs.security before this test, so handle_M_PWD calls
    // here only after its verdict. A calling side is not held back by send_if_pwd.
    if ((cfg->send_if_pwd && s->hs.security != SECURE && !calling) || s->out.remote_skipped ||
        !cfg->prescan)
        return;
    // The queue stays in the session, and after_handshake builds one only if none is there.
    if (!s->out.outq) s->out.outq = hs_build_queue(s, cfg);
    int64_t netmail = 0, files = 0;
    queue_sizes(s->out.outq, &netmail, &files);
    queue_commandf(s, M_NUL, "TRF %lld %lld", (long long)netmail, (long long)files);
    // Version 1.0 gives 100 and gets one FREQ line per request; 1.1 gives 101 and gets none.
    if (remote_version(s) <= 100) {
        int n = queue_count_requests(s->out.outq);
        for (int i = 0; i < n; i++) queue_command(s, M_NUL, "FREQ", nullptr);
    }
}

// The 0 ends the session on both sides, but only the calling side has a call to record as failed.
int rerror(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    std::string text = str_printable(arg);
    Log(1, "rerror: %s", str_printable_cut(arg).c_str());
    if (is_calling_side(s)) call_try_failed(s, text.c_str(), BAD_MERR, cfg);
    return 0;
}

// Ends the session as rerror does, but records the failed call as BAD_MBSY, which keeps a busy
// remote apart from an error.
int handle_M_BSY(session_state* s, char* arg, int len, config* cfg)
{
    (void)len;
    std::string text = str_printable(arg);
    Log(1, "got M_BSY: %s", str_printable_cut(arg).c_str());
    if (is_calling_side(s)) call_try_failed(s, text.c_str(), BAD_MBSY, cfg);
    return 0;
}

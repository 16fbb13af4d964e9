// Hold files: writing a node's hold-until time and reading it back during
// the outbound scan.
#include "outbound/hold.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/number.h"

namespace {

// The one decimal number of a hold file, white space around it allowed
// (a file written by hand ends in a line end); false when there is none.
bool parse_time(const char* text, int64_t* out)
{
    std::string_view t(text);
    while (!t.empty() && isspace((unsigned char)t.front())) t.remove_prefix(1);
    while (!t.empty() && isspace((unsigned char)t.back())) t.remove_suffix(1);
    auto v = parse_decimal(t, INT64_MIN, INT64_MAX);
    if (!v) return false;
    *out = *v;
    return true;
}

} // namespace

void hold_node(const ftn_addr* a, int64_t until, config* cfg)
{
    struct tm lt = {};
    time_local(until, &lt);
    char when[64];
    strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &lt);
    char text[FTN_ADDR_TEXT];
    Log(2, "holding %s (%s)", addr_print(text, a, 0), when);

    char base[PATH_BUF];
    addr_outbound_base(base, a, cfg);
    if (!base[0]) return;
    std::string path = std::string(base) + ".hld";
    os_file f = open_own_file(path.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | OS_O_TEXT);
    if (f == OS_BAD_FILE) {
        Log(1, "%s: %s", path.c_str(), error_text(os_errno()));
        return;
    }
    char number[32];
    int len = snprintf(number, sizeof number, "%lld", (long long)until);
    os_write(f, number, (size_t)len);
    os_close(f);
    if (ftn_node* n = node_get(cfg, a)) n->hold_until = until;
}

void read_hold(const ftn_addr* a, const char* path, config* cfg)
{
    ftn_node* n = node_get(cfg, a);
    // The file of an unknown node stays on disk, neither read nor deleted.
    if (!n) return;
    int64_t until = 0;
    os_file f = os_open(path, OS_O_RDONLY | OS_O_TEXT);
    if (f != OS_BAD_FILE) {
        char text[64];
        int64_t got = os_read(f, text, sizeof text - 1);
        os_close(f);
        // A failed or empty read becomes an empty text, in which parse_time finds no number.
        text[got > 0 ? got : 0] = '\0';
        if (!parse_time(text, &until)) until = 0;
    }
    n->hold_until = until;
    // A 0 from a file that gave no time counts as past, and so does a time equal to now.
    if (n->hold_until <= time_now()) {
        n->hold_until = 0;
        delete_file(path);
    }
}

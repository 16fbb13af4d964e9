// Polls and the printq listing of the node marks.
#include "outbound/poll.h"

#include <cctype>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/clock.h"
#include "util/files.h"
#include "util/str.h"

int create_poll(const ftn_addr* a, char flavour, config* cfg)
{
    char ext[5] = ".flo";
    // The test for 0 is needed because strchr would find the string's own terminator. 'D' gives
    // ".dlo"; 'o' is not in the set and leaves ".flo".
    if (flavour && std::strchr("icdfhICDFH", flavour))
        ext[1] = (char)std::tolower((unsigned char)flavour);

    char path[PATH_BUF];
    addr_outbound_base(path, a, cfg);
    if (!path[0]) {
        Log(1, "%s: unknown domain", a->domain);
        return 0;
    }
    str_cat_n(path, ext, sizeof path);
    // A failure shows up as the creation failing below.
    make_parent_path(path);

    os_stat_info st;
    // A file already there counts as success and is not opened, so lines waiting in it survive the
    // poll.
    if (os_stat(path, &st)) return 1;
    if (create_new_file(path)) return 1;
    // Another process made it between the test and the creation: that poll
    // is not ours to count.
    int err = os_errno();
    if (err != OS_EEXIST) Log(1, "cannot create %s: %s", path, error_text(err));
    return 0;
}

int poll_node(const char* text, config* cfg)
{
    ftn_addr a;
    if (!addr_parse(text, &a, cfg)) {
        Log(1, "`%s' cannot be parsed as a Fido-style address\n", text);
        return 0;
    }
    addr_complete(&a, cfg);
    char buf[FTN_ADDR_TEXT];
    Log(4, "creating a poll for %s (`%c' flavour)", addr_print(buf, &a, 0), 'i');
    {
        node_list_guard g;
        bool known = false;
        for (const ftn_node* n : cfg->nodes)
            if (!addr_compare(&n->addr, &a)) {
                known = true;
                break;
            }
        // Called at its DNS name, as a node line with just "*" would say.
        if (!known) node_add(cfg, &a, "*", nullptr, '-', nullptr, nullptr, -1, -1, 0, -1, 0);
    }
    return create_poll(&a, 'i', cfg);
}

namespace {

struct print_state {
    std::FILE* stream;
    // True until a line has been printed; nodes that are skipped do not clear it.
    bool first;
};

// Callback for print_node_marks, which hands its print_state through arg. node_foreach holds
// node_lock around it, so the marks are read here without taking the lock.
int print_one(ftn_node* n, void* arg)
{
    print_state* ps = static_cast<print_state*>(arg);
    // A hold alone does not list a node.
    if (!n->mail_flavour && !n->files_flavour && !n->busy) return 0;

    char held[64] = "";
    if (n->hold_until > 0) {
        struct tm lt;
        time_local(n->hold_until, &lt);
        char when[32];
        std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &lt);
        std::snprintf(held, sizeof held, " (hold until %s)", when);
    }
    const char* state = n->busy == 'c' ? "\tcall" : n->busy == 'b' ? "\tbusy" : "";
    char buf[FTN_ADDR_TEXT];
    // A first printed node with mail 'c', no files and a 'b' mark gives "$ c- ", the address, then
    // a tab and "busy".
    std::fprintf(ps->stream, "%c %c%c %s%s%s\n", ps->first ? '$' : ' ',
                 n->mail_flavour ? n->mail_flavour : '-',
                 n->files_flavour ? n->files_flavour : '-',
                 addr_print(buf, &n->addr, 0), held, state);
    ps->first = false;
    return 0;
}

} // namespace

void print_node_marks(std::FILE* stream, config* cfg)
{
    print_state ps{stream, true};
    node_foreach(cfg, print_one, &ps);
    std::fflush(stream);
}

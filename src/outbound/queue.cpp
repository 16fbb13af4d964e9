// The send queue: adding files (or marking nodes with them), reading link
// status files into status items, choosing the next item to send, and
// totalling what the queue holds.
#include "outbound/queue.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/number.h"
#include "util/str.h"

queue_item queue_mark_nodes_sentinel{};

namespace {

std::atomic<bool> perl_managed{false};

bool addr_empty(const ftn_addr& a)
{
    return !a.domain[0] && a.zone == -1 && a.net == -1 && a.node == -1 && a.point == -1;
}

// Marks the node of address and, through the share entries, every node that
// shares it (mark_sharing_nodes). `seen` holds the addresses marked so far in this call, so
// that shares naming each other cannot recurse without end.
void mark_node(const ftn_addr* address, char flavour, char kind, config* cfg)
{
    ftn_node* n = node_get(cfg, address);
    if (!n) return;
    if (kind == 'm')
        n->mail_flavour = flavour_better(n->mail_flavour, flavour);
    else
        n->files_flavour = flavour_better(n->files_flavour, flavour);
}

void mark_sharing_nodes(const ftn_addr* address, char flavour, char kind, config* cfg,
                        std::vector<ftn_addr>& seen)
{
    for (const ftn_addr& a : seen)
        if (!addr_compare(&a, address)) return;
    seen.push_back(*address);
    for (const share_group& g : cfg->share) {
        if (addr_compare(&g.shared, address)) continue;
        for (const ftn_addr& m : g.members) mark_sharing_nodes(&m, flavour, kind, cfg, seen);
    }
    mark_node(address, flavour, kind, cfg);
}

// A decimal number, not negative, and nothing else.
bool read_decimal(const char* text, int64_t* out)
{
    auto v = parse_decimal(text, 0, INT64_MAX);
    if (!v) return false;
    *out = *v;
    return true;
}

// The announced name, size and time of a link status file; false (logged)
// when it cannot be used.
bool read_status(const char* path, char* name, int64_t* size, int64_t* time)
{
    std::FILE* f = std::fopen(path, "r");
    if (!f) {
        Log(1, "Can't open %s: %s", path, error_text(os_errno()));
        return false;
    }
    char line[PATH_BUF];
    bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) {
        Log(1, "Incorrect status (can't fgets), ignored");
        return false;
    }
    if (isspace((unsigned char)line[0])) {
        Log(1, "Incorrect status (space first), ignored");
        return false;
    }
    size_t n = strlen(line);
    while (n && isspace((unsigned char)line[n - 1])) line[--n] = 0;
    Log(2, "Status is '%s'", line);
    char* w[3];
    // The words came from the remote's M_GOT: a size or time that is not a
    // plain decimal would be announced to the next session as an offset.
    if (!split_words(3, w, line, "Status") || !read_decimal(w[1], size) ||
        !read_decimal(w[2], time)) {
        Log(1, "Incorrect status, ignored");
        return false;
    }
    str_copy_n(name, w[0], PATH_BUF);
    return true;
}

// A new unlinked item, or null when the file is skipped.
queue_item* make_item(const char* path, const ftn_addr* address, char flavour, char action,
                      char kind)
{
    char status_name[PATH_BUF];
    int64_t size = 0, time = 0;
    if (kind == 's' && !read_status(path, status_name, &size, &time)) return nullptr;
    queue_item* it = new queue_item{};
    addr_clear(&it->address);
    if (address) it->address = *address;
    it->flavour = flavour;
    it->action = action;
    it->kind = kind;
    it->sent = 0;
    if (kind == 's') {
        str_copy_n(it->path, status_name, sizeof it->path);
        it->size = size;
        it->time = time;
    } else {
        str_copy_n(it->path, path, sizeof it->path);
    }
    return it;
}

bool matches(const queue_item* it, const ftn_addr* a)
{
    return addr_empty(it->address) || !addr_compare(&it->address, a);
}

// Rank of an item for queue_next: status items first, then requests, then
// mail packets by flavour, then everything else by flavour; -1 when the
// item is never handed out by rank (no flavour).
int next_rank(const queue_item* it)
{
    if (it->kind == 's') return 0;
    if (it->kind == 'r') return 1;
    int r = flavour_rank(it->flavour);
    if (r >= 12) return -1;
    return it->kind == 'm' ? 2 + r : 14 + r;
}

} // namespace

int flavour_rank(char flavour)
{
    if (!flavour) return 13;
    const char* p = strchr(FTN_FLAVOURS, flavour);
    return p ? (int)(p - FTN_FLAVOURS) : 12;
}

char flavour_better(char a, char b)
{
    return flavour_rank(b) < flavour_rank(a) ? b : a;
}

queue_item* queue_add_file(queue_item* q, const char* path, const ftn_addr* address,
                           char flavour, char action, char kind, config* cfg)
{
    if (q == MARK_NODES) {
        if (address && cfg->share.empty()) {
            mark_node(address, flavour, kind, cfg);
        } else if (address) {
            std::vector<ftn_addr> seen;
            mark_sharing_nodes(address, flavour, kind, cfg, seen);
        }
        return MARK_NODES;
    }
    // Nodes sharing the address get nothing of their own in a session
    // queue: the file is sent once, under the address it was found for.
    queue_item* it = make_item(path, address, flavour, action, kind);
    if (!it) return q;
    it->next = q;
    if (q) q->prev = it;
    return it;
}

// Links it (unlinked) after the last item of q; returns the head.
static queue_item* link_at_tail(queue_item* q, queue_item* it)
{
    if (!q) return it;
    queue_item* tail = q;
    while (tail->next) tail = tail->next;
    tail->next = it;
    it->prev = tail;
    return q;
}

queue_item* queue_append(queue_item* q, const char* path, const ftn_addr* address,
                         char flavour, char action, char kind, config* cfg)
{
    if (q == MARK_NODES) return queue_add_file(q, path, address, flavour, action, kind, cfg);
    queue_item* it = make_item(path, address, flavour, action, kind);
    if (!it) return q;
    return link_at_tail(q, it);
}

queue_item* queue_append_item(queue_item* q, const queue_item* item)
{
    if (q == MARK_NODES) return q;
    queue_item* it = new queue_item(*item);
    it->next = nullptr;
    it->prev = nullptr;
    return link_at_tail(q, it);
}

queue_item* queue_next(queue_item* q, const ftn_addr* addrs, int count)
{
    if (q == MARK_NODES) return nullptr;
    if (perl_managed) {
        for (queue_item* it = q; it; it = it->next)
            if (!it->sent) {
                it->sent = 1;
                return it;
            }
        return nullptr;
    }
    for (int i = 0; i < count; i++) {
        queue_item* best = nullptr;
        int best_rank = 0;
        for (queue_item* it = q; it; it = it->next) {
            if (it->sent || !matches(it, &addrs[i])) continue;
            int r = next_rank(it);
            if (r < 0 || (best && r >= best_rank)) continue;
            best = it;
            best_rank = r;
        }
        if (best) {
            best->sent = 1;
            return best;
        }
    }
    return nullptr;
}

void queue_sizes(queue_item* q, int64_t* netmail, int64_t* files)
{
    *netmail = 0;
    *files = 0;
    if (q == MARK_NODES) return;
    for (queue_item* it = q; it; it = it->next) {
        os_stat_info st;
        if (it->kind == 'l') {
            std::FILE* f = std::fopen(it->path, "r");
            if (!f) continue;
            it->size = 0;
            it->time = 0;
            char line[262];
            while (std::fgets(line, sizeof line, f)) {
                if (line[0] == '~' || line[0] == '$') continue;
                line[strcspn(line, "\r\n")] = 0;
                const char* p = line;
                if (*p == '#' || *p == '^') p++;
                if (!os_stat(p, &st)) continue;
                *files += st.size;
                it->size += st.size;
                if (st.mtime > it->time) it->time = st.mtime;
            }
            std::fclose(f);
        } else if (it->kind == 's') {
            *files += it->size;
        } else if (os_stat(it->path, &st)) {
            (it->kind == 'm' ? *netmail : *files) += st.size;
            it->size = st.size;
            it->time = st.mtime;
        }
    }
}

int queue_count_requests(const queue_item* q)
{
    if (q == MARK_NODES) return 0;
    int n = 0;
    for (; q; q = q->next)
        if (q->kind == 'r') n++;
    return n;
}

void queue_free(queue_item* q, config* cfg)
{
    if (q == MARK_NODES) {
        config* held = cfg ? nullptr : config_acquire();
        config* c = cfg ? cfg : held;
        if (c) {
            node_list_guard g;
            for (ftn_node* n : c->nodes) {
                n->mail_flavour = 0;
                n->files_flavour = 0;
                n->hold_until = 0;
                n->busy = 0;
            }
        }
        if (held) config_release(held);
        return;
    }
    while (q) {
        queue_item* next = q->next;
        delete q;
        q = next;
    }
}

void queue_set_perl_managed(bool on) { perl_managed = on; }

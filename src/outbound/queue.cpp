// The send queue: adding files, reading link
// status files into status items, choosing the next item to send, and
// totalling what the queue holds.
#include "outbound/queue.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/config.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/number.h"
#include "util/str.h"

namespace {

std::atomic<bool> perl_managed{false};

bool addr_empty(const ftn_addr& a)
{
    return !a.domain[0] && a.zone == -1 && a.net == -1 && a.node == -1 && a.point == -1;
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

constexpr int RANKS = 26; // next_rank's values

// An address as a key, equal exactly where matches() is: the empty
// address (which matches every address) has the key "".
std::string match_key(const ftn_addr& a)
{
    return addr_empty(a) ? std::string() : addr_key(a);
}

} // namespace

// Everything queue_next and the tail links need without walking the list.
// Items are numbered in list order (head additions count down, tail
// additions up); each rank bucket holds its items in that order, and an
// item leaves the front of its bucket when it is handed out.
struct queue_index {
    queue_item* tail = nullptr;
    int64_t first = 0, last = -1; // order numbers of the head and the tail
    queue_item* cursor = nullptr; // Perl-managed: no unsent item before it
    using bucket = std::deque<std::pair<int64_t, queue_item*>>;
    std::unordered_map<std::string, std::vector<bucket>> by_addr;

    std::vector<bucket>& buckets_of(const queue_item* it)
    {
        std::vector<bucket>& b = by_addr[match_key(it->address)];
        if (b.empty()) b.resize(RANKS);
        return b;
    }
    void add(queue_item* it, bool at_head)
    {
        int64_t order = at_head ? --first : ++last;
        if (!tail) {
            tail = it;
            first = last = order;
        }
        if (at_head || !cursor) cursor = it;
        int r = next_rank(it);
        if (r < 0 || it->sent) return;
        bucket& b = buckets_of(it)[r];
        if (at_head)
            b.emplace_front(order, it);
        else
            b.emplace_back(order, it);
    }
    // The first unsent item of the bucket, or null.
    static queue_item* front(bucket* b)
    {
        if (!b) return nullptr;
        while (!b->empty() && b->front().second->sent) b->pop_front();
        return b->empty() ? nullptr : b->front().second;
    }
};

namespace {

// The index of the queue whose head is q, made by walking it when q has
// none (a queue linked before the head kept one).
queue_index* index_of(queue_item* q)
{
    if (q->index) return q->index;
    queue_index* x = new queue_index;
    for (queue_item* it = q; it; it = it->next) x->add(it, false);
    q->index = x;
    return x;
}

// Makes it the head of q (which may be null) and returns it.
queue_item* link_at_head(queue_item* q, queue_item* it)
{
    it->next = q;
    it->prev = nullptr;
    queue_index* x = q ? index_of(q) : new queue_index;
    if (q) {
        q->prev = it;
        q->index = nullptr;
    }
    it->index = x;
    x->add(it, true);
    return it;
}

// Links it (unlinked) after the last item of q; returns the head.
queue_item* link_at_tail(queue_item* q, queue_item* it)
{
    it->next = nullptr;
    it->index = nullptr;
    if (!q) return link_at_head(nullptr, it);
    queue_index* x = index_of(q);
    x->tail->next = it;
    it->prev = x->tail;
    x->tail = it;
    x->add(it, false);
    return q;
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
                           char flavour, char action, char kind, config*)
{
    // Nodes sharing the address get nothing of their own in a session
    // queue: the file is sent once, under the address it was found for.
    queue_item* it = make_item(path, address, flavour, action, kind);
    if (!it) return q;
    return link_at_head(q, it);
}

queue_item* queue_append(queue_item* q, const char* path, const ftn_addr* address,
                         char flavour, char action, char kind, config*)
{
    queue_item* it = make_item(path, address, flavour, action, kind);
    if (!it) return q;
    return link_at_tail(q, it);
}

queue_item* queue_append_item(queue_item* q, const queue_item* item)
{
    queue_item* it = new queue_item(*item);
    it->next = nullptr;
    it->prev = nullptr;
    it->index = nullptr;
    return link_at_tail(q, it);
}

queue_item* queue_next(queue_item* q, const ftn_addr* addrs, int count)
{
    if (!q) return nullptr;
    queue_index* x = index_of(q);
    if (perl_managed) {
        while (x->cursor && x->cursor->sent) x->cursor = x->cursor->next;
        queue_item* it = x->cursor;
        if (it) it->sent = 1;
        return it;
    }
    // Items without an address match every address: for each address the
    // most urgent rank of its own and of those, the earlier in the list on
    // a tie.
    auto any = x->by_addr.find(std::string());
    for (int i = 0; i < count; i++) {
        auto own = x->by_addr.find(match_key(addrs[i]));
        if (own == x->by_addr.end() && any == x->by_addr.end()) continue;
        for (int r = 0; r < RANKS; r++) {
            queue_index::bucket* a = own != x->by_addr.end() ? &own->second[r] : nullptr;
            queue_index::bucket* e = any != x->by_addr.end() ? &any->second[r] : nullptr;
            if (a == e) e = nullptr;
            queue_item* pa = queue_index::front(a);
            queue_item* pe = queue_index::front(e);
            if (!pa && !pe) continue;
            bool take_own = pa && (!pe || a->front().first < e->front().first);
            queue_index::bucket* b = take_own ? a : e;
            queue_item* best = b->front().second;
            b->pop_front();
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
    int n = 0;
    for (; q; q = q->next)
        if (q->kind == 'r') n++;
    return n;
}

void queue_free(queue_item* q)
{
    if (q) delete q->index;
    while (q) {
        queue_item* next = q->next;
        delete q;
        q = next;
    }
}

void queue_set_perl_managed(bool on) { perl_managed = on; }

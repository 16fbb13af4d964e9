// A session's send queue: a doubly linked list of what waits in the
// outbound for the remote, in the order the scan found it, and the choice
// of the next item to send; and what an outbound scan reports each file it
// finds to, of which the queue is one.
#pragma once
#include <cstdint>
#include "ftn/addr.h"
#include "util/path.h"

struct config;
struct queue_index;

struct queue_item {
    queue_item* next;
    queue_item* prev;
    ftn_addr address;        // the empty address for an item made without one
    char flavour;            // a letter of FTN_FLAVOURS, or 0
    char action;             // 'd' delete once sent, 't' truncate once sent,
                             // 's' delete at a successful end, 'a' delete at
                             // the end whatever happens, 0 nothing
    char kind;               // 'm' packet, 'l' flow file, 'r' request,
                             // 's' status file, 0 a plain file
    char path[PATH_BUF]; // for a status item the announced name
    int64_t size;            // filled by queue_sizes (a status item: announced)
    int64_t time;            // modification time, likewise
    int sent;                // 1 once queue_next handed it out
    queue_index* index;      // the head item's alone: the queue's tail and
                             // its items by address and rank, so that
                             // appending and queue_next take constant time.
                             // Null elsewhere (made again when missing).
};

// Position of a flavour in "IiCcDdOoFfHh" (0 most urgent); a letter not in
// it ranks after all of them, and 0 (no flavour) after every letter.
int flavour_rank(char flavour);
// The more urgent of two flavours (a wins a tie).
char flavour_better(char a, char b);

// Adds one file at the head of q and returns the new head; returns q
// unchanged when the file is skipped (an unreadable status file). address
// may be null.
queue_item* queue_add_file(queue_item* q, const char* path, const ftn_addr* address,
                           char flavour, char action, char kind, config* cfg);

// Makes one item as queue_add_file does and links it at the tail; returns
// the head. For the answers of request processors.
queue_item* queue_append(queue_item* q, const char* path, const ftn_addr* address,
                         char flavour, char action, char kind, config* cfg);

// Links a copy of item (its links aside) at the tail; returns the head.
// For a queue the Perl hooks hand back.
queue_item* queue_append_item(queue_item* q, const queue_item* item);
// The next item to send for the session's addresses, now marked sent, or
// null when nothing is left.
queue_item* queue_next(queue_item* q, const ftn_addr* addrs, int count);

// Fills every item's size and time and the two byte totals.
void queue_sizes(queue_item* q, int64_t* netmail, int64_t* files);

// Items of kind 'r' (file requests).
int queue_count_requests(const queue_item* q);

// Frees every item.
void queue_free(queue_item* q);

// The Perl hooks manage the queue ($manage_queue): queue_next then hands
// out the items in queue order. Set by the Perl engine once at its start.
void queue_set_perl_managed(bool on);

// What an outbound scan reports each file it finds to: whoever asked for
// the scan (a session's queue, or the marks of the node list).
class scan_consumer {
public:
    virtual ~scan_consumer() = default;
    // One file for address (may be null) with its flavour, action and kind,
    // as queue_add_file takes them.
    virtual void file(const char* path, const ftn_addr* address, char flavour, char action,
                      char kind, config* cfg) = 0;
    // A file of an address outside the node list comes to nothing here, so
    // the scan need not look such an address up for this consumer.
    virtual bool drops_unknown() const { return false; }
};

// Builds a send queue: each file goes to the head, as queue_add_file puts
// it; head is the queue so far.
class queue_builder final : public scan_consumer {
public:
    queue_item* head;
    explicit queue_builder(queue_item* q = nullptr) : head(q) {}
    void file(const char* path, const ftn_addr* address, char flavour, char action, char kind,
              config* cfg) override
    {
        head = queue_add_file(head, path, address, flavour, action, kind, cfg);
    }
};

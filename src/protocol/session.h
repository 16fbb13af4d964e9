// The record of one norvp session and of one file in transfer, shared by the
// framing, handshake, file transfer and session driver code; plus the
// message types and the session outcome and failure constants.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>
#include "ftn/addr.h"
#include "ftn/node.h"
#include "platform/net.h"
#include "protocol/cram.h"
#include "util/path.h"

struct ftn_node;
struct queue_item;      // one entry of a send queue (outbound scan)
struct receipt_action;  // one delayed flag or exec action (receipt actions)

// Message types; the wire carries them as the first byte of a command body.
enum {
    M_NUL = 0,
    M_ADR = 1,
    M_PWD = 2,
    M_FILE = 3,
    M_OK = 4,
    M_EOB = 5,
    M_GOT = 6,
    M_ERR = 7,
    M_BSY = 8,
    M_GET = 9,
    M_SKIP = 10,
    M_MAX = M_SKIP,
};

// Names for the log, indexed by message type.
extern const char* const msg_names[M_MAX + 1];

// Session outcome values as hooks and try counting see them.
enum {
    NONSECURE = 1,
    SECURE = 2,
    SECURITY_PLAIN = 256,   // security_note: nothing special
    WE_NONSECURE = 257,
    REMOTE_NONSECURE = 258,
};

// Failure classes charged to a called node's try counter.
enum {
    BAD_CALL = 1,
    BAD_MERR = 2,
    BAD_MBSY = 3,
    BAD_IO = 4,
    BAD_TIMEOUT = 5,
    BAD_AKA = 6,
    BAD_AUTH = 7,
};

enum {
    BLK_HDR_SIZE = 2,
    MAX_BLKSIZE = 32767,      // largest body a block header can carry
    SESSION_BUF_SIZE = 32770, // one whole block per direction, with room
    OUT_DATA_SIZE = 65538,    // data blocks sent at once: two of the largest
    READ_AHEAD_SIZE = 65536,  // bytes taken from the socket in one recv
    READ_AHEAD_START = 4096,  // the read-ahead until reads fill it
    SEND_READ_BUF_SIZE = 65536, // a file being sent is read in pieces this large
};

// One file in transfer. A plain record: copied by value, and all zero
// means empty, so `x = file_info{}` clears a slot.
struct file_info {
    char local_path[PATH_BUF];
    char flow_path[PATH_BUF];   // empty when the file came from no flow file
    char wire_name[256];   // escaped name on the wire
    char after_send;       // 'd', 't', 's' or 0
    char kind;             // 'm', 'l', 'r', 's' or 0
    int64_t size;
    int64_t started;
    int64_t mtime;         // seconds since 1970, UTC
    FILE* stream;          // the open file, or null
    ftn_addr dest;
};

// One queued command: its type, the length of the encoded message (header
// plus body) and the encoded bytes. The bytes are released as soon as they
// have been copied into the output buffer.
struct cmd_entry {
    int type;
    int len;
    std::vector<unsigned char> bytes; // header, type byte, argument, a zero
};

// A file to delete when the session ends: kind 's' for request files sent
// in this session (kept when the session fails), 0 otherwise.
struct kill_entry {
    char path[PATH_BUF];
    char kind;
};

// A file received in this batch, for the end-of-batch request processing.
struct received_entry {
    char path[PATH_BUF];
};

// An address the remote presented and the handshake kept, in the remote's
// order. state: 'l' locked, 'b' busy or not available, 'p' (answering
// side) its node has a password, so its flag waits until that is proven.
struct kept_addr {
    ftn_addr addr;
    char state;
};

// Everything about one session; owned by the session's thread. The default
// member values are the zero state; session_open sets the real start values.
struct session_state {
    os_socket sock = OS_BAD_SOCKET;
    ftn_node* called_node = nullptr;   // set on the calling side only
    char session_pwd[FTN_PWD_MAX + 1] = {};

    std::vector<unsigned char> out_buf;
    unsigned char* out_next = nullptr; // first byte not yet sent, or null
    int out_pending = 0;
    std::vector<unsigned char> in_buf;
    // Bytes received but not yet taken into a block. They stay as they came
    // off the wire and are decrypted only when taken, so a change of the
    // receive keys still falls exactly on a block boundary.
    std::vector<unsigned char> in_ahead;
    int ahead_start = 0, ahead_end = 0;
    int in_block_size = 0;             // -1 while the header is being read
    int in_have = 0;
    int in_is_cmd = 0;

    std::vector<cmd_entry> cmd_queue;
    int cmd_queue_len = 0;

    file_info recv_file = {};
    // Data of recv_file received but not yet written: it goes to the file
    // in one write per input read, and always before a command is handled
    // or the file is closed. recv_pos counts it in: the file's length once
    // written, valid while recv_file is open for data.
    std::vector<unsigned char> recv_pending;
    int64_t recv_pos = 0;
    file_info send_file = {};
    // The read buffer of send_file's stream; it outlives every such stream.
    std::vector<char> send_read_buf;
    file_info flow_file = {};
    std::vector<file_info> awaiting_got; // an empty wire_name is a hole
    int awaiting_got_len = 0;
    queue_item* outq = nullptr;

    std::vector<ftn_addr> remote_addrs; // the first n_locked_addrs are locked
    int n_locked_addrs = 0;
    int n_remote_addrs = 0;
    std::vector<kept_addr> kept_addrs;  // empty until an M_ADR was accepted
    std::vector<ftn_addr> presented_addrs;
    int n_presented_addrs = 0;
    int presented_set = 0;  // the on_handshake hook chose the list (it may be empty)

    int best_flavour = 0;
    int refuse_rest = 0;
    int remote_skipped = 0;
    int known_remote = 0;
    const char* inbound_dir = nullptr; // into the session's configuration
    const char* peer_host = nullptr;   // the caller's text or peer_host_buf
    char peer_host_buf[256] = {};
    uint32_t local_ip = 0;             // IPv4, host order
    int net_error = 0;
    int batch_cmd_count = 0;
    int remote_ver_minor = 0;
    int remote_ver_major = 0;

    std::vector<kill_entry> kill_list;
    int kill_list_len = 0;
    std::vector<received_entry> received_list;
    int received_list_len = 0;

    int sent_count = 0;
    int recv_count = 0;
    uint64_t sent_bytes = 0;
    uint64_t recv_bytes = 0;
    int64_t session_start = 0;

    char remote_sysname[121] = {};
    char remote_sysop[121] = {};
    char remote_location[121] = {};

    int eob_sent = 0;
    int eob_received = 0;
    int gets_pending = 0;
    int offset_asked = 0;
    int security = 0;       // 0 undetermined, NONSECURE or SECURE
    int security_note = 0;  // SECURITY_PLAIN, WE_NONSECURE, REMOTE_NONSECURE
    int nr_mode = 0;        // 1 we want NR; 2 announce with offset -1; 4 remote does
    int nd_mode = 0;        // 1 we send in ND; 2 remote sends in ND; 4 remote has NDA
    int md_used = 0;
    ::challenge challenge = {};  // length byte and bytes
    int challenge_set = 0;       // challenge holds a value (its length may be 0)
    int got_wait = 0;
    int send_empty_block = 0;
    file_info pending_rename = {};
    ftn_addr ND_addr = {};       // zone -1: none
    int crypt_mode = 0;          // 1 allowed; 2 remote asked; 3 both; 4 active
    uint32_t tx_keys[3] = {};
    uint32_t rx_keys[3] = {};
    receipt_action* receipt_actions = nullptr;
    int perl_setup_level = 0;
    int adr_deferred = 0;
    int freq_claims = 0;
};

// The calling side is the one that called a node.
inline bool is_calling_side(const session_state* s) { return s->called_node != nullptr; }

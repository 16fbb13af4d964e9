// The record of one norvp session, made of its parts: the framing (buffers,
// read-ahead, cipher and command queue), the handshake (its stage, the
// options settled with the remote and the addresses kept), one outgoing
// and one incoming transfer; plus one file in transfer, the message types
// and the session outcome and failure constants.
#pragma once
#include "log/progress.h"
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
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

// The longest name we give a file on the wire, as long as a remote can be
// sure to store: a longer one is shortened to fit. A name the remote
// announces is held whole, as long as a block carries it.
constexpr size_t WIRE_NAME_MAX = 255;
// The longest announced name held: room is left for the three numbers of
// the longest answer that names it (M_GET), so every answer fits a block.
// A longer one is refused.
constexpr size_t WIRE_NAME_HELD_MAX = MAX_BLKSIZE - 1 - 64;

// One file in transfer. A plain record: copied by value, and the empty
// record is the empty slot, so `x = file_info{}` clears one.
struct file_info {
    std::string local_path;
    std::string flow_path;    // empty when the file came from no flow file
    int64_t flow_line = -1;   // where its line starts in flow_path, -1 unknown
    std::string wire_name;    // escaped name on the wire, empty for none
    char after_send = 0;      // 'd', 't', 's' or 0
    char kind = 0;            // 'm', 'l', 'r', 's' or 0
    int64_t size = 0;
    int64_t started = 0;
    int64_t mtime = 0;        // seconds since 1970, UTC
    // When the data of this transfer began (monotonic milliseconds) and
    // from which offset: the rate of the "rcvd:"/"sent:" lines and the
    // console progress come from it.
    log_progress progress = {};
    FILE* stream = nullptr;   // the open file, or null
    ftn_addr dest = {};
    std::string partial_path; // a received file's partial, as opening it found it
};

// What one step of the framing came to.
enum class io_result {
    done,         // progress, or nothing to do
    would_block,  // the socket takes nothing now
    failed,       // the session must end
};

// One queued command: its type, the length of the encoded message (header
// plus body) and the encoded bytes. The bytes are released as soon as they
// have been copied into the output buffer.
struct cmd_entry {
    int type;
    int len;
    std::vector<unsigned char> bytes; // header, type byte, argument, a zero
};

// The blocks on the wire: what waits to be sent, what is being read, the
// commands queued, and the cipher once it is on.
struct framing {
    std::vector<unsigned char> out_buf;
    unsigned char* out_next = nullptr; // first byte not yet sent, or null
    int out_pending = 0;
    std::vector<unsigned char> in_buf;
    // Bytes received but not yet taken into a block. They stay as they came
    // off the wire and are decrypted only when taken, so a change of the
    // receive keys still falls exactly on a block boundary.
    std::vector<unsigned char> in_ahead;
    int ahead_start = 0, ahead_end = 0;
    int in_block_size = -1;            // -1 while the header is being read
    int in_have = 0;
    bool in_is_cmd = false;

    std::vector<cmd_entry> cmd_queue;

    // Once on, every command queued and every block sent or read passes
    // the cipher with the keys of its direction.
    bool cipher_on = false;
    uint32_t tx_keys[3] = {};
    uint32_t rx_keys[3] = {};

    bool net_error = false;            // the connection failed or timed out

    bool output_pending() const { return out_next && out_pending > 0; }
};

// How far the handshake has come.
enum class handshake_stage {
    greeting,   // the remote's addresses are not yet accepted
    addresses,  // answering side: they are, the script and our M_ADR answer them next
    password,   // the password decides next (M_PWD or M_OK)
    settled,    // the password is decided: security and options are final
};

// The cipher as the handshake negotiates it; it moves from off or offered
// through agreed to active and never back.
enum class crypt_state {
    off,      // neither side wants it
    offered,  // we allow it
    asked,    // the remote asked for it, we do not allow it
    agreed,   // both want it
    active,   // the traffic is encrypted
};

// The options of a session. "we" is this side; "nr" is announcing files
// with offset -1 (the receiver names the offset), "nd" waiting for M_GOT
// after each file.
struct session_options {
    bool we_want_nr = false;  // our node setting asks for NR
    bool we_nr = false;       // we announce our files with offset -1
    bool remote_nr = false;   // the remote announces its files with offset -1
    bool we_nd = false;       // we send in ND mode
    bool remote_nd = false;   // the remote sends in ND mode
    bool remote_nda = false;  // the remote supports asymmetric ND
    // The password check uses, or must use, CRAM-MD5.
    bool md5 = false;
    crypt_state crypt = crypt_state::off;
};

// The options as the script's %opt shows them: one word of bits each.
inline int nr_word(const session_options& o)
{
    return (o.we_want_nr ? 1 : 0) | (o.we_nr ? 2 : 0) | (o.remote_nr ? 4 : 0);
}
inline int nd_word(const session_options& o)
{
    return (o.we_nd ? 1 : 0) | (o.remote_nd ? 2 : 0) | (o.remote_nda ? 4 : 0);
}

// An address the remote presented and the handshake kept, in the remote's
// order. state: 'l' locked, 'b' busy or not available, 'p' (answering
// side) its node has a password, so its flag waits until that is proven.
struct kept_addr {
    ftn_addr addr;
    char state;
};

// The handshake: its stage, what the remote told about itself, the
// addresses kept, the password and the options.
struct handshake_state {
    handshake_stage stage = handshake_stage::greeting;
    session_options opt;
    char session_pwd[FTN_PWD_MAX + 1] = {};
    ::challenge challenge = {};  // length byte and bytes
    bool challenge_set = false;  // challenge holds a value (its length may be 0)
    // Our M_ADR waits until the remote's addresses are known.
    bool adr_deferred = false;

    std::vector<kept_addr> kept_addrs;  // empty until an M_ADR was accepted
    std::vector<ftn_addr> remote_addrs; // the first n_locked_addrs are locked
    int n_locked_addrs = 0;
    std::vector<ftn_addr> presented_addrs;
    bool presented_set = false;  // the on_handshake hook chose the list (it may be empty)

    int security = 0;       // 0 undetermined, NONSECURE or SECURE
    int security_note = SECURITY_PLAIN;  // or WE_NONSECURE, REMOTE_NONSECURE
    bool known_remote = false;
    int remote_ver_major = 1;
    int remote_ver_minor = 0;
    char remote_sysname[121] = {};
    char remote_sysop[121] = {};
    char remote_location[121] = {};
    int freq_claims = 0;    // file requests the remote says it has for us
    // Remote texts logged before the password was settled, those left out
    // beyond REMOTE_TEXTS_BEFORE_PWD, and whether the message being handled
    // is shown.
    int texts_logged = 0;
    int texts_left_out = 0;
    bool text_shown = true;

    bool settled() const { return stage == handshake_stage::settled; }
};

// A part that owns what it holds (streams, the queue, actions): it frees
// them when it goes, so it is never copied.
struct not_copied {
    not_copied() = default;
    not_copied(const not_copied&) = delete;
    not_copied& operator=(const not_copied&) = delete;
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

// What we send: the file going out, the flow file being worked through,
// the files waiting for the remote's M_GOT and the send queue.
struct outgoing_transfer : not_copied {
    file_info send_file = {};
    // The read buffer of send_file's stream; it outlives every such stream.
    std::vector<char> send_read_buf;
    file_info flow_file = {};
    // Files of flow_file confirmed so far: a later line naming one again
    // is marked done without sending it twice.
    std::unordered_set<std::string> flow_done;
    std::vector<file_info> awaiting_got; // an empty wire_name is a hole
    // The live slots of awaiting_got by file (awaiting_key), oldest first,
    // and the holes filled before the array grows: an answer finds its
    // file at once, and the array is never longer than the most files that
    // awaited an answer at a time (at most AWAITING_MAX).
    std::unordered_map<std::string, std::deque<int>> awaiting_by_file;
    std::vector<int> awaiting_holes;
    int awaiting_live = 0;
    queue_item* outq = nullptr;

    int best_flavour = 'h';
    bool offset_asked = false;     // our M_FILE asked the remote for the offset
    bool got_wait = false;         // ND: nothing more goes before the M_GOT
    bool send_empty_block = false; // an empty data block completes the file
    bool remote_skipped = false;
    ftn_addr ND_addr = {{}, -1, 0, 0, 0}; // zone -1: none

    int sent_count = 0;
    uint64_t sent_bytes = 0;

    ~outgoing_transfer();
};

// What we receive: the file coming in, its data not yet written, the file
// waiting to be stored (remote's ND mode) and the files of this batch.
struct incoming_transfer : not_copied {
    file_info recv_file = {};
    // Data of recv_file received but not yet written: it goes to the file
    // in one write per input read, and always before a command is handled
    // or the file is closed. recv_pos counts it in: the file's length once
    // written, valid while recv_file is open for data.
    std::vector<unsigned char> recv_pending;
    int64_t recv_pos = 0;
    file_info pending_rename = {};
    std::vector<received_entry> received_list;
    const char* inbound_dir = nullptr; // into the session's configuration
    bool refuse_rest = false;  // no room or no partial: every later file is skipped
    int gets_pending = 0;      // our M_GETs not yet answered

    int recv_count = 0;
    uint64_t recv_bytes = 0;

    ~incoming_transfer();
};

// One session; owned by the session's thread. The member values are the
// zero state; session_open sets the start values. What the parts still
// hold when the record goes is freed with it.
struct session_state : not_copied {
    os_socket sock = OS_BAD_SOCKET;
    ftn_node* called_node = nullptr;   // set on the calling side only
    const char* peer_host = nullptr;   // the caller's text or peer_host_buf
    char peer_host_buf[256] = {};
    char peer_dotted[64] = {};         // the caller's address as text
    // While set, the session counts among its caller's connections still
    // in their handshake (pending_enter).
    std::string pending_peer;
    os_addr local_addr;                // our end of the connection, either family
    int64_t session_start = 0;

    framing frame;
    handshake_state hs;
    outgoing_transfer out;
    incoming_transfer in;

    // The batch: both end-of-batch marks and the commands of both ways.
    bool eob_sent = false;
    bool eob_received = false;
    int batch_cmd_count = 0;

    std::vector<kill_entry> kill_list;
    receipt_action* receipt_actions = nullptr;
    int perl_setup_level = 0;

    ~session_state();
};

// Before the password is settled a remote is logged for this many of its
// messages; one line then tells how many were left out.
constexpr int REMOTE_TEXTS_BEFORE_PWD = 64;

// The calling side is the one that called a node.
inline bool is_calling_side(const session_state* s) { return s->called_node != nullptr; }

// The two pumps of a session and the command queue: commands are encoded
// (and encrypted, once encryption is on) when queued, coalesced into one
// send, and data blocks are read from the file only when nothing else waits.
// Input is taken from the socket in large reads but decrypted only as it is
// read into a block, header first and body after, so a change of the
// receive keys falls exactly on a block boundary.
#include "protocol/frame.h"
#include "platform/fs.h"

#include <algorithm>
#include <cstdarg>
#include <string>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "protocol/crypt.h"
#include "protocol/eob.h"
#include "protocol/handshake.h"
#include "protocol/recv.h"
#include "protocol/send.h"
#include "protocol/sessions.h"
#include "protocol/session_calls.h"
#include "util/str.h"

const char* const msg_names[M_MAX + 1] = {
    "NUL", "ADR", "PWD", "FILE", "OK", "EOB", "GOT", "ERR", "BSY", "GET", "SKIP",
};

static const char* msg_name(int type)
{
    return type >= 0 && type <= M_MAX ? msg_names[type] : "?";
}

// Handlers by message type, indexed by the type byte.
static const msg_handler msg_table[M_MAX + 1] = {
    handle_M_NUL,  // M_NUL
    handle_M_ADR,  // M_ADR
    handle_M_PWD,  // M_PWD
    handle_M_FILE, // M_FILE
    handle_M_OK,   // M_OK
    handle_M_EOB,  // M_EOB
    handle_M_GOT,  // M_GOT
    rerror,        // M_ERR
    handle_M_BSY,  // M_BSY
    handle_M_GET,  // M_GET
    handle_M_SKIP, // M_SKIP
};

msg_handler msg_handler_for(int type)
{
    return type >= 0 && type <= M_MAX ? msg_table[type] : nullptr;
}

void queue_command(session_state* s, int type, const char* text1, const char* text2)
{
    if (!text1) text1 = "";
    if (!text2) text2 = "";
    if (!call_perl_on_send(s, &type, &text1, &text2)) return;

    size_t len1 = std::strlen(text1), len2 = std::strlen(text2);
    size_t body = len1 + len2 + 1;
    cmd_entry e;
    e.type = type;
    e.len = (int)(body + BLK_HDR_SIZE);
    e.bytes.resize(body + 3);
    e.bytes[0] = (unsigned char)(((body >> 8) & 0xff) | 0x80);
    e.bytes[1] = (unsigned char)(body & 0xff);
    e.bytes[2] = (unsigned char)type;
    std::memcpy(e.bytes.data() + 3, text1, len1);
    std::memcpy(e.bytes.data() + 3 + len1, text2, len2);
    e.bytes[body + 2] = 0;
    // Encrypted now, not when sent: what was queued before the switch goes
    // out in clear, which is what the remote expects.
    if (s->frame.cipher_on) encrypt_bytes(e.bytes.data(), (size_t)e.len, s->frame.tx_keys);
    s->frame.cmd_queue.push_back(std::move(e));
    s->batch_cmd_count++;
    if (type == M_PWD)
        Log(5, "send message %s %s%s", msg_name(type), "", "");
    else
        Log(5, "send message %s %s%s", msg_name(type), str_printable(text1).c_str(),
            str_printable(text2).c_str());
}

bool note_remote_text(session_state* s)
{
    handshake_state& h = s->hs;
    if (h.settled()) {
        log_texts_left_out(s);
        h.text_shown = true;
    } else if (h.texts_logged < REMOTE_TEXTS_BEFORE_PWD) {
        h.texts_logged++;
        h.text_shown = true;
    } else {
        h.texts_left_out++;
        h.text_shown = false;
    }
    return h.text_shown;
}

void log_texts_left_out(session_state* s)
{
    if (s->hs.texts_left_out == 0) return;
    Log(2, "%d more messages of the remote before its password were not logged",
        s->hs.texts_left_out);
    s->hs.texts_left_out = 0;
}

void queue_commandf(session_state* s, int type, const char* format, ...)
{
    // As long as it comes: a command naming a file must name it whole.
    va_list ap, again;
    va_start(ap, format);
    va_copy(again, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string text(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    queue_command(s, type, text.c_str(), nullptr);
}

void close_sent_file(session_state* s)
{
    if (s->out.send_file.stream) std::fclose(s->out.send_file.stream);
    s->out.send_file.stream = nullptr;
    add_awaiting(s, s->out.send_file);
    s->out.send_file = file_info{};
    if (s->hs.opt.we_nd) {
        s->out.got_wait = true;
        Log(5, "Waiting for M_GOT");
    }
}

// A socket failure: the session ends; while the process exits it ends
// quietly and nobody is blamed.
static void socket_failed(session_state* s, const char* what, const char* text, config* cfg)
{
    s->frame.net_error = true;
    if (exiting.load()) return;
    Log(1, "%s: %s", what, text);
    if (is_calling_side(s)) call_try_failed(s, text, BAD_IO, cfg);
}

static io_result send_pending(session_state* s, config* cfg)
{
    framing& fr = s->frame;
    Log(7, "sending %li byte(s)", (long)fr.out_pending);
    int64_t rc = os_send(s->sock, fr.out_next, (size_t)fr.out_pending);
    Log(7, "send() done, rc=%i", (int)rc);
    if (rc == fr.out_pending) {
        fr.out_next = nullptr;
        fr.out_pending = 0;
        Log(7, "data sent");
        return io_result::done;
    }
    if (rc < 0) {
        int err = os_net_errno();
        if (os_net_would_block(err)) {
            Log(7, "data transfer would block");
            return io_result::would_block;
        }
        socket_failed(s, "send", error_text(err), cfg);
        return io_result::failed;
    }
    fr.out_next += rc;
    fr.out_pending -= (int)rc;
    Log(7, "partially sent, %li byte(s) left", (long)fr.out_pending);
    return io_result::done;
}

static io_result fill_commands(session_state* s)
{
    framing& fr = s->frame;
    int filled = 0;
    bool all = true;
    for (cmd_entry& e : fr.cmd_queue) {
        if (e.bytes.empty()) continue;
        if (e.len - BLK_HDR_SIZE > MAX_BLKSIZE) {
            Log(1, "size of msg we want to send is too big (%i)", e.len - BLK_HDR_SIZE);
            return io_result::failed;
        }
        // A message that alone is longer than the coalescing limit still
        // fits the buffer; it goes by itself rather than never.
        if (filled + e.len > MAX_BLKSIZE && filled > 0) {
            all = false;
            break;
        }
        Log(7, "put next msg to obuf, %li", (long)e.len);
        size_t need = (size_t)(filled + e.len);
        if (fr.out_buf.size() < need) fr.out_buf.resize(need);
        std::memcpy(fr.out_buf.data() + filled, e.bytes.data(), (size_t)e.len);
        filled += e.len;
        std::vector<unsigned char>().swap(e.bytes);
    }
    fr.out_next = filled ? fr.out_buf.data() : nullptr;
    fr.out_pending = filled;
    if (all) fr.cmd_queue.clear();
    return io_result::done;
}

// Appends the next data block of the file being sent at `used` bytes into
// out_buf: its length with the header, -1 when there is nothing to send,
// 0 on a read error (the session ends). *known_pos is the file's position
// when asked before (-1 when not): every ftell is a system call, and only
// these reads move the position while out_buf is being filled.
static int fill_block(session_state* s, config* cfg, int used, int64_t* known_pos)
{
    outgoing_transfer& out = s->out;
    file_info& f = out.send_file;
    if ((!f.stream || out.offset_asked || out.got_wait) && !out.send_empty_block) return -1;

    if (s->frame.out_buf.size() < OUT_DATA_SIZE) s->frame.out_buf.resize(OUT_DATA_SIZE);
    unsigned char* buf = s->frame.out_buf.data() + used;
    int64_t n = 0;
    int64_t pos = 0;
    if (f.stream) {
        pos = *known_pos >= 0 ? *known_pos : os_ftell(f.stream);
        n = cfg->oblksize;
        if (f.size - pos < n) n = f.size - pos;
        if (n < 0) n = 0;
        if (cfg->percents && f.size > 0) {
            std::printf("%-20.20s %3.0f%%\r", f.wire_name.c_str(),
                        (double)pos * 100.0 / (double)f.size);
            std::fflush(stdout);
        }
    } else {
        s->out.send_empty_block = false;
    }
    Log(7, "next block to send: %u byte(s)", (unsigned)n);
    buf[0] = (unsigned char)((n >> 8) & 0x7f);
    buf[1] = (unsigned char)(n & 0xff);
    if (n > 0) {
        Log(7, "freading %u byte(s)", (unsigned)n);
        size_t got = std::fread(buf + BLK_HDR_SIZE, 1, (size_t)n, f.stream);
        if ((int64_t)got < n) {
            Log(1, "error reading %s: expected %u, read %i", f.local_path.c_str(), (unsigned)n,
                (int)got);
            return 0;
        }
        pos += n;
        if (pos == n) rewrite_shared_dest(s, buf + BLK_HDR_SIZE, (int)n, cfg);
    }
    *known_pos = f.stream ? pos : -1;
    if (f.stream && ((n > 0 && pos == f.size) || n == 0)) {
        close_sent_file(s);
        *known_pos = -1;
    }
    int len = (int)n + BLK_HDR_SIZE;
    if (s->frame.cipher_on) encrypt_bytes(buf, (size_t)len, s->frame.tx_keys);
    return len;
}

// Data blocks of the file being sent, as many as fill the output buffer
// while no command waits, so that one send carries several of them.
static io_result fill_data(session_state* s, config* cfg)
{
    int used = 0;
    int64_t pos = -1;
    do {
        int len = fill_block(s, cfg, used, &pos);
        if (len == 0) return io_result::failed;
        if (len < 0) break;
        used += len;
    } while (s->frame.cmd_queue.empty() && used + BLK_HDR_SIZE + cfg->oblksize <= OUT_DATA_SIZE);
    if (used > 0) {
        s->frame.out_next = s->frame.out_buf.data();
        s->frame.out_pending = used;
    }
    return io_result::done;
}

io_result push_output(session_state* s, config* cfg)
{
    if (s->frame.output_pending()) return send_pending(s, cfg);
    if (!s->frame.cmd_queue.empty()) return fill_commands(s);
    return fill_data(s, cfg);
}

// A whole block is in in_buf; in_block_size is its length.
static int complete_block(session_state* s, config* cfg)
{
    framing& fr = s->frame;
    int n = fr.in_block_size;
    unsigned char* body = fr.in_buf.data();
    Log(7, "got block: %i (%s)", n, fr.in_is_cmd ? "msg" : "data");
    if (fr.in_is_cmd) {
        // A command may close, confirm or ask again for the file being
        // received: what came of it before the command is on disk first.
        if (!flush_received(s)) {
            fr.in_block_size = -1;
            fr.in_have = 0;
            return 0;
        }
        s->batch_cmd_count++;
        call_perl_on_recv(s, body, n);
        if (n == 0) {
            Log(1, "zero length command from remote (must be at least 1)");
        } else if (body[0] > M_MAX) {
            Log(1, "unknown msg type from remote: %u", (unsigned)body[0]);
        } else {
            int type = body[0];
            body[n] = 0;
            char* arg = (char*)body + 1;
            if (note_remote_text(s))
                Log(5, "rcvd msg %s %s", msg_name(type),
                    type == M_PWD ? "" : str_printable_cut(arg).c_str());
            msg_handler h = msg_table[type];
            if (h && !h(s, arg, n - 1, cfg)) {
                fr.in_have = 0;
                return 0;
            }
        }
    } else if (s->in.recv_file.stream) {
        if (!receive_block(s, body, n, cfg)) {
            fr.in_block_size = -1;
            fr.in_have = 0;
            return 0;
        }
    } else if (n > 0) {
        Log(7, "ignoring data block (%li byte(s))", (long)n);
    }
    fr.in_block_size = -1;
    fr.in_have = 0;
    return 1;
}

io_result pull_input(session_state* s, config* cfg)
{
    framing& fr = s->frame;
    int64_t rc = -2;   // no recv made
    bool ok = true;
    for (;;) {
        int wanted = fr.in_block_size == -1 ? BLK_HDR_SIZE : fr.in_block_size;
        if (wanted > 0) {
            // Room for the block and the terminating zero of a command.
            if (fr.in_buf.size() < (size_t)wanted + 1) fr.in_buf.resize((size_t)wanted + 1);
            if (!input_buffered(s)) {
                // One recv takes what the socket has; the bytes wait
                // undecrypted in the read-ahead until the blocks they belong
                // to are read.
                fr.ahead_start = fr.ahead_end = 0;
                rc = os_recv(s->sock, fr.in_ahead.data(), fr.in_ahead.size());
                if (rc < 0) {
                    int err = os_net_errno();
                    if (os_net_would_block(err)) break;
                    socket_failed(s, "recv", error_text(err), cfg);
                    ok = false;
                    break;
                }
                fr.ahead_end = (int)rc;
                // Reads that fill the read-ahead mean data flows: larger ones.
                if ((size_t)rc == fr.in_ahead.size() && fr.in_ahead.size() < READ_AHEAD_SIZE)
                    fr.in_ahead.resize(std::min(fr.in_ahead.size() * 4, (size_t)READ_AHEAD_SIZE));
            }
            int take = std::min(wanted - fr.in_have, fr.ahead_end - fr.ahead_start);
            unsigned char* at = fr.in_buf.data() + fr.in_have;
            const unsigned char* from = fr.in_ahead.data() + fr.ahead_start;
            if (fr.cipher_on)
                decrypt_copy(at, from, (size_t)take, fr.rx_keys);
            else
                std::memcpy(at, from, (size_t)take);
            fr.ahead_start += take;
            fr.in_have += take;
        }
        // After a header or a data block of the file being received the
        // next bytes already read are taken at once; after a command the
        // session loop has its turn first, as it had after every block.
        bool more = false;
        if (fr.in_have == wanted) {
            bool complete = true;
            if (fr.in_block_size == -1) {
                unsigned char* h = fr.in_buf.data();
                fr.in_is_cmd = (h[0] & 0x80) != 0;
                fr.in_block_size = ((h[0] & 0x7f) << 8) | h[1];
                Log(7, "recvd hdr: %i (%s)", fr.in_block_size, fr.in_is_cmd ? "msg" : "data");
                if (fr.in_block_size > 0) {
                    fr.in_have = 0;
                    complete = false;
                    more = true;
                }
            }
            if (complete) {
                bool data = !fr.in_is_cmd;
                if (!complete_block(s, cfg)) {
                    ok = false;
                    break;
                }
                more = data && s->in.recv_file.stream;
            }
        }
        if (rc == 0 || !more || !input_buffered(s)) break;
    }
    // One write for all the data of this read.
    if (!flush_received(s)) ok = false;
    if (ok && rc == 0) {
        socket_failed(s, "recv", "connection closed by foreign host", cfg);
        return io_result::failed;
    }
    return ok ? io_result::done : io_result::failed;
}

bool input_buffered(const session_state* s)
{
    return s->frame.ahead_end > s->frame.ahead_start;
}

// Transport of the scripted test peer: loopback sockets through the
// platform layer, block framing, deadlines, and deciphering that never
// runs ahead of the block being read (so the cipher can start exactly at a
// block boundary, as it does in a session).
#include "support/norvp_peer.h"

#include "platform/sys.h"
#include "support/blocks.h"

namespace norvp_test {

namespace {

// This bounds the body, what follows the two header bytes. A command's type byte counts as body,
// so its text may have 32766 bytes at most, while a data block may carry all 32767.
constexpr size_t MAX_BODY = 32767;

// A negative timeout counts as 0, so it never means waiting forever. Callers fix the deadline once
// and pass it through their loops, so many small arrivals cannot stretch the total wait.
uint64_t deadline_in(int timeout_ms)
{
    return os_monotonic_ms() + uint64_t(timeout_ms < 0 ? 0 : timeout_ms);
}

int ms_left(uint64_t deadline)
{
    uint64_t now = os_monotonic_ms();
    // The comparison comes first because the difference is unsigned and would wrap once the
    // deadline has passed.
    return now >= deadline ? 0 : int(deadline - now);
}

std::string command_frame(int type, const std::string& text)
{
    return norvp_blocks::encode_command(type, text);
}

} // namespace

const char* peer_status_name(peer_status s)
{
    switch (s) {
    case peer_status::ok: return "ok";
    case peer_status::closed: return "closed";
    case peer_status::timeout: return "timeout";
    case peer_status::error: return "error";
    case peer_status::unexpected: return "unexpected";
    }
    return "?";
}

peer::~peer()
{
    // close() handles the connection alone, so a listener that never accepted is closed here.
    // accept() resets listen_sock_, which keeps it from being closed twice.
    close();
    if (listen_sock_ != OS_BAD_SOCKET)
        os_closesocket(listen_sock_);
}

bool peer::listen()
{
    os_socket s = os_tcp_socket(OS_AF_INET);
    if (s == OS_BAD_SOCKET)
        return false;
    os_addr a;
    // Port 0 lets the system pick a free port, and os_getsockname reads back which one it was. The
    // members are set after every step has succeeded.
    if (!os_set_reuseaddr(s) || !os_bind(s, "127.0.0.1", 0) || !os_listen(s, 4) ||
        !os_getsockname(s, &a)) {
        os_closesocket(s);
        return false;
    }
    listen_sock_ = s;
    port_ = a.port;
    return true;
}

bool peer::accept(int timeout_ms)
{
    if (listen_sock_ == OS_BAD_SOCKET || sock_ != OS_BAD_SOCKET)
        return false;
    // A timeout leaves the listener open, so accept() can be called again. Past this point the
    // listener is closed even when os_accept fails, and another try needs listen() first.
    if (os_poll(listen_sock_, OS_POLL_READ, timeout_ms) <= 0)
        return false;
    os_socket s = os_accept(listen_sock_, nullptr);
    os_closesocket(listen_sock_);
    listen_sock_ = OS_BAD_SOCKET;
    if (s == OS_BAD_SOCKET)
        return false;
    // send_all() and fill() count on a call that would block returning at once. On a blocking
    // socket they would wait inside the call and miss their deadline.
    if (!os_set_nonblocking(s)) {
        os_closesocket(s);
        return false;
    }
    sock_ = s;
    return true;
}

bool peer::connect(uint16_t port, int timeout_ms, const char* from)
{
    if (sock_ != OS_BAD_SOCKET)
        return false;
    os_addr a;
    if (!os_addr_parse(connect_addr.c_str(), &a))
        return false;
    // Any port parsed from connect_addr is replaced. The parsed family then decides whether an
    // IPv4 or an IPv6 socket is made.
    a.port = port;
    os_socket s = os_tcp_socket(a.family);
    if (s == OS_BAD_SOCKET)
        return false;
    // os_connect is given whole seconds, rounded up so that a short timeout does not become 0: 1
    // ms gives 1, 1500 ms gives 2 and 10000 ms gives 10.
    if ((from && !os_bind(s, from, 0)) || !os_connect(s, &a, (timeout_ms + 999) / 1000) ||
        !os_set_nonblocking(s)) {
        os_closesocket(s);
        return false;
    }
    sock_ = s;
    return true;
}

// Takes its own copy of the bytes, since the cipher works in place. A false result can come after
// part of them has gone out.
bool peer::send_all(std::string bytes)
{
    if (sock_ == OS_BAD_SOCKET)
        return false;
    // The whole buffer is ciphered once, before the loop. A partial send resumes at done with
    // bytes already ciphered; running them through again would put the key state out of step with
    // the other side.
    if (encrypt_)
        encrypt_(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), tx_keys_);
    uint64_t deadline = deadline_in(send_timeout_ms);
    size_t done = 0;
    while (done < bytes.size()) {
        int64_t n = os_send(sock_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && !os_net_would_block(os_net_errno()))
            return false;
        int left = ms_left(deadline);
        // A poll that times out returns to the loop for one last send, after which left is 0.
        if (left == 0 || os_poll(sock_, OS_POLL_WRITE, left) < 0)
            return false;
    }
    return true;
}

bool peer::send_command(int type, const std::string& text)
{
    if (text.size() + 1 > MAX_BODY)
        return false;
    return send_all(command_frame(type, text));
}

bool peer::send_data(const std::string& bytes)
{
    if (bytes.size() > MAX_BODY)
        return false;
    return send_all(norvp_blocks::encode_block(false, bytes));
}

bool peer::send_raw(const std::string& bytes)
{
    return send_all(bytes);
}

// plain_ counts the bytes at the front of in_ that are already readable, so none is deciphered
// twice. It advances without a cipher too, which keeps bytes read in the clear from being
// deciphered later. The caller must have upto bytes in in_.
void peer::reveal(size_t upto)
{
    if (plain_ >= upto)
        return;
    if (decrypt_)
        decrypt_(reinterpret_cast<unsigned char*>(in_.data()) + plain_, upto - plain_, rx_keys_);
    plain_ = upto;
}

// ok means that some bytes were added to in_, not that a block is complete. The socket is read
// before the clock is checked, so waiting bytes are taken even when the deadline has passed.
peer_status peer::fill(uint64_t deadline)
{
    if (sock_ == OS_BAD_SOCKET)
        return peer_status::error;
    for (;;) {
        char buf[65536];
        int64_t n = os_recv(sock_, buf, sizeof buf);
        if (n > 0) {
            in_.append(buf, size_t(n));
            return peer_status::ok;
        }
        if (n == 0)
            return peer_status::closed;
        // A reset counts as closed, so a test waiting for the end of a session gets the same
        // answer whether the other side closed or aborted.
        if (!os_net_would_block(os_net_errno()))
            return os_net_errno() == OS_NET_ECONNRESET ? peer_status::closed : peer_status::error;
        int left = ms_left(deadline);
        if (left == 0)
            return peer_status::timeout;
        if (os_poll(sock_, OS_POLL_READ, left) < 0)
            return peer_status::error;
    }
}

// A block that is incomplete at the deadline stays in in_, and the next call goes on with it.
peer_status peer::read_block(peer_block& out, uint64_t deadline)
{
    for (;;) {
        if (in_.size() >= 2) {
            // The length can be read once the header is plain. With a body of 10 bytes this
            // deciphers bytes 0 and 1, and the later call bytes 2 to 11. If the body is late,
            // repeating this call does nothing.
            reveal(2);
            size_t len = norvp_blocks::header_length(uint8_t(in_[0]), uint8_t(in_[1]));
            if (in_.size() >= 2 + len) {
                // Only this block's bytes are deciphered; what follows may
                // be under a cipher that starts after this block.
                reveal(2 + len);
                out = peer_block{};
                out.is_cmd = norvp_blocks::header_is_command(uint8_t(in_[0]));
                // The body length includes the type byte: a length of 7 is the type at index 2 and
                // 6 bytes of text from index 3. A command of length 0 keeps type -1 and an empty
                // text.
                if (out.is_cmd && len > 0) {
                    out.type = uint8_t(in_[2]);
                    out.text = in_.substr(3, len - 1);
                } else if (!out.is_cmd) {
                    out.text = in_.substr(2, len);
                }
                in_.erase(0, 2 + len);
                // plain_ is an offset into in_ and must shrink with it. It is 0 again here, so a
                // cipher started now begins with the first byte of the next block.
                plain_ -= 2 + len;
                return peer_status::ok;
            }
        }
        peer_status st = fill(deadline);
        if (st != peer_status::ok)
            return st;
    }
}

peer_status peer::recv_block(peer_block& out, int timeout_ms)
{
    // A held block is returned whatever the timeout, even after the connection has gone.
    if (!held_.empty()) {
        out = held_.front();
        held_.pop_front();
        return peer_status::ok;
    }
    return read_block(out, deadline_in(timeout_ms));
}

peer_status peer::expect_command(int type, peer_block& out, int timeout_ms)
{
    uint64_t deadline = deadline_in(timeout_ms);
    for (;;) {
        peer_status st = recv_block(out, ms_left(deadline));
        if (st != peer_status::ok)
            return st;
        // This test comes before the M_NUL one, so a caller expecting M_NUL gets the line in out
        // and it is not added to nul_lines.
        if (out.is_cmd && out.type == type)
            return peer_status::ok;
        if (out.is_cmd && out.type == M_NUL) {
            nul_lines.push_back(out.text);
            continue;
        }
        return peer_status::unexpected;
    }
}

peer_status peer::collect_greeting(int timeout_ms)
{
    peer_block b;
    // Lines sent after M_ADR, such as the OPT line of send_greeting(), are not read here. They
    // reach nul_lines through the next expect_command().
    peer_status st = expect_command(M_ADR, b, timeout_ms);
    if (st == peer_status::ok)
        remote_adr = b.text;
    return st;
}

// Never returns ok, since each block received just continues the loop. M_NUL lines read here go to
// seen and not to nul_lines.
peer_status peer::wait_closed(int timeout_ms, std::vector<peer_block>* seen)
{
    uint64_t deadline = deadline_in(timeout_ms);
    for (;;) {
        peer_block b;
        peer_status st = recv_block(b, ms_left(deadline));
        if (st != peer_status::ok)
            return st;
        if (seen)
            seen->push_back(b);
    }
}

// The result points into nul_lines and is good until that vector changes, which the next
// expect_command() may do.
const std::string* peer::find_nul(const std::string& prefix) const
{
    for (const std::string& line : nul_lines)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return &line;
    return nullptr;
}

bool peer::remote_option(const std::string& word) const
{
    for (const std::string& line : nul_lines) {
        if (line.compare(0, 4, "OPT ") != 0)
            continue;
        for (const std::string& w : words(line.substr(4)))
            if (w == word)
                return true;
    }
    return false;
}

std::vector<std::string> peer::words(const std::string& text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find_first_of(" \t\r\n", i);
        if (j == std::string::npos)
            j = text.size();
        // Runs of white space give no empty words: for "a  b" the second blank is found at i
        // itself, and nothing is added.
        if (j > i)
            out.push_back(text.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Greeting and file go out in one send each: many small sends would each
// wait for the other side's delayed acknowledgement.
bool peer::send_greeting(const std::string& addrs, const std::string& opt, const char* ver)
{
    const char* lines[] = {"SYS norvp test peer", "ZYZ Test Sysop", "LOC Loopback",
                           "NDL 115200,TCP", "TIME Tue, 22 Dec 2026 00:00:00 +0000"};
    std::string out;
    for (const char* l : lines)
        out += command_frame(M_NUL, l);
    if (ver)
        out += command_frame(M_NUL, ver);
    out += command_frame(M_ADR, addrs);
    if (!opt.empty())
        out += command_frame(M_NUL, "OPT " + opt);
    return send_all(out);
}

bool peer::send_file(const std::string& name, const std::string& content, int64_t mtime,
                     int64_t offset, size_t block_size)
{
    // An offset equal to the size is allowed and leads to the single empty block below.
    if (offset < 0 || size_t(offset) > content.size() || block_size == 0 || block_size > MAX_BODY)
        return false;
    std::string out = command_frame(M_FILE, name + " " + std::to_string(content.size()) + " " +
                                                std::to_string(mtime) + " " +
                                                std::to_string(offset));
    size_t pos = size_t(offset);
    if (pos == content.size())
        out += norvp_blocks::encode_block(false, "");
    // The last block is cut short by substr: 10000 bytes in blocks of 4096 go out as 4096, 4096
    // and 1808.
    for (; pos < content.size(); pos += block_size)
        out += norvp_blocks::encode_block(false, content.substr(pos, block_size));
    return send_all(out);
}

peer_status peer::recv_file_data(int64_t bytes, std::string& content, int timeout_ms)
{
    content.clear();
    if (bytes < 0)
        return peer_status::error;
    uint64_t deadline = deadline_in(timeout_ms);
    peer_status st;
    for (;;) {
        peer_block b;
        // This must be read_block(): recv_block() would hand back the command just put in held_,
        // and the loop would never reach the socket.
        st = read_block(b, deadline);
        if (st != peer_status::ok)
            break;
        if (b.is_cmd) {
            held_.push_back(b);
            continue;
        }
        content += b.text;
        // Checked after a block is added, so bytes of 0 still consumes the one empty block that
        // send_file() sends.
        if (content.size() >= size_t(bytes))
            break;
    }
    // The data must end on a block boundary: 10 bytes expected and blocks of 8 and 4 give
    // unexpected, with all 12 left in content.
    if (st == peer_status::ok && content.size() > size_t(bytes))
        return peer_status::unexpected;
    return st;
}

// Ends the sending direction alone; blocks can still be received.
void peer::shutdown_write()
{
    if (sock_ != OS_BAD_SOCKET)
        os_shutdown(sock_, OS_SHUT_WR);
}

// Buffered input is kept, so blocks held or already complete in in_ can still be received. A
// second call does nothing.
void peer::close()
{
    if (sock_ == OS_BAD_SOCKET)
        return;
    os_shutdown(sock_, OS_SHUT_WR);
    os_closesocket(sock_);
    sock_ = OS_BAD_SOCKET;
}

void peer::abort()
{
    if (sock_ == OS_BAD_SOCKET)
        return;
    // This has to come before os_closesocket, while the socket is still open.
    os_socket_abort(sock_);
    os_closesocket(sock_);
    sock_ = OS_BAD_SOCKET;
}

} // namespace norvp_test

// A scripted norvp peer for tests: plays either side of a session block by
// block over loopback, so a test can drive the real daemon (or another
// peer) through any sequence of commands, data, garbage and aborts.
// A test helper only: it checks nothing by itself and makes no decisions.
#pragma once
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/net.h"
#include "protocol/cram.h"
#include "protocol/crypt.h"

namespace norvp_test {

// Message types on the wire.
enum : int {
    M_NUL = 0, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, M_ERR, M_BSY, M_GET, M_SKIP
};

enum class peer_status {
    ok,          // a block (the expected one) arrived
    closed,      // the other side closed the connection
    timeout,     // nothing complete arrived before the deadline
    error,       // a socket error (reset, not connected)
    unexpected,  // a block other than the expected one arrived
};
const char* peer_status_name(peer_status s);

struct peer_block {
    bool is_cmd = false;
    int type = -1;     // command type byte; -1 for data and empty commands
    std::string text;  // a command's argument, or a data block's bytes
};

using peer_cipher_fn = void (*)(unsigned char* buf, size_t n, uint32_t* keys);

class peer {
public:
    peer() = default;
    ~peer();
    peer(const peer&) = delete;
    peer& operator=(const peer&) = delete;

    // Default time a send may wait for the other side to take the bytes.
    int send_timeout_ms = 10000;
    // The address connect() calls (IPv4 or IPv6).
    std::string connect_addr = "127.0.0.1";

    // Listens on 127.0.0.1 at an ephemeral port (port() tells which).
    bool listen();
    uint16_t port() const { return port_; }
    // Accepts one connection on the listening socket and stops listening.
    bool accept(int timeout_ms);
    // from: the local address to call from (another loopback address, as
    // a second caller), or null for the system's choice.
    bool connect(uint16_t port, int timeout_ms = 10000, const char* from = nullptr);
    bool connected() const { return sock_ != OS_BAD_SOCKET; }

    // One block each; the body may be empty. Once the cipher is on, every
    // byte sent is encrypted, send_raw's included (it writes unframed bytes).
    bool send_command(int type, const std::string& text);
    bool send_data(const std::string& bytes); // at most 32767 bytes
    bool send_raw(const std::string& bytes);

    // The next block (held ones first).
    peer_status recv_block(peer_block& out, int timeout_ms);
    // The next command of the type; M_NUL lines met on the way are added to
    // nul_lines (unless M_NUL itself is expected). Any other block ends the
    // wait with unexpected and is handed back in out.
    peer_status expect_command(int type, peer_block& out, int timeout_ms);
    // The remote's greeting: its M_NUL lines up to and including its M_ADR
    // (kept in remote_adr).
    peer_status collect_greeting(int timeout_ms);
    // Reads until the other side closes; closed when it did in time. Blocks
    // arriving meanwhile go to seen when given.
    peer_status wait_closed(int timeout_ms, std::vector<peer_block>* seen = nullptr);

    std::vector<std::string> nul_lines;
    std::string remote_adr;
    // The first M_NUL line beginning with prefix, or null.
    const std::string* find_nul(const std::string& prefix) const;
    // True when a word of one of the remote's "OPT" lines equals word.
    bool remote_option(const std::string& word) const;

    // SYS, ZYZ, LOC, NDL, TIME and (unless ver is null) VER lines, then
    // M_ADR with addrs, then "OPT " + opt when opt is not empty. The
    // answering side offers its challenge first (offer_challenge).
    bool send_greeting(const std::string& addrs, const std::string& opt = "",
                       const char* ver = "VER norvp_peer/1.0 norvp/1.1");
    // M_FILE "name size time offset" and the data from offset in blocks of
    // block_size; a file with nothing left to send gets one empty block.
    bool send_file(const std::string& name, const std::string& content, int64_t mtime,
                   int64_t offset = 0, size_t block_size = 4096);
    // Data blocks until bytes have arrived (one empty block when bytes is 0).
    // Commands arriving meanwhile are held for the next receive.
    peer_status recv_file_data(int64_t bytes, std::string& content, int timeout_ms);

    // The words of a command's argument, split at white space.
    static std::vector<std::string> words(const std::string& text);

    // CRAM-MD5 answer ("CRAM-MD5-" + digest) to the challenge of the
    // remote's "OPT" lines; false when it offered none.
    bool cram_answer(const std::string& password, std::string& out) const
    {
        for (const std::string& line : nul_lines) {
            if (line.compare(0, 4, "OPT ") != 0)
                continue;
            for (const std::string& w : words(line.substr(4))) {
                challenge ch;
                if (w.compare(0, 9, "CRAM-MD5-") != 0 || !parse_challenge(w.c_str(), ch))
                    continue;
                char digest[CRAM_DIGEST_LEN + 1];
                if (!cram_digest(password.c_str(), &ch, digest))
                    return false;
                out = digest;
                return true;
            }
        }
        return false;
    }

    // Answering side: makes a challenge and sends "OPT CRAM-MD5-<hex>".
    bool offer_challenge()
    {
        if (!make_challenge(challenge_, "", 0))
            return false;
        have_challenge_ = true;
        char hex[CHALLENGE_HEX_SIZE];
        challenge_hex(challenge_, hex);
        return send_command(M_NUL, std::string("OPT CRAM-MD5-") + hex);
    }

    // Answering side: whether text is the CRAM-MD5 answer to our challenge
    // for password (compared without regard to case, as receivers do).
    bool check_cram(const std::string& text, const std::string& password) const
    {
        char expected[CRAM_DIGEST_LEN + 1];
        if (!have_challenge_ || !cram_digest(password.c_str(), &challenge_, expected))
            return false;
        if (text.size() != strlen(expected))
            return false;
        for (size_t i = 0; i < text.size(); i++)
            if (lower(text[i]) != lower(expected[i]))
                return false;
        return true;
    }

    // Turns traffic encryption on at the current block boundary: every byte
    // sent from now on, and every byte after the last block received, is
    // ciphered. The calling side calls it after reading M_OK; the answering
    // side after sending its OPT answer and M_OK.
    void start_cipher(const std::string& password, bool calling_side)
    {
        setup_crypt_keys(tx_keys_, rx_keys_, password.c_str(), calling_side ? 1 : 0);
        encrypt_ = encrypt_bytes;
        decrypt_ = decrypt_bytes;
    }
    bool cipher_on() const { return encrypt_ != nullptr; }

    void shutdown_write();
    void close(); // orderly close
    void abort(); // drops the connection at once, unsent bytes and all

private:
    static char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
    bool send_all(std::string bytes);
    peer_status read_block(peer_block& out, uint64_t deadline);
    peer_status fill(uint64_t deadline);
    void reveal(size_t upto);

    os_socket listen_sock_ = OS_BAD_SOCKET;
    os_socket sock_ = OS_BAD_SOCKET;
    uint16_t port_ = 0;
    std::string in_;        // bytes received, not yet consumed
    size_t plain_ = 0;      // bytes of in_ already deciphered (when the cipher is on)
    std::deque<peer_block> held_;
    challenge challenge_{};
    bool have_challenge_ = false;
    uint32_t tx_keys_[3] = {};
    uint32_t rx_keys_[3] = {};
    peer_cipher_fn encrypt_ = nullptr;
    peer_cipher_fn decrypt_ = nullptr;
};

} // namespace norvp_test

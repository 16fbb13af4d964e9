// The scripted proxy: one serving thread, one connection at a time, every
// wait short and checked against the stop flag so that stop() never hangs.
#include "support/scripted_proxy.h"

#include "platform/sys.h"

namespace proxy_test {

namespace {

constexpr int SLICE_MS = 20;          // how often waits look at the stop flag
constexpr int STEP_LIMIT_MS = 60000;  // no single step waits longer

// Returns 1 once every byte is handed over and 0 at the first os_send that takes nothing or fails.
// A short send moves p on and the loop offers the rest; n of 0 gives 1 without touching the
// socket.
int send_all(os_socket s, const char* p, size_t n)
{
    while (n) {
        int64_t sent = os_send(s, p, n);
        if (sent <= 0) return 0;
        p += sent;
        n -= (size_t)sent;
    }
    return 1;
}

} // namespace

step read_n(size_t n) { return step{step::READ_N, "", n, 0, 0}; }
step read_head() { return step{step::READ_HEAD, "", 0, 0, 0}; }
step send(const std::string& bytes) { return step{step::SEND, bytes, 0, 0, 0}; }
step trickle(const std::string& bytes, int pause_ms) { return step{step::TRICKLE, bytes, 0, pause_ms, 0}; }
step hold() { return step{step::HOLD, "", 0, 0, 0}; }
step relay(uint16_t port) { return step{step::RELAY, "", 0, 0, port}; }

scripted_proxy::scripted_proxy(std::vector<step> script) : scripts_{std::move(script)} {}

scripted_proxy::scripted_proxy(std::vector<std::vector<step>> scripts) : scripts_(std::move(scripts))
{
    // serve() falls back to index size() - 1, which would wrap round on an empty list. The one
    // empty script put in here makes each connection be accepted and closed at once.
    if (scripts_.empty()) scripts_.emplace_back();
}

scripted_proxy::~scripted_proxy() { stop(); }

bool scripted_proxy::start()
{
    listener_ = os_tcp_socket(OS_AF_INET);
    if (listener_ == OS_BAD_SOCKET) return false;
    os_addr a;
    // Binding to port 0 lets the system pick a free port, which os_getsockname then reads back.
    // Both this and port_ are settled before the thread starts, so port_ is valid as soon as
    // start() returns true.
    if (!os_set_reuseaddr(listener_) || !os_bind(listener_, "127.0.0.1", 0) ||
        !os_listen(listener_, 8) || !os_getsockname(listener_, &a)) {
        os_closesocket(listener_);
        listener_ = OS_BAD_SOCKET;
        return false;
    }
    port_ = a.port;
    thread_ = std::thread([this] { serve(); });
    return true;
}

void scripted_proxy::stop()
{
    stopping_ = true;
    // The join comes before the close because serve() still polls listener_ until it sees the
    // flag. A second call finds nothing to join or close, so the destructor may follow an explicit
    // stop().
    if (thread_.joinable()) thread_.join();
    if (listener_ != OS_BAD_SOCKET) os_closesocket(listener_);
    listener_ = OS_BAD_SOCKET;
}

std::string scripted_proxy::received(int i) const
{
    std::lock_guard<std::mutex> g(mu_);
    // Returns a copy taken under the lock, so a test may call this while the serving thread is
    // still appending. An index not accepted yet gives an empty string.
    return i >= 0 && i < (int)received_.size() ? received_[i] : std::string();
}

void scripted_proxy::serve()
{
    while (!stopping_) {
        if (os_poll(listener_, OS_POLL_READ, SLICE_MS) <= 0) continue;
        os_socket c = os_accept(listener_, nullptr);
        if (c == OS_BAD_SOCKET) continue;
        {
            std::lock_guard<std::mutex> g(mu_);
            // The entry must exist before play() runs, since play() appends to received_[accepted_
            // - 1].
            received_.emplace_back();
        }
        size_t i = (size_t)accepted_++;
        std::string got;
        // Connections beyond the last script repeat it: with two scripts, connections 0, 1, 2 and
        // 3 play scripts 0, 1, 1 and 1.
        play(scripts_[i < scripts_.size() ? i : scripts_.size() - 1], c, &got);
        os_closesocket(c);
    }
}

// One byte from s into *b within the step's limit: 1, or 0 when the
// client went, the limit passed or the proxy is stopping.
static int get_byte(os_socket s, char* b, const std::atomic<bool>& stopping)
{
    // The deadline is set per call, so it starts afresh for each byte read.
    uint64_t deadline = os_monotonic_ms() + STEP_LIMIT_MS;
    while (!stopping && os_monotonic_ms() < deadline) {
        int r = os_poll(s, OS_POLL_READ, SLICE_MS);
        if (r < 0) return 0;
        if (r == 0) continue;
        // Taking a single byte leaves whatever follows in the socket for the next step, for
        // example data sent right behind a request head.
        return os_recv(s, b, 1) == 1;
    }
    return 0;
}

void scripted_proxy::play(const std::vector<step>& script, os_socket c, std::string* got)
{
    const size_t index = (size_t)accepted_ - 1;
    // got belongs to the serving thread alone and needs no lock; received_ is shared with
    // received().
    auto keep = [&](char b) {
        got->push_back(b);
        std::lock_guard<std::mutex> g(mu_);
        received_[index].push_back(b);
    };
    for (const step& st : script) {
        switch (st.kind) {
        case step::READ_N:
            for (size_t i = 0; i < st.n; i++) {
                char b;
                if (!get_byte(c, &b, stopping_)) return;
                keep(b);
            }
            break;
        case step::READ_HEAD: {
            // Only bytes read by this step count towards the blank line. If an earlier step ended
            // in "\r\n" and this one reads "\r\n", n is 2 and reading goes on.
            size_t start = got->size();
            for (;;) {
                char b;
                if (!get_byte(c, &b, stopping_)) return;
                keep(b);
                size_t n = got->size() - start;
                if (n >= 4 && got->compare(got->size() - 4, 4, "\r\n\r\n") == 0) break;
            }
            break;
        }
        case step::SEND:
            if (!send_all(c, st.bytes.data(), st.bytes.size())) return;
            break;
        case step::TRICKLE:
            // The pause precedes each byte, the first included, and is cut into slices so that
            // stop() is noticed: 50 ms is slept as 20, 20 and 10.
            for (char b : st.bytes) {
                // The pause is the behaviour under test, not synchronisation.
                for (int waited = 0; waited < st.pause_ms && !stopping_; waited += SLICE_MS)
                    os_sleep_ms(st.pause_ms - waited < SLICE_MS ? st.pause_ms - waited : SLICE_MS);
                if (stopping_ || !send_all(c, &b, 1)) return;
            }
            break;
        case step::HOLD:
            // Input is read and dropped without being recorded in received_. The loop ends only by
            // returning, so steps after a HOLD are not played.
            for (;;) {
                char b;
                if (stopping_) return;
                int r = os_poll(c, OS_POLL_READ, SLICE_MS);
                if (r < 0) return;
                if (r > 0 && os_recv(c, &b, 1) <= 0) return;
            }
        case step::RELAY: {
            os_socket up = os_tcp_socket(OS_AF_INET);
            os_addr to = os_addr_from_ipv4(0x7f000001, st.port);
            if (up == OS_BAD_SOCKET) return;
            if (!os_connect(up, &to, 5)) {
                os_closesocket(up);
                return;
            }
            char buf[16384];
            bool open = true;
            while (open && !stopping_) {
                open = false;
                int a = os_poll(c, OS_POLL_READ, 0);
                // Only this poll waits; the client's is immediate. Client bytes that arrive during
                // the wait are therefore picked up on the next pass, at most about one slice
                // later.
                int b = os_poll(up, OS_POLL_READ, SLICE_MS);
                if (a < 0 || b < 0) break;
                open = true;
                if (a > 0) {
                    int64_t n = os_recv(c, buf, sizeof buf);
                    // The end of either side ends the relay in both directions. Relayed bytes do
                    // not go through keep(), so received() does not show them.
                    if (n <= 0 || !send_all(up, buf, (size_t)n)) open = false;
                }
                if (open && b > 0) {
                    int64_t n = os_recv(up, buf, sizeof buf);
                    if (n <= 0 || !send_all(c, buf, (size_t)n)) open = false;
                }
            }
            os_closesocket(up);
            return;
        }
        }
    }
}

} // namespace proxy_test

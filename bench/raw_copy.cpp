// The yardstick for file throughput: one file copied over a loopback TCP
// connection into a file on the same disk, with plain reads, sends,
// receives and writes in blocks of a session's size.
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "platform/thread.h"

namespace {

// Times a copy in which the sending and receiving ends share one process. The main thread binds
// and listens first, then starts the receiving thread and connects to the port it was given, so
// the connection finds a listener. The thread writes what arrives until the stream ends, closes
// the file and posts an event. The main thread waits for that event before it reads the clock and
// the byte count, so the time covers the last write.
struct receiver {
    os_socket listener;
    const char* dst;
    int64_t bytes = 0;
    os_event* done;
};

void receive(void* arg)
{
    receiver* r = static_cast<receiver*>(arg);
    os_socket s = os_accept(r->listener, nullptr);
    os_file f = os_open(r->dst, OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC, 0644);
    std::vector<char> buf(32768);
    for (;;) {
        int64_t n = os_recv(s, buf.data(), buf.size());
        if (n <= 0) break;
        if (os_write(f, buf.data(), (size_t)n) != n) break;
        r->bytes += n;
    }
    os_close(f);
    os_closesocket(s);
    os_event_post(r->done);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: raw_copy source destination\n");
        return 2;
    }
    os_socket l = os_tcp_socket(OS_AF_INET);
    os_addr a;
    // Port 0 lets the system pick a free port, and os_getsockname tells which one to connect to.
    if (!os_bind(l, "127.0.0.1", 0) || !os_listen(l, 1) || !os_getsockname(l, &a)) return 1;
    receiver r{l, argv[2], 0, os_event_create()};

    uint64_t t0 = os_monotonic_ms();
    if (os_thread_create(receive, &r, 256 * 1024) < 0) return 1;
    os_socket s = os_tcp_socket(OS_AF_INET);
    a = os_addr_from_ipv4(0x7f000001, a.port);
    if (!os_connect(s, &a, 5)) return 1;
    os_file f = os_open(argv[1], OS_O_RDONLY);
    std::vector<char> buf(32767);
    for (;;) {
        int64_t n = os_read(f, buf.data(), buf.size());
        if (n <= 0) break;
        // A send may take only part of a block, so the rest goes out from the new offset before
        // the next read.
        for (int64_t off = 0; off < n;) {
            int64_t w = os_send(s, buf.data() + off, (size_t)(n - off));
            if (w <= 0) return 1;
            off += w;
        }
    }
    os_close(f);
    // Ends the stream towards the receiver, whose os_recv then returns 0; without it the wait
    // below would not end.
    os_shutdown(s, OS_SHUT_WR);
    os_event_wait(r.done, -1);
    uint64_t t1 = os_monotonic_ms();
    os_closesocket(s);
    std::printf("%lld bytes in %.3f s, %.1f MB/s\n", (long long)r.bytes, (t1 - t0) / 1000.0,
                r.bytes / 1e6 / ((t1 - t0 + 1) / 1000.0));
    return 0;
}

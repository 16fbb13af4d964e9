// The soak: one answering norvd, many sessions from many concurrent
// callers, each sending one small packet under a name of its own; the
// daemon's resident memory and open descriptors sampled every 1,000
// sessions; then many idle connections held at once after the greeting
// while one more real session must still get through. Prints figures,
// and fails (exit 1) only when a packet is missing or stored twice, or
// the last session was not served.
//   soak <norvd> <work dir> [sessions] [callers] [idle]
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "support/norvp_peer.h"

namespace fs = std::filesystem;
using norvp_test::peer;
using norvp_test::peer_block;
using norvp_test::peer_status;

namespace {

const int WAIT = 30000;

uint16_t free_port()
{
    os_socket s = os_tcp_socket(OS_AF_INET);
    os_addr a;
    uint16_t port = 0;
    if (os_bind(s, "127.0.0.1", 0) && os_getsockname(s, &a)) port = a.port;
    os_closesocket(s);
    return port;
}

// Resident set in KiB and open descriptors of a process, from /proc.
long rss_kb(int64_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        std::getline(in, key);
    }
    return -1;
}
long open_fds(int64_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}
long threads_of(int64_t pid)
{
    std::error_code ec;
    long n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec))
        n++;
    return n;
}

// One caller's session: log in, send one packet, see it confirmed, end
// the batch and wait for the daemon to close.
bool one_session(uint16_t port, int node, const std::string& name, const std::string& pkt)
{
    peer p;
    if (!p.connect(port, WAIT)) return false;
    if (p.collect_greeting(WAIT) != peer_status::ok) return false;
    if (!p.send_greeting(" 2:5020/" + std::to_string(node) + "@fidonet", "NDA")) return false;
    if (!p.send_command(norvp_test::M_PWD, "secret")) return false;
    peer_block b;
    if (p.expect_command(norvp_test::M_OK, b, WAIT) != peer_status::ok) return false;
    // With NDA the daemon confirms once the batch is over: our end of
    // batch goes right after the file.
    if (!p.send_file(name, pkt, 1700000000)) return false;
    if (!p.send_command(norvp_test::M_EOB, "")) return false;
    // A batch with files is followed by another: each end of batch of the
    // daemon's beyond ours gets one of ours.
    bool got = false;
    int eobs_out = 1, eobs_in = 0;
    for (;;) {
        peer_status st = p.recv_block(b, WAIT);
        if (st == peer_status::closed) return got;
        if (st != peer_status::ok) return false;
        if (b.is_cmd && b.type == norvp_test::M_GOT) got = true;
        if (b.is_cmd && b.type == norvp_test::M_EOB && ++eobs_in >= eobs_out) {
            if (!p.send_command(norvp_test::M_EOB, "")) return false;
            eobs_out++;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: soak <norvd> <work dir> [sessions] [callers] [idle]\n");
        return 2;
    }
    const std::string norvd = argv[1], work = argv[2];
    const int sessions = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int callers = argc > 4 ? std::atoi(argv[4]) : 50;
    const int idle = argc > 5 ? std::atoi(argv[5]) : 1000;

    fs::create_directories(work + "/in");
    fs::create_directories(work + "/insec");
    fs::create_directories(work + "/out");
    const uint16_t port = free_port();
    {
        std::ofstream conf(work + "/norvd.conf");
        conf << "log " << work << "/norvd.log\nloglevel 2\nconlog 0\n"
             << "domain fidonet " << work << "/out 2\naddress 2:5020/9999@fidonet\n"
             << "sysname \"soak\"\nsysop \"Soak\"\nlocation \"Loopback\"\nnodeinfo \"TCP,IBN\"\n"
             << "inbound " << work << "/in\ninbound-nonsecure " << work << "/insec\n"
             << "iport " << port << "\nbindaddr 127.0.0.1\n"
             << "timeout 120\nmaxservers " << (idle + callers + 10) << "\n"
             ;
        // Each caller is a node of its own: one node's sessions are kept
        // apart by its busy flag, so callers sharing an address would be
        // refused rather than served.
        for (int c = 0; c <= callers; c++) conf << "node 2:5020/" << 1000 + c << " - secret\n";
    }
    int64_t pid = os_spawn(norvd, {"-s", work + "/norvd.conf"}, {"-NORVD_RERUN"}, work + "/stdout",
                           work + "/stderr", work);
    if (pid <= 0) return 2;
    for (int i = 0; i < 500; i++) {
        os_socket s = os_tcp_socket(OS_AF_INET);
        os_addr a = os_addr_from_ipv4(0x7f000001, port);
        bool up = os_connect(s, &a, 1) == 1;
        os_closesocket(s);
        if (up) break;
        os_sleep_ms(10);
    }

    std::string pkt(60, '\0');
    pkt[18] = 2;
    std::atomic<int> next{0}, failed{0}, done{0};
    std::printf("soak: %d sessions from %d callers at once\n", sessions, callers);
    std::printf("%10s %10s %10s %10s %10s\n", "sessions", "rss KiB", "fds", "threads", "s/s");
    const uint64_t t0 = os_monotonic_ms();
    uint64_t last_t = t0;
    std::atomic<int> sampled{0};
    auto sample = [&](int at) {
        uint64_t t = os_monotonic_ms();
        double rate = t > last_t ? 1000.0 * 1000 / (double)(t - last_t) : 0;
        last_t = t;
        std::printf("%10d %10ld %10ld %10ld %10.0f\n", at, rss_kb(pid), open_fds(pid), threads_of(pid), rate);
        std::fflush(stdout);
    };
    std::vector<std::thread> pool;
    for (int c = 0; c < callers; c++)
        pool.emplace_back([&, c] {
            for (;;) {
                int n = next++;
                if (n >= sessions) return;
                char name[16];
                std::snprintf(name, sizeof name, "%08x.pkt", (unsigned)n);
                if (!one_session(port, 1000 + c, name, pkt)) failed++;
                int d = ++done;
                if (d % 1000 == 0) {
                    // Samples come in order: each waits for its turn.
                    while (sampled.load() != d / 1000 - 1) std::this_thread::yield();
                    sample(d);
                    sampled++;
                }
            }
        });
    for (std::thread& t : pool) t.join();
    const uint64_t t1 = os_monotonic_ms();
    int stored = 0, strays = 0;
    for (auto& e : fs::directory_iterator(work + "/in")) {
        std::string n = e.path().filename().string();
        if (n.size() == 12 && n.substr(8) == ".pkt" && std::strtoul(n.substr(0, 8).c_str(), nullptr, 16) < (unsigned)sessions)
            stored++;
        else
            strays++;
    }
    std::printf("sessions: %d in %.1f s = %.0f sessions/s, %d failed; packets stored %d of %d, other files %d\n",
                sessions, (double)(t1 - t0) / 1000, sessions * 1000.0 / (double)(t1 - t0), failed.load(), stored,
                sessions, strays);

    // Idle connections: each reads the greeting and then says nothing.
    long rss_before = rss_kb(pid), fds_before = open_fds(pid);
    std::vector<std::unique_ptr<peer>> held;
    int greeted = 0;
    for (int i = 0; i < idle; i++) {
        auto p = std::make_unique<peer>();
        if (!p->connect(port, WAIT)) break;
        if (p->collect_greeting(WAIT) == peer_status::ok) greeted++;
        held.push_back(std::move(p));
    }
    long rss_idle = rss_kb(pid), fds_idle = open_fds(pid), threads_idle = threads_of(pid);
    bool served = one_session(port, 1000 + callers, "ffffffff.pkt", pkt);
    std::printf("idle: %d connections held after the greeting (%d greeted); daemon rss %ld -> %ld KiB, "
                "fds %ld -> %ld, threads %ld; %.1f KiB per idle session; a real session meanwhile: %s\n",
                (int)held.size(), greeted, rss_before, rss_idle, fds_before, fds_idle, threads_idle,
                held.empty() ? 0.0 : (double)(rss_idle - rss_before) / (double)held.size(),
                served ? "served" : "NOT served");
    held.clear();
    os_signal_process(pid, 6);
    os_wait_process(pid, 30000, nullptr);
    return (stored == sessions && strays == 0 && served) ? 0 : 1;
}

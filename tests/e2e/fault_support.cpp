// The fault scenarios' mailers and relay (fault_support.h).
#include "fault_support.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/proc.h"
#include "platform/sys.h"
#include "support/daemon.h"

namespace fault_test {

namespace fs = std::filesystem;

using norvd_test::can_connect;
using norvd_test::free_port;
using norvd_test::read_file;

// With an empty tree the mailer makes a temporary directory of its own and removes it in the
// destructor. A given tree is used as it stands and left behind, so a second mailer can work on
// the files of the first.
mailer::mailer(int n, const std::string& tree) : node(n), port(free_port()), own_tree_(tree.empty())
{
    // The process id separates test processes running at once, seq the mailers within one process.
    static std::atomic<int> seq{0};
    dir_ = tree.empty() ? (fs::temp_directory_path() / ("norvd-fault-" + std::to_string(os_getpid()) +
                                                         "-" + std::to_string(seq++)))
                              .string()
                        : tree;
    std::error_code ec;
    if (own_tree_) fs::remove_all(dir_, ec);
    for (const char* sub : {"/in", "/insec", "/out", "/files"}) fs::create_directories(dir_ + sub, ec);
}

mailer::~mailer()
{
    if (pid_ > 0) kill();
    std::error_code ec;
    if (own_tree_) fs::remove_all(dir_, ec);
}

// Node 1 gives "139c0001" under out(), since 5020 is 139c in hex.
std::string mailer::base(int n) const
{
    char name[16];
    std::snprintf(name, sizeof name, "%04x%04x", 5020u, (unsigned)n);
    return out() + "/" + name;
}

// The port is a parameter of its own, not taken from other, so the line can lead to a relay
// standing in front of that mailer.
std::string mailer::node_line(const mailer& other, uint16_t port, const std::string& flags)
{
    return "node " + other.addr() + " 127.0.0.1:" + std::to_string(port) + " secret" +
           (flags.empty() ? "" : " " + flags) + "\n";
}

// Writes the configuration anew on each call, so changes to nodes and extra take effect at the
// next start. Without server it returns once the process is spawned. With server it also waits for
// the port to answer, and for the session of that probe to be logged as done, so the probe's line
// cannot turn up later among those a test counts.
bool mailer::start(const std::vector<std::string>& switches, bool server, int timeout_ms)
{
    std::ofstream(conf_path(), std::ios::binary | std::ios::trunc)
        << "log " << log_path() << "\n"
        << "loglevel 6\nconlog 1\n"
        << "domain fidonet " << out() << " 2\n"
        << "address " << addr() << "\n"
        << "sysname \"fault node\"\nsysop \"Test Sysop\"\nlocation \"Loopback\"\n"
        << "nodeinfo \"TCP,IBN\"\n"
        << "inbound " << in() << "\ninbound-nonsecure " << dir_ << "/insec\n"
        << "iport " << port << "\nbindaddr 127.0.0.1\n"
        << "timeout 20\nrescan-delay 1\ncall-delay 1\n"
        << nodes << extra << "\n";
    std::vector<std::string> args = switches;
    args.push_back(conf_path());
    pid_ = os_spawn(NORVD_BIN, args, {"-NORVD_RERUN"}, dir_ + "/stdout-" + std::to_string(port),
                    dir_ + "/stderr-" + std::to_string(port), dir_);
    if (pid_ <= 0) return false;
    if (!server) return true;
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    // A restarted mailer may find lines of its earlier run in the log; only one beyond this count
    // belongs to the probe.
    int done_before = count("done (");
    while (os_monotonic_ms() < deadline) {
        if (!running()) return false;
        if (can_connect(port)) return wait_log("done (", done_before + 1, timeout_ms);
        os_sleep_ms(10); // poll interval
    }
    return false;
}

// Asking also collects a process that has ended: pid_ is cleared and the exit code dropped, so a
// later wait_exit() returns -1.
bool mailer::running()
{
    if (pid_ <= 0) return false;
    int code = 0;
    if (os_wait_process(pid_, 0, &code) != 0) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Returns -1 both for no process and for a timeout. After a timeout pid_ is kept, so kill() can
// still end the process.
int mailer::wait_exit(int timeout_ms)
{
    if (pid_ <= 0) return -1;
    int code = -1;
    if (os_wait_process(pid_, timeout_ms, &code) != 1) return -1;
    pid_ = -1;
    return code;
}

void mailer::kill()
{
    if (pid_ <= 0) return;
    os_signal_process(pid_, 9);
    os_wait_process(pid_, -1, nullptr);
    pid_ = -1;
}

void mailer::stop()
{
    if (pid_ <= 0) return;
    os_signal_process(pid_, 6);
    if (wait_exit(15000) < 0) kill();
}

std::string mailer::log() const { return read_file(log_path()); }

// Overlapping matches count too, as the search resumes one character further: "aa" is found twice
// in "aaa".
int mailer::count(const std::string& text) const
{
    std::string all = log();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) n++;
    return n;
}

// n is a total over the whole log, not a number of new lines. The log is read before the clock, so
// even a zero timeout gets one look.
bool mailer::wait_log(const std::string& text, int n, int timeout_ms) const
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
        if (count(text) >= n) return true;
        if (os_monotonic_ms() >= deadline) return false;
        os_sleep_ms(10); // poll interval
    }
}

std::vector<std::string> mailer::busy_flags() const
{
    std::vector<std::string> flags;
    std::error_code ec;
    // A running daemon may delete entries during the walk. The error code ends the loop without
    // throwing, and what was found so far is returned.
    for (auto it = fs::recursive_directory_iterator(out(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::string ext = it->path().extension().string();
        if (ext == ".bsy" || ext == ".csy") flags.push_back(it->path().string());
    }
    return flags;
}

// ---- relay

relay::relay(uint16_t target) : target_(target), lock_(os_mutex_create())
{
    listener_ = os_tcp_socket(OS_AF_INET);
    os_addr a;
    if (os_bind(listener_, "127.0.0.1", 0) && os_listen(listener_, 8) && os_getsockname(listener_, &a))
        port_ = a.port;
    // Counted before the thread exists, so the destructor cannot see zero while it is still
    // starting.
    threads_++;
    if (os_thread_create(accept_thread, this, 256 * 1024) < 0) threads_--;
}

relay::~relay()
{
    // Must be set before the waking connect: the accepting thread tests it right after os_accept
    // and would otherwise serve that connection.
    stopping_ = true;
    // A connect wakes the accepting thread; aborting the open sockets
    // wakes the pumps.
    can_connect(port_);
    // serve() takes its sockets off open_ under this lock before closing them, so whatever is
    // listed here is still open.
    os_mutex_lock(lock_);
    for (os_socket s : open_) os_socket_abort(s);
    os_mutex_unlock(lock_);
    uint64_t deadline = os_monotonic_ms() + 10000;
    while (threads_.load() > 0 && os_monotonic_ms() < deadline) os_sleep_ms(5); // poll interval
    os_mutex_lock(lock_);
    for (os_socket s : open_) os_closesocket(s);
    open_.clear();
    os_mutex_unlock(lock_);
    os_closesocket(listener_);
    os_mutex_destroy(lock_);
}

void relay::set(mode_t m, int64_t at, int delay_ms)
{
    at_ = at;
    delay_ms_ = delay_ms;
    moved_ = 0;
    // Stored last: serve() picks up the mode with an exchange, and the values belonging to it must
    // be in place by then.
    mode_ = m;
}

namespace {
// mode and ends point to locals of serve(), the other atomics to members of the relay. serve()
// therefore may not return before both pumps have counted themselves off in ends.
struct pump_arg {
    relay* r;
    os_socket from, to;
    std::atomic<int64_t>* moved;
    std::atomic<int>* mode;
    std::atomic<int64_t>* at;
    std::atomic<int>* delay_ms;
    std::atomic<bool>* stopping;
    std::atomic<int>* threads;
    std::atomic<int>* ends; // pumps of this connection still running
};

} // namespace

void relay::pump_thread(void* arg)
{
    pump_arg a = *static_cast<pump_arg*>(arg);
    delete static_cast<pump_arg*>(arg);
    char buf[16384];
    const int mode = a.mode->load();
    for (;;) {
        if (mode == stall && a.moved->load() >= a.at->load()) {
            // Nothing more crosses (what comes is swallowed, so that the
            // end of the connection is still seen): the daemons must give
            // up by themselves.
            if (os_recv(a.from, buf, sizeof buf) <= 0) {
                os_shutdown(a.to, OS_SHUT_WR);
                break;
            }
            continue;
        }
        size_t want = sizeof buf;
        if (mode == cut || mode == stall) {
            int64_t left = a.at->load() - a.moved->load();
            if (left <= 0 && mode == cut) {
                os_socket_abort(a.from);
                os_socket_abort(a.to);
                break;
            }
            // Reading no more than what is left makes the limit exact for a one-way flow: with at
            // 20000, a full read of 16384 is followed by one of at most 3616. Both directions add
            // to the same moved.
            if (left > 0 && (size_t)left < want) want = (size_t)left;
        }
        int64_t got = os_recv(a.from, buf, want);
        if (got <= 0) {
            // Only the end of this direction is passed on; the other pump may still be carrying
            // data.
            os_shutdown(a.to, OS_SHUT_WR);
            break;
        }
        bool ok = true;
        if (mode == trickle) {
            for (int64_t i = 0; ok && i < got; i++) ok = os_send_all(a.to, buf + i, 1);
        } else {
            if (mode == delay) os_sleep_ms(a.delay_ms->load()); // the injected latency
            ok = os_send_all(a.to, buf, (size_t)got);
        }
        a.moved->fetch_add(got);
        if (!ok) {
            os_socket_abort(a.from);
            break;
        }
    }
    // After this serve() may return and its locals vanish, so ends is not touched again. The
    // threads count goes last because the destructor waits for it before the relay goes away.
    a.ends->fetch_sub(1);
    a.threads->fetch_sub(1);
}

void relay::accept_thread(void* self)
{
    relay* r = static_cast<relay*>(self);
    while (!r->stopping_.load()) {
        os_socket c = os_accept(r->listener_, nullptr);
        if (c == OS_BAD_SOCKET || r->stopping_.load()) {
            if (c != OS_BAD_SOCKET) os_closesocket(c);
            if (r->stopping_.load()) break;
            continue;
        }
        r->serve(c);
    }
    r->threads_--;
}

void relay::serve(os_socket a)
{
    os_socket b = os_tcp_socket(OS_AF_INET);
    os_addr to = os_addr_from_ipv4(0x7f000001, target_);
    // When the target refuses, the caller is dropped before the mode is taken, so the fault set
    // stays armed for the next connection.
    if (os_connect(b, &to, 5) != 1) {
        os_closesocket(a);
        os_closesocket(b);
        return;
    }
    if (mode_.load() == trickle) {
        // One byte per segment, not gathered by the stack.
        os_set_nodelay(a);
        os_set_nodelay(b);
    }
    connections_++;
    os_mutex_lock(lock_);
    open_.push_back(a);
    open_.push_back(b);
    os_mutex_unlock(lock_);
    // One connection at a time: the pumps are waited for before the next
    // accept. The mode holds for this connection only; the next one
    // passes everything, as a link that came back would.
    std::atomic<int> ends{2};
    std::atomic<int> mode{mode_.exchange(pass)};
    moved_ = 0;
    for (int dir = 0; dir < 2; dir++) {
        threads_++;
        // Direction 0 carries a to b, direction 1 b to a. The pump deletes the argument; it is
        // deleted here only if no thread started.
        auto* arg = new pump_arg{this, dir ? b : a, dir ? a : b, &moved_, &mode, &at_,
                                 &delay_ms_, &stopping_, &threads_, &ends};
        if (os_thread_create(pump_thread, arg, 256 * 1024) < 0) {
            delete arg;
            threads_--;
            ends--;
        }
    }
    while (ends.load() > 0) os_sleep_ms(5); // poll interval
    // Delisted before closing, so the destructor cannot abort a descriptor number that has since
    // been reused.
    os_mutex_lock(lock_);
    std::erase(open_, a);
    std::erase(open_, b);
    os_mutex_unlock(lock_);
    os_closesocket(a);
    os_closesocket(b);
}

} // namespace fault_test

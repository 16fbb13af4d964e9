// The server manager's listening loop with its session threads, in this
// process: a caller whose reverse look-up hangs (its name server is as
// slow as its owner likes) holds up no other caller. The look-up is
// replaced by a stand-in, since no real name server can be made slow on
// demand here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "config/cfg_test_util.h"
#include "config/config.h"
#include "ftn/hostlist.h"
#include "net/servmgr.h"
#include "platform/net.h"
#include "platform/sys.h"
#include "process/exit.h"
#include "platform/sem.h"
#include "support/norvp_peer.h"
#include "util/str.h"

namespace {

using norvp_test::peer;
using norvp_test::peer_status;

// The first look-up hangs until released; every later one answers at once.
std::mutex gate_mu;
std::condition_variable gate_cv;
bool gate_open = false;
std::atomic<int> lookups{0};

int gated_lookup(const os_addr*, char* buf, size_t size)
{
    if (lookups++ == 0) {
        std::unique_lock<std::mutex> g(gate_mu);
        gate_cv.wait_for(g, std::chrono::seconds(60), [] { return gate_open; });
        str_copy_n(buf, "slow.example", size);
    } else {
        str_copy_n(buf, "quick.example", size);
    }
    return 1;
}

void open_gate()
{
    std::lock_guard<std::mutex> g(gate_mu);
    gate_open = true;
    gate_cv.notify_all();
}

bool wait_until(const std::function<bool()>& done, int timeout_ms)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    while (!done()) {
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(10); // poll interval
    }
    return true;
}

class ServMgrTest : public ::testing::Test {
protected:
    cfg_test::temp_dir dir;
    cfg_test::log_capture log;
    os_socket listener = OS_BAD_SOCKET;
    std::thread loop;
    uint16_t port = 0;

    void SetUp() override
    {
        event_create(thread_end_event);
        os_socket probe = os_tcp_socket(OS_AF_INET);
        os_addr a;
        ASSERT_TRUE(os_bind(probe, "127.0.0.1", 0) && os_getsockname(probe, &a));
        port = a.port;
        os_closesocket(probe);
        dir.mkdir("in");
        dir.mkdir("outbound");
        std::string conf = dir.write("norvd.conf", cfg_test::base_config() +
                                                       "backresolv\n"
                                                       "bindaddr 127.0.0.1\n"
                                                       "timeout 20\n"
                                                       // The loop looks at exiting this often.
                                                       "rescan-delay 1\n"
                                                       "iport " + std::to_string(port) + "\n");
        ASSERT_EQ(config_read(conf.c_str()), 1);
        resolve_set_reverse_resolver(gated_lookup);
        listener = os_tcp_socket(OS_AF_INET);
        loop = std::thread([this] { listen_loop(listener, config_current()); });
    }
    void TearDown() override
    {
        open_gate();
        EXPECT_TRUE(wait_until([] { return server_count == 0; }, 20000));
        // The way the exit function stops the loop.
        exiting = true;
        os_socket_abort(listener);
        loop.join();
        os_closesocket(listener);
        exiting = false;
        resolve_set_reverse_resolver(nullptr);
    }
    bool logged(const std::string& text)
    {
        for (const cfg_test::log_line& l : log.lines())
            if (l.text == text) return true;
        return false;
    }
};

TEST_F(ServMgrTest, SlowReverseLookupHoldsUpNoOtherCaller)
{
    peer slow;
    // Refused until the loop listens; a refused connect makes no session.
    ASSERT_TRUE(wait_until([&] { return slow.connect(port, 1000); }, 10000));
    ASSERT_TRUE(wait_until([] { return lookups >= 1; }, 10000));

    // The first caller's name is still being looked up.
    peer quick;
    ASSERT_TRUE(quick.connect(port, 10000));
    EXPECT_EQ(quick.collect_greeting(10000), peer_status::ok);
    EXPECT_TRUE(logged("incoming from quick.example (127.0.0.1)"));
    EXPECT_TRUE(logged("session with quick.example (127.0.0.1)"));
    EXPECT_FALSE(logged("incoming from slow.example (127.0.0.1)"));

    open_gate();
    EXPECT_EQ(slow.collect_greeting(10000), peer_status::ok);
    EXPECT_TRUE(logged("incoming from slow.example (127.0.0.1)"));
    EXPECT_TRUE(logged("session with slow.example (127.0.0.1)"));
    // One look-up per caller: the session uses the name found for it.
    EXPECT_EQ(lookups, 2);
}

} // namespace

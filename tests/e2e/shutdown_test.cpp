// The end of the process while many sessions stream files: a terminate
// request must reach every session, the daemon must wait for them to close
// their partial files and then end cleanly, and every partial must hold
// exactly a prefix of what its own remote sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/sys.h"
#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::daemon_setup;
using norvd_test::read_file;
using namespace norvp_test;
using namespace xfer_test;

const int SESSIONS = 150;
const int64_t FILE_SIZE = 4 << 20;    // announced: the file never completes
const int64_t SENT_MOST = 512 << 10;  // a session stops sending there
const size_t BLOCK = 2048;
const int64_t BEFORE_END = 3 * BLOCK; // every partial holds this much first
const int64_t T0 = 1700000001;

struct streamer {
    remote r;
    std::string content;
    std::atomic<int64_t> sent{0};
};

bool is_partial_data(const std::string& name)
{
    return name.size() == 11 && name.compare(8, 3, ".dt") == 0;
}

std::vector<std::string> partials(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (is_partial_data(e.path().filename().string())) out.push_back(e.path().string());
    return out;
}

// Polls until n partials hold at least `bytes` each.
bool wait_partials(const std::string& dir, size_t n, int64_t bytes, int timeout_ms)
{
    uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
    for (;;) {
        size_t full = 0;
        for (const std::string& p : partials(dir))
            if (file_size(p) >= bytes) full++;
        if (full >= n) return true;
        if (os_monotonic_ms() >= deadline) return false;
        os_sleep_ms(20); // poll interval
    }
}

class Shutdown : public norvd_test::daemon_fixture<::testing::Test> {};

TEST_F(Shutdown, TerminateWhileManySessionsStreamEndsCleanlyWithIntactPartials)
{
    // Room for every session; the default allows fewer.
    start(daemon_setup{"maxservers " + std::to_string(SESSIONS + 10) + "\n", {}});
    const std::string insec = d->dir() + "/insec";

    std::vector<std::unique_ptr<streamer>> s;
    for (int i = 0; i < SESSIONS; i++) {
        auto x = std::make_unique<streamer>();
        x->content = pattern((size_t)SENT_MOST, 1000u + (unsigned)i);
        // Distinct unlisted nodes: no busy flag turns one away.
        ASSERT_TRUE(x->r.login(*d, "2:5020/" + std::to_string(1000 + i) + "@fidonet", "-")) << i;
        ASSERT_TRUE(x->r.p.send_command(M_FILE, wire_text("f" + std::to_string(i) + ".bin", FILE_SIZE, T0) + " 0"))
            << i;
        s.push_back(std::move(x));
    }

    // A few threads keep every session streaming until its connection goes.
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    const int THREADS = 5;
    for (int t = 0; t < THREADS; t++) {
        senders.emplace_back([&, t] {
            std::vector<bool> open(s.size(), true);
            bool any = true;
            while (any && !stop) {
                any = false;
                for (size_t i = (size_t)t; i < s.size(); i += THREADS) {
                    if (!open[i]) continue;
                    streamer& x = *s[i];
                    int64_t at = x.sent;
                    if (at >= SENT_MOST) continue;
                    if (!x.r.p.send_data(x.content.substr((size_t)at, BLOCK))) {
                        open[i] = false;
                        continue;
                    }
                    x.sent = at + (int64_t)BLOCK;
                    any = true;
                }
                os_sleep_ms(10); // a steady stream, not a flood
            }
        });
    }

    bool all_streaming = wait_partials(insec, SESSIONS, BEFORE_END, 60000);
    uint64_t asked = os_monotonic_ms();
    int code = d->stop(6, 20000);
    uint64_t took = os_monotonic_ms() - asked;
    stop = true;
    for (std::thread& t : senders) t.join();
    ASSERT_TRUE(all_streaming) << partials(insec).size() << " partials";

    EXPECT_EQ(code, 0);
    EXPECT_LT(took, 10000u) << "ms to end";
    // Every session was told, and ended before the process did.
    EXPECT_EQ(d->count("done (from 2:5020/"), SESSIONS);
    EXPECT_EQ(d->log_text().find("still running"), std::string::npos);

    // Each partial is a prefix of exactly one remote's file, no longer than
    // what that remote sent, and no two partials share a remote.
    std::vector<std::string> found = partials(insec);
    ASSERT_EQ(found.size(), (size_t)SESSIONS);
    std::vector<int> owner_seen(SESSIONS, 0);
    for (const std::string& p : found) {
        std::string bytes = read_file(p);
        ASSERT_GE((int64_t)bytes.size(), BEFORE_END) << p;
        int owner = -1;
        for (int i = 0; i < SESSIONS && owner < 0; i++)
            if (s[(size_t)i]->content.compare(0, 64, bytes, 0, 64) == 0) owner = i;
        ASSERT_GE(owner, 0) << p << ": no remote sent these bytes";
        owner_seen[(size_t)owner]++;
        EXPECT_TRUE(s[(size_t)owner]->content.compare(0, bytes.size(), bytes) == 0)
            << p << ": not a prefix of what 2:5020/" << 1000 + owner << " sent";
        EXPECT_LE((int64_t)bytes.size(), s[(size_t)owner]->sent.load()) << p;
    }
    for (int i = 0; i < SESSIONS; i++) EXPECT_EQ(owner_seen[(size_t)i], 1) << "remote " << i;
}

} // namespace

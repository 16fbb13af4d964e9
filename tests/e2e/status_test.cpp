// The status file while sessions run: a line for a session with the file
// it is receiving, bytes done and total; no line once it has ended; and no
// file once the daemon has stopped.
#include <gtest/gtest.h>

#include <string>

#include "platform/sys.h"
#include "support/daemon.h"
#include "support/transfer_peer.h"

namespace {

using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::test_daemon;
using norvd_test::write_file;

// Polls until the status file holds (or, with absent, no longer holds)
// what; the file as last read.
bool wait_status(const std::string& path, const std::string& what, bool absent, std::string* seen)
{
    uint64_t deadline = os_monotonic_ms() + 15000;
    for (;;) {
        *seen = read_file(path);
        bool has = seen->find(what) != std::string::npos;
        if (path_exists(path) && has != absent) return true;
        if (os_monotonic_ms() > deadline) return false;
        os_sleep_ms(50); // poll interval
    }
}

TEST(StatusFile, RunningSessionsAtAGlance)
{
    test_daemon d({"status-file status.txt\n", {"-s"}});
    ASSERT_TRUE(d.start()) << d.console();
    const std::string status = d.dir() + "/status.txt";
    std::string seen;
    ASSERT_TRUE(wait_status(status, "\n", true, &seen)) << "no empty status file: " << seen;

    const std::string big = d.dir() + "/big.dat";
    write_file(big, std::string(10000, 'b'));
    {
        xfer_test::remote r;
        ASSERT_TRUE(r.login(d));
        // 4000 of the 10000 bytes, then the remote goes quiet.
        ASSERT_TRUE(r.send_path("big.dat", big, 1700000000, 0, 4000));
        ASSERT_TRUE(wait_status(status, "rcvd big.dat 4000/10000 ", false, &seen)) << seen;
        EXPECT_EQ(seen.find('\n'), seen.size() - 1) << "one line: " << seen;
        EXPECT_EQ(seen.rfind("2:5020/1@fidonet 127.0.0.1 in ", 0), 0u) << seen;
    }
    // The connection is gone: the session ends and its line with it.
    ASSERT_TRUE(wait_status(status, "2:5020/1", true, &seen)) << seen;
    EXPECT_EQ(seen, "");
    EXPECT_EQ(d.stop(), 0);
    EXPECT_FALSE(path_exists(status));
}

} // namespace

// Many sessions at once, each in its own clone of the main interpreter:
// a counter and a remembered address per interpreter show that no session
// sees another's variables, and the daemon comes through whole.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "perl_fixture.h"

namespace {

using namespace perl_test;
using namespace norvp_test;

const char* const SCRIPT =
    "our $n = 0; our $mine = '';\n"
    "sub on_recv { $n++ }\n"
    "sub on_handshake { $mine = $he[0]; 0 }\n"
    "sub after_session { Log(2, \"isolated $he[0] n=$n mine=$mine\") }\n";

// An unlisted caller logged in: greeting and password first (on_handshake
// holds the daemon's addresses back until ours are in), then its answer.
bool log_in(peer& p, uint16_t port, const std::string& addr)
{
    peer_block b;
    return p.connect(port, WAIT_MS) && p.send_greeting(addr) && p.send_command(M_PWD, "-") &&
           p.collect_greeting(WAIT_MS) == peer_status::ok &&
           p.expect_command(M_OK, b, WAIT_MS) == peer_status::ok;
}

bool end_batch(peer& p)
{
    peer_block b;
    return p.send_command(M_EOB, "") && p.expect_command(M_EOB, b, WAIT_MS) == peer_status::ok &&
           p.wait_closed(WAIT_MS) == peer_status::closed;
}

// The n= value of a line "isolated <addr> n=<n> mine=<addr>"; -1 when there
// is none, -2 when the remembered address is another session's.
int counter_of(const std::string& log, const std::string& addr)
{
    std::string key = "] isolated " + addr + " n=";
    size_t at = log.find(key);
    if (at == std::string::npos) return -1;
    size_t start = at + key.size();
    size_t end = log.find(' ', start);
    if (end == std::string::npos || log.compare(end, 7 + addr.size(), " mine=" + addr + "\n") != 0)
        return -2;
    return std::stoi(log.substr(start, end - start));
}

TEST_F(PerlHooks, FiftySessionsAtOnceEachInItsOwnClone)
{
    start(SCRIPT, "maxservers 60\n");
    // A lone session first: the count every session must reach by itself.
    {
        peer p;
        ASSERT_TRUE(log_in(p, d->port(), "2:5020/99@fidonet"));
        ASSERT_TRUE(end_batch(p));
    }
    ASSERT_TRUE(d->wait_for("done (from 2:5020/99@fidonet"));
    int lone = counter_of(d->log_text(), "2:5020/99@fidonet");
    ASSERT_GT(lone, 0) << d->log_text();

    const int N = 50;
    auto addr = [](int i) { return "2:5020/" + std::to_string(100 + i) + "@fidonet"; };
    std::vector<std::unique_ptr<peer>> peers;
    for (int i = 0; i < N; i++) {
        peers.push_back(std::make_unique<peer>());
        ASSERT_TRUE(log_in(*peers[i], d->port(), addr(i))) << i;
    }
    // All fifty clones are alive now; each session ends its batch.
    for (int i = 0; i < N; i++) ASSERT_TRUE(end_batch(*peers[i])) << i;
    ASSERT_TRUE(d->wait_for("done (from 2:5020/1", N)); // 2:5020/100 to /149
    std::string log = d->log_text();
    for (int i = 0; i < N; i++) {
        SCOPED_TRACE(addr(i));
        EXPECT_EQ(counter_of(log, addr(i)), lone);
        EXPECT_EQ(d->count("done (from " + addr(i) + ", OK"), 1);
    }
    EXPECT_EQ(d->stop(6), 0);
}

} // namespace

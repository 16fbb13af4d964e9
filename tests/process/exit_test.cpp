// The pieces of the exit path that can be tested inside one process: the
// console handler's choice of message, and the open-socket set that lets
// the exit function stop blocked sessions and name those left.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/net.h"
#include "process/service.h"
#include "process/exit.h"
#include "process/options.h"

namespace {

struct sig_case {
    unsigned long code;
    int build;
    int service;
    const char* message;  // null: ignored
};

TEST(ExitPath, ConsoleHandlerMessages)
{
    const sig_case cases[] = {
        {0, BUILD_NORVD, 0, "Interrupted by keyboard"},
        {1, BUILD_NORVD, 0, "Interrupted by keyboard"},
        {2, BUILD_NORVD, 0, "Interrupted by Close"},
        {5, BUILD_NORVD, 0, "Interrupted by LogOff"},
        {5, BUILD_NORVD, 1, nullptr},  // a service outlives the user's log-off
        {5, BUILD_NORVD9X, 1, "Interrupted by LogOff"},
        {6, BUILD_NORVD, 0, "Interrupted by Shutdown"},
        {254, BUILD_NORVD, 0, "Interrupted by service stop"},
        {255, BUILD_NORVD, 0, "Interrupted by service restart"},
        {3, BUILD_NORVD, 0, "Interrupted by unknown signal"},
        {7, BUILD_NORVD, 0, "Interrupted by unknown signal"},
    };
    const int saved_build = build_kind, saved_service = service_mode;
    for (const sig_case& c : cases) {
        build_kind = c.build;
        service_mode = c.service;
        const char* got = sig_handler(c.code);
        SCOPED_TRACE(c.code);
        if (c.message == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            EXPECT_STREQ(got, c.message);
        }
    }
    build_kind = saved_build;
    service_mode = saved_service;
}

// One accepted loopback connection: the server side is what the set holds.
struct conn {
    os_socket client = OS_BAD_SOCKET;
    os_socket server = OS_BAD_SOCKET;
    ~conn()
    {
        if (client != OS_BAD_SOCKET) os_closesocket(client);
        if (server != OS_BAD_SOCKET) os_closesocket(server);
    }
};

class OpenSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        ls = os_tcp_socket(OS_AF_INET);
        ASSERT_NE(ls, OS_BAD_SOCKET);
        ASSERT_EQ(os_bind(ls, "127.0.0.1", 0), 1);
        ASSERT_EQ(os_listen(ls, 128), 1);
        os_addr a;
        ASSERT_EQ(os_getsockname(ls, &a), 1);
        port = a.port;
    }
    void TearDown() override
    {
        for (auto& c : conns) socket_remove(c->server);
        conns.clear();
        os_closesocket(ls);
    }
    conn* connect_one()
    {
        auto c = std::make_unique<conn>();
        c->client = os_tcp_socket(OS_AF_INET);
        os_addr to = os_addr_from_ipv4(0x7f000001, port);
        EXPECT_EQ(os_connect(c->client, &to, 5), 1);
        c->server = os_accept(ls, nullptr);
        EXPECT_NE(c->server, OS_BAD_SOCKET);
        EXPECT_EQ(os_set_nonblocking(c->server), 1);
        conns.push_back(std::move(c));
        return conns.back().get();
    }
    // An aborted socket is readable at once (end of data); a live one with
    // nothing sent is not.
    static bool aborted(os_socket s) { return os_poll(s, OS_POLL_READ, 0) > 0; }

    os_socket ls = OS_BAD_SOCKET;
    uint16_t port = 0;
    std::vector<std::unique_ptr<conn>> conns;
};

// More than the 100 servers and 100 clients the defaults allow at once.
const int MANY = 210;

TEST_F(OpenSockets, AbortStopsEveryRecordedSocketAndNoOther)
{
    const int base = open_socket_count();
    ASSERT_EQ(base, 0);
    for (int i = 0; i < MANY; i++) socket_add(connect_one()->server, "session " + std::to_string(i));
    conn* unrecorded = connect_one();
    EXPECT_EQ(open_socket_count(), MANY);

    // A removed socket is no longer the exit function's to stop.
    socket_remove(conns[3]->server);
    EXPECT_EQ(open_socket_count(), MANY - 1);

    open_sockets_abort();
    for (int i = 0; i < MANY; i++) {
        if (i == 3) continue;
        EXPECT_TRUE(aborted(conns[i]->server)) << i;
        // The remote end sees the connection go.
        char b;
        EXPECT_EQ(os_poll(conns[i]->client, OS_POLL_READ, 5000), OS_POLL_READ) << i;
        EXPECT_EQ(os_recv(conns[i]->client, &b, 1), 0) << i;
    }
    EXPECT_FALSE(aborted(conns[3]->server));
    EXPECT_FALSE(aborted(unrecorded->server));
}

TEST_F(OpenSockets, NamesTheSessionsOfTheSocketsStillOpen)
{
    socket_add(connect_one()->server, "incoming from 127.0.0.1");
    conn* call = connect_one();
    socket_add(call->server, "call to 2:5020/1@fidonet at 127.0.0.1");
    socket_add(connect_one()->server, "incoming from 127.0.0.2");
    socket_remove(call->server);
    EXPECT_EQ(open_socket_owners(),
              (std::vector<std::string>{"incoming from 127.0.0.1", "incoming from 127.0.0.2"}));
}

} // namespace

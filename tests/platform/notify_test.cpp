// The service manager's readiness messages reach a real AF_UNIX datagram
// socket named by NOTIFY_SOCKET, by path and in the abstract namespace,
// and nothing is sent when the name is missing or unusable.
#include <gtest/gtest.h>

#include <string>
#include <sys/un.h>

#include "platform/notify.h"
#include "platform/sys.h"
#include "support/notify_listener.h"
#include "support/temp_tree.h"

namespace {

using norvd_test::notify_listener;

// Puts NOTIFY_SOCKET back as the test run found it.
struct notify_env {
    std::string saved;
    bool had;
    notify_env()
    {
        const char* v = os_getenv("NOTIFY_SOCKET");
        had = v != nullptr;
        if (had) saved = v;
    }
    ~notify_env()
    {
        if (had)
            os_setenv("NOTIFY_SOCKET", saved.c_str());
        else
            os_unsetenv("NOTIFY_SOCKET");
    }
};

TEST(ServiceNotify, ReachesTheNamedSocketAsOneDatagram)
{
    notify_env env;
    temp_tree tree("notify");
    const std::string abstract = "@norvd-notify-test-" + std::to_string(os_getpid());
    const struct {
        std::string name;
        const char* state;
    } cases[] = {
        {tree.file("notify.sock"), "READY=1"},
        {abstract, "READY=1"},
        // A reload is announced with the time it started, both in one message.
        {tree.file("reload.sock"), "RELOADING=1\nMONOTONIC_USEC=123456"},
        {abstract + "-stop", "STOPPING=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notify_listener l(c.name);
        ASSERT_EQ(os_setenv("NOTIFY_SOCKET", c.name.c_str()), 1);
        EXPECT_EQ(os_service_notify(c.state), 1);
        EXPECT_EQ(l.receive(5000), c.state);
        EXPECT_TRUE(l.empty());
    }
}

TEST(ServiceNotify, NothingIsSentWithoutAUsableName)
{
    notify_env env;
    temp_tree tree("notify");
    // What a relative name would reach from the root directory; a name
    // longer than a socket address holds is refused, not cut.
    std::string dir = tree.path.string();
    notify_listener bystander(tree.file("s"));
    std::string long_name = tree.file(std::string(sizeof(sockaddr_un{}.sun_path), 's'));

    os_unsetenv("NOTIFY_SOCKET");
    EXPECT_EQ(os_service_notify("READY=1"), 0);

    const std::string names[] = {
        "",                     // set but empty
        "@",                    // an abstract name with nothing after the '@'
        dir.substr(1) + "/s",   // relative: not the path of the socket
        long_name,              // does not fit a socket address
        tree.file("absent.sock"), // no one listens there
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(os_setenv("NOTIFY_SOCKET", name.c_str()), 1);
        EXPECT_EQ(os_service_notify("READY=1"), 0);
    }
    EXPECT_TRUE(bystander.empty());
}

} // namespace

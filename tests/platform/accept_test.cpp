// Which accept errors a server rides out: those of the one connection being
// taken, not those of the listening socket or of the process.
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/net.h"

namespace {

TEST(AcceptErrors, OnlyTheConnectionsOwnAreTransient)
{
    for (int code : {ECONNABORTED, EPROTO, EHOSTUNREACH, ENETUNREACH, ENETDOWN, EPERM, EAGAIN})
        EXPECT_TRUE(os_net_accept_transient(code)) << code;
    for (int code : {EBADF, ENOTSOCK, EMFILE, ENFILE, ENOBUFS, EFAULT, 0})
        EXPECT_FALSE(os_net_accept_transient(code)) << code;
}

// Out of descriptors or memory: the server pauses and accepts again.
TEST(AcceptErrors, ResourceShortagesAreWaitedOut)
{
    for (int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(os_net_accept_resource(code)) << code;
    for (int code : {EBADF, ENOTSOCK, EINVAL, EFAULT, ECONNABORTED, EAGAIN, 0})
        EXPECT_FALSE(os_net_accept_resource(code)) << code;
}

} // namespace

// The service manager's end of $NOTIFY_SOCKET for tests: an AF_UNIX
// datagram socket bound to a path or, for a name starting with '@', to a
// name in the abstract namespace, as systemd holds it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace norvd_test {

class notify_listener {
public:
    explicit notify_listener(const std::string& name)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        EXPECT_LE(name.size(), sizeof sa.sun_path);
        std::memcpy(sa.sun_path, name.data(), std::min(name.size(), sizeof sa.sun_path));
        if (name[0] == '@') sa.sun_path[0] = '\0';
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&sa), len), 0) << std::strerror(errno);
    }
    ~notify_listener() { close(fd_); }
    notify_listener(const notify_listener&) = delete;
    notify_listener& operator=(const notify_listener&) = delete;

    // The next message, waiting at most timeout_ms; "" when none came.
    std::string receive(int timeout_ms = 15000) const
    {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[512];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
    }
    // Whether no message waits.
    bool empty() const
    {
        char c;
        return recv(fd_, &c, 1, MSG_DONTWAIT) < 0;
    }

private:
    int fd_ = -1;
};

} // namespace norvd_test

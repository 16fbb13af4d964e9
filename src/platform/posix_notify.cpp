// The service manager's readiness socket on POSIX: a fresh AF_UNIX
// datagram socket per message, so that nothing stays open across a fork
// or an exec and no lock is needed between the threads that report.
#include "platform/notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int os_service_notify(const char* state)
{
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (name == nullptr || state == nullptr) return 0;
    size_t len = std::strlen(name);
    if (len < 2 || (name[0] != '/' && name[0] != '@')) return 0;

    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // A path needs its terminating NUL inside sun_path; an abstract name
    // is the bytes after a leading NUL, counted by the address length.
    if (len + (name[0] == '/' ? 1 : 0) > sizeof sa.sun_path) return 0;
    std::memcpy(sa.sun_path, name, len);
    if (name[0] == '@') sa.sun_path[0] = '\0';
    socklen_t sa_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);

    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    size_t n = std::strlen(state);
    ssize_t sent = sendto(fd, state, n, MSG_NOSIGNAL | MSG_DONTWAIT,
                          reinterpret_cast<const sockaddr*>(&sa), sa_len);
    close(fd);
    return sent == static_cast<ssize_t>(n) ? 1 : 0;
}

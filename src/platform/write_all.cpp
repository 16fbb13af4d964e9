// Writing a whole buffer to a file or a socket: one loop for both, since a
// write may take fewer bytes than it is given.
#include "platform/fs.h"
#include "platform/net.h"

namespace {

template <typename Handle, typename Step>
bool put_all(Handle h, const void* buf, size_t n, Step step)
{
    const char* p = static_cast<const char*>(buf);
    while (n) {
        int64_t done = step(h, p, n);
        if (done <= 0) return false;
        p += done;
        n -= (size_t)done;
    }
    return true;
}

} // namespace

bool os_write_all(os_file f, const void* buf, size_t n) { return put_all(f, buf, n, os_write); }

bool os_send_all(os_socket s, const void* buf, size_t n) { return put_all(s, buf, n, os_send); }

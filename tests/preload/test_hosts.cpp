// A getaddrinfo for whole-program tests, preloaded into a daemon
// (LD_PRELOAD): names listed in the file that NORVD_TEST_HOSTS names are
// answered from it, with their addresses in the order written, the way a
// resolver sorts them; every other name goes to the system's resolver.
// The file has one name a line followed by its addresses:
//     both.test ::1 127.0.0.1
// The answers are allocated as the C library allocates its own, so its
// freeaddrinfo frees them.
#include <dlfcn.h>
#include <netdb.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

using getaddrinfo_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

addrinfo* make_entry(int family, const void* bytes, const addrinfo* hints, uint16_t port)
{
    void* block = std::calloc(1, sizeof(addrinfo) + sizeof(sockaddr_in6));
    if (!block) return nullptr;
    addrinfo* ai = static_cast<addrinfo*>(block);
    sockaddr* sa = reinterpret_cast<sockaddr*>(static_cast<char*>(block) + sizeof(addrinfo));
    ai->ai_family = family;
    ai->ai_socktype = hints && hints->ai_socktype ? hints->ai_socktype : SOCK_STREAM;
    ai->ai_protocol = hints && hints->ai_protocol ? hints->ai_protocol : IPPROTO_TCP;
    ai->ai_addr = sa;
    if (family == AF_INET6) {
        sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(port);
        std::memcpy(&s6->sin6_addr, bytes, 16);
        ai->ai_addrlen = sizeof(sockaddr_in6);
    } else {
        sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(sa);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(port);
        std::memcpy(&s4->sin_addr, bytes, 4);
        ai->ai_addrlen = sizeof(sockaddr_in);
    }
    return ai;
}

// 1 with *res filled when the file names the host, 0 when it does not.
int from_file(const char* name, const char* service, const addrinfo* hints, addrinfo** res,
              int* rc)
{
    const char* path = std::getenv("NORVD_TEST_HOSTS");
    if (!path || !name) return 0;
    std::FILE* f = std::fopen(path, "r");
    if (!f) return 0;
    char line[1024];
    int found = 0;
    addrinfo* head = nullptr;
    addrinfo** tail = &head;
    const uint16_t port = service ? static_cast<uint16_t>(std::atoi(service)) : 0;
    const int want = hints ? hints->ai_family : AF_UNSPEC;
    while (!found && std::fgets(line, sizeof line, f)) {
        char* save = nullptr;
        char* word = strtok_r(line, " \t\r\n", &save);
        if (!word || std::strcmp(word, name) != 0) continue;
        found = 1;
        while ((word = strtok_r(nullptr, " \t\r\n", &save))) {
            unsigned char bytes[16];
            addrinfo* ai = nullptr;
            if (inet_pton(AF_INET6, word, bytes) == 1 && (want == AF_UNSPEC || want == AF_INET6))
                ai = make_entry(AF_INET6, bytes, hints, port);
            else if (inet_pton(AF_INET, word, bytes) == 1 && (want == AF_UNSPEC || want == AF_INET))
                ai = make_entry(AF_INET, bytes, hints, port);
            if (ai) {
                *tail = ai;
                tail = &ai->ai_next;
            }
        }
    }
    std::fclose(f);
    if (!found) return 0;
    *res = head;
    *rc = head ? 0 : EAI_NONAME;
    return 1;
}

} // namespace

extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** res)
{
    int rc = 0;
    if (from_file(name, service, hints, res, &rc)) return rc;
    static getaddrinfo_fn next =
        reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next ? next(name, service, hints, res) : EAI_FAIL;
}

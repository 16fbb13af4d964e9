// A scripted proxy for tests: a loopback listener that plays a short
// script on each connection it takes (read so many bytes or a request
// head, answer these bytes, answer them slowly, keep silent, relay to a
// port). It stands in for an HTTP proxy or SOCKS server only where a real
// one cannot be made to misbehave in the way a test needs.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net.h"

namespace proxy_test {

struct step {
    enum kind_t { READ_N, READ_HEAD, SEND, TRICKLE, HOLD, RELAY } kind;
    std::string bytes;  // SEND, TRICKLE
    size_t n = 0;       // READ_N
    int pause_ms = 0;   // TRICKLE: pause before each byte
    uint16_t port = 0;  // RELAY: loopback port to pass everything on to
};

step read_n(size_t n);                 // n bytes from the client
step read_head();                      // up to and including an empty line
step send(const std::string& bytes);
step trickle(const std::string& bytes, int pause_ms);
step hold();                           // silent until the client goes
step relay(uint16_t port);             // a tunnel to 127.0.0.1:port

// After the script's last step the connection is closed.
class scripted_proxy {
public:
    explicit scripted_proxy(std::vector<step> script);
    // Connection i plays scripts[i]; later ones play the last script.
    explicit scripted_proxy(std::vector<std::vector<step>> scripts);
    ~scripted_proxy();
    scripted_proxy(const scripted_proxy&) = delete;
    scripted_proxy& operator=(const scripted_proxy&) = delete;

    bool start();   // listens on a free loopback port and starts serving
    void stop();    // ends the connection in play and the listener
    uint16_t port() const { return port_; }
    int connections() const { return accepted_; }
    // The bytes the client sent on connection i (from 0) while the script
    // read them; relayed bytes are not kept.
    std::string received(int i) const;

private:
    void serve();
    void play(const std::vector<step>& script, os_socket c, std::string* got);

    std::vector<std::vector<step>> scripts_;
    os_socket listener_ = OS_BAD_SOCKET;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    std::vector<std::string> received_;
    std::thread thread_;
};

} // namespace proxy_test

// Real proxy servers for whole-program tests, each on a free loopback port
// with a throw-away configuration and log: tinyproxy (HTTP CONNECT, with
// or without Basic authentication) and Dante's danted (SOCKS 4 and 5,
// without authentication or with system accounts), and a throw-away
// system account for the latter. Destructors stop what was started, by
// process id, also when a test fails half-way.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace proxy_test {

// Where a program is, among the usual system directories; "" when absent.
std::string find_program(const char* name);

class tinyproxy_server {
public:
    std::string listen = "127.0.0.1";  // the address it answers on, set before start

    tinyproxy_server();
    ~tinyproxy_server();
    tinyproxy_server(const tinyproxy_server&) = delete;
    tinyproxy_server& operator=(const tinyproxy_server&) = delete;

    // Starts it, with Basic authentication when user is not empty; every
    // port may be the target of a CONNECT. False with why() telling.
    bool start(const std::string& user = "", const std::string& password = "");
    void stop();
    uint16_t port() const { return port_; }
    std::string log_text() const;
    const std::string& why() const { return why_; }

private:
    temp_tree tree_{"proxy"};
    std::string dir_ = tree_.str();
    uint16_t port_ = 0;
    int64_t pid_ = -1;
    std::string why_;
};

class danted_server {
public:
    std::string listen = "127.0.0.1";  // the address it answers on, set before start

    danted_server();
    ~danted_server();
    danted_server(const danted_server&) = delete;
    danted_server& operator=(const danted_server&) = delete;

    // method "none" (SOCKS 4 and 5) or "username" (SOCKS 5 with the
    // system's accounts). False with why() telling.
    bool start(const std::string& method);
    void stop();
    uint16_t port() const { return port_; }
    std::string log_text() const;
    const std::string& why() const { return why_; }

private:
    temp_tree tree_{"proxy"};
    std::string dir_ = tree_.str();
    uint16_t port_ = 0;
    int64_t pid_ = -1;
    std::vector<int64_t> children_;
    std::string why_;
};

// A system account that exists while the object lives (the test runs as
// root). ok() false with why() telling when it could not be made.
class system_user {
public:
    system_user(const std::string& name, const std::string& password);
    ~system_user();
    system_user(const system_user&) = delete;
    system_user& operator=(const system_user&) = delete;
    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }

private:
    std::string name_;
    bool ok_ = false;
    std::string why_;
};

} // namespace proxy_test

// The real daemon with a hook script, for the Perl tests: the script is
// written into the daemon's tree (the daemon runs there, so the
// configuration names it as "hooks.pl") and the system's Perl library is
// the one named by perl-dll. Without the Perl headers at build time the
// engine cannot start, and these tests are skipped.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "support/daemon.h"
#include "support/norvp_peer.h"
#include "support/transfer_peer.h"

namespace perl_test {

using norvd_test::daemon_setup;
using norvd_test::test_daemon;

inline const char* libperl() { return NORVD_TEST_LIBPERL; }

// The configuration lines that switch the hooks on (no perl-dll line for
// an empty name).
inline std::string hook_config(const std::string& dll = libperl())
{
    return "perl-hooks hooks.pl\n" + (dll.empty() ? std::string() : "perl-dll " + dll + "\n");
}

const int WAIT_MS = 15000;

class PerlHooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!NORVD_TEST_PERL_ENGINE) GTEST_SKIP() << "built without the Perl headers";
    }
    void TearDown() override
    {
        if (HasFailure() && d) std::printf("--- daemon log ---\n%s", d->log_text().c_str());
    }
    // Makes the daemon's tree with the script (none when script is null).
    void make(const char* script, const std::string& extra = "", std::vector<std::string> switches = {})
    {
        daemon_setup setup;
        setup.extra_config = hook_config() + extra;
        setup.switches = std::move(switches);
        d = std::make_unique<test_daemon>(std::move(setup));
        if (script) norvd_test::write_file(d->dir() + "/hooks.pl", script);
    }
    void start(const char* script, const std::string& extra = "")
    {
        make(script, extra);
        ASSERT_TRUE(d->start()) << d->console() << d->log_text();
    }
    // Start-up lines come before the log's baseline: the whole file.
    bool logged(const std::string& text) const
    {
        return d->log_text().find(text) != std::string::npos;
    }
    int logged_count(const std::string& text) const
    {
        std::string log = d->log_text();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    std::string in() const { return d->dir() + "/in"; }
    std::string files() const { return d->dir() + "/files"; }
    std::unique_ptr<test_daemon> d;
};

// Logs in as 2:5020/1 with its password, presenting our addresses first:
// with an on_handshake hook the daemon's M_ADR waits for ours.
inline bool login_first(xfer_test::remote& r, const test_daemon& d,
                        const std::string& addrs = "2:5020/1@fidonet",
                        const std::string& pwd = "secret")
{
    using namespace norvp_test;
    if (!r.p.connect(d.port(), WAIT_MS)) return false;
    if (!r.p.send_greeting(addrs, "NDA") || !r.p.send_command(M_PWD, pwd)) return false;
    if (r.p.collect_greeting(WAIT_MS) != peer_status::ok) return false;
    peer_block ok;
    if (r.p.expect_command(M_OK, ok, WAIT_MS) != peer_status::ok) return false;
    r.ok_text = ok.text;
    return true;
}

} // namespace perl_test

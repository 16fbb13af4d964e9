// The hooks of an outgoing call: on_call may cancel it, on_error hears of
// every failure with its where-code. The daemon calls 2:5020/5 for mail
// waiting in its outbound; the scripted peer (or nobody) answers.
#include <gtest/gtest.h>

#include <string>

#include "perl_fixture.h"
#include "platform/sys.h"

namespace {

using namespace perl_test;
using namespace norvp_test;

// What the called side does: nobody means a port without a listener, silence a peer that accepts
// and sends nothing. With session the peer greets under the wrong address, with no_md5 under the
// right one but without offering CRAM-MD5.
enum class answer { nobody, error, busy, silence, session, no_md5 };

// The // operator keeps an undefined $error apart from an empty one in the log.
const char* const ON_ERROR =
    "sub on_error { Log(2, \"oe where=$where addr=$addr error=\" . ($error // 'undef')); 1 }\n";

// Each case needs a fresh daemon: call makes and starts one, and the test stops and resets it
// before the next round.
class PerlCalls : public PerlHooks {
protected:
    // Starts the daemon with mail for 2:5020/5 at port; the call follows.
    void call(const std::string& script, uint16_t port, const std::string& extra = "",
              const std::string& node_tail = "-")
    {
        // The one-second rescan delay keeps the wait for the call short. node_tail fills the node
        // line from the password on; extra follows as whole lines and must bring its own newlines.
        make(script.c_str(), "rescan-delay 1\nnode 2:5020/5 127.0.0.1:" + std::to_string(port) +
                                 " " + node_tail + "\n" + extra);
        // Written after make, which sets up d and its directories, and before the start, so the
        // mail is already waiting when the daemon first looks.
        norvd_test::write_file(d->base_path(5020, 5) + ".cut", std::string(100, 'M'));
        ASSERT_TRUE(d->start());
    }
    // Polls the whole log (the call may come before the start probe).
    bool wait_logged(const std::string& text, int timeout_ms = WAIT_MS)
    {
        uint64_t deadline = os_monotonic_ms() + (uint64_t)timeout_ms;
        // The log is read before the clock is checked, so even a timeout of 0 gets one look.
        while (!logged(text)) {
            if (os_monotonic_ms() >= deadline) return false;
            os_sleep_ms(10); // poll interval
        }
        return true;
    }
};

struct call_case {
    const char* name;
    const char* script;
    bool aborted;
};

// A defined 0 is the one result here that cancels. An undef or a die lets the call go ahead, so a
// broken hook does not stop the mail.
TEST_F(PerlCalls, OnCallCancelsOnlyWithZero)
{
    const call_case cases[] = {
        {"zero", "sub on_call { Log(2, \"oc $addr\"); 0 }\n", true},
        {"undef", "sub on_call { Log(2, \"oc $addr\"); undef }\n", false},
        {"dies", "sub on_call { Log(2, \"oc $addr\"); die \"no\\n\" }\n", false},
        {"one", "sub on_call { Log(2, \"oc $addr\"); 1 }\n", false},
    };
    for (const call_case& c : cases) {
        SCOPED_TRACE(c.name);
        peer p;
        // Listening comes before the daemon starts; otherwise the call could find the port closed.
        ASSERT_TRUE(p.listen());
        call(c.script, p.port());
        ASSERT_TRUE(wait_logged("oc 2:5020/5@fidonet"));
        if (c.aborted) {
            ASSERT_TRUE(wait_logged("call aborted by Perl on_call()"));
            // The cancelling must come before the call is announced, not merely before it
            // connects.
            EXPECT_FALSE(logged("call to 2:5020/5@fidonet"));
        } else {
            ASSERT_TRUE(p.accept(WAIT_MS));
            EXPECT_TRUE(logged("call to 2:5020/5@fidonet"));
            EXPECT_FALSE(logged("call aborted by Perl on_call()"));
            p.abort();
        }
        // The newline at the end of the die text keeps Perl from adding script name and line to
        // it.
        EXPECT_EQ(logged("Perl on_call error: no"), std::string(c.name) == "dies");
        EXPECT_EQ(d->stop(6), 0) << d->console();
        d.reset();
    }
}

// The peer sends nothing before it collects the greeting, so @he can hold only the address being
// called. @me replaces the configured addresses, and the domain is added to it.
TEST_F(PerlCalls, OnHandshakeOfACallChoosesOurAddressesBeforeTheyGoOut)
{
    peer p;
    ASSERT_TRUE(p.listen());
    call("sub on_handshake { Log(2, \"oh call=$call he=@he\"); @me = ('2:5020/9999.1'); 0 }\n",
         p.port());
    ASSERT_TRUE(p.accept(WAIT_MS));
    ASSERT_EQ(p.collect_greeting(WAIT_MS), peer_status::ok);
    EXPECT_EQ(p.remote_adr, " 2:5020/9999.1@fidonet");
    EXPECT_TRUE(logged("oh call=1 he=2:5020/5@fidonet"));
    p.abort();
    EXPECT_EQ(d->stop(6), 0);
}

struct error_case {
    const char* name;
    answer how;
    const char* line;  // what on_error logs
};

TEST_F(PerlCalls, OnErrorHearsEveryFailureWithItsWhere)
{
    const error_case cases[] = {
        {"refused", answer::nobody, "oe where=1 addr=2:5020/5@fidonet error={"},
        {"remote error", answer::error, "oe where=2 addr=2:5020/5@fidonet error=go away"},
        {"remote busy", answer::busy, "oe where=3 addr=2:5020/5@fidonet error=too busy"},
        {"time-out", answer::silence, "oe where=4 addr=2:5020/5@fidonet error=Timeout!"},
        {"wrong address", answer::session, "oe where=6 addr=2:5020/5@fidonet error=Remote has no needed AKA"},
        {"no CRAM-MD5", answer::no_md5,
         "oe where=7 addr=2:5020/5@fidonet error=CRAM-MD5 is not supported by remote"},
    };
    for (const error_case& c : cases) {
        SCOPED_TRACE(c.name);
        peer p;
        // A port of 0 means that the peer is to listen and supply its own.
        uint16_t port = c.how == answer::nobody ? norvd_test::free_port() : 0;
        if (!port) {
            ASSERT_TRUE(p.listen());
            port = p.port();
        }
        // The short timeout is set for the silent peer alone; the others should not run into it.
        // The -md after the password is what makes the missing CRAM-MD5 an error.
        call(ON_ERROR, port, c.how == answer::silence ? "timeout 2\n" : "",
             c.how == answer::no_md5 ? "secret -md" : "-");
        if (c.how != answer::nobody) {
            ASSERT_TRUE(p.accept(WAIT_MS));
            if (c.how == answer::error || c.how == answer::busy) {
                ASSERT_TRUE(p.send_greeting("2:5020/5@fidonet"));
                ASSERT_TRUE(p.send_command(c.how == answer::error ? M_ERR : M_BSY,
                                           c.how == answer::error ? "go away" : "too busy"));
            } else if (c.how == answer::session) {
                ASSERT_TRUE(p.send_greeting("2:5020/6@fidonet"));
            } else if (c.how == answer::no_md5) {
                ASSERT_TRUE(p.send_greeting("2:5020/5@fidonet"));
            }
        }
        EXPECT_TRUE(wait_logged(c.line)) << d->log_text();
        // None of these failures may be reported under a where-code that belongs to something
        // else.
        EXPECT_FALSE(logged("oe where=5"));
        p.abort();
        EXPECT_EQ(d->stop(6), 0);
        d.reset();
    }
}

} // namespace

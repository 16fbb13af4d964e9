// Busy flags left by a process that is gone: a killed daemon must not keep
// its nodes busy until kill-old-bsy, neither in a session nor in the scan.
#include <gtest/gtest.h>

#include <fstream>

#include "outbound/bsy.h"
#include "outbound_fixture.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "util/files.h"

namespace {

namespace fs = std::filesystem;
using outb_test::OutboundTest;

// Plants busy flags by hand at the outbound name of 2:5020/2 and lets bsy_add and bsy_check_old
// judge them, so that the process id in the file and the settings decide whether a flag counts as
// abandoned. After the call the file itself is compared with what a takeover, a refusal or a
// removal leaves behind. The id of a gone owner comes from a child that is spawned and waited for;
// id 1 stands for a live one.
class BsyStale : public OutboundTest {
protected:
    // The id of a process that has just ended.
    static int dead_pid()
    {
        int64_t pid = os_spawn("/bin/true", {}, {}, "", "", "");
        EXPECT_GT(pid, 0);
        int code = -1;
        // Until it has been waited for, an ended child still occupies its id and could pass for a
        // live owner.
        EXPECT_EQ(os_wait_process(pid, 10000, &code), 1);
        return (int)pid;
    }
    static std::string text_of(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(BsyStale, AFlagIsTakenOverOnlyFromAProcessThatIsGone)
{
    nodes({"2:5020/2 -"});
    ftn_addr a = addr("2:5020/2");
    const std::string flag = out + "/139c0002.bsy";
    const std::string mine = std::to_string(os_getpid()) + "\n";
    struct {
        const char* what;
        std::string content;
        bool age_only;
        bool taken;
    } cases[] = {
        {"a dead owner", std::to_string(dead_pid()) + "\n", false, true},
        {"a live owner", "1\n", false, false},
        {"this process's id, not held here", mine, false, true},
        {"no process id", "busy\n", false, false},
        {"an empty flag", "", false, false},
        {"a dead owner, judged by age only", std::to_string(dead_pid()) + "\n", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cfg.bsy_age_only = c.age_only;
        std::ofstream(flag, std::ios::binary) << c.content;
        EXPECT_EQ(bsy_add(&a, 'b', &cfg), c.taken);
        EXPECT_EQ(text_of(flag), c.taken ? mine : c.content);
        // Gives up the flag held by this process, or the next case would meet a held address
        // instead of judging the file.
        if (c.taken) bsy_remove(&a, 'b', &cfg);
        fs::remove(flag);
    }
}

TEST_F(BsyStale, TheScanRemovesAFlagOfADeadOwner)
{
    nodes({"2:5020/2 -"});
    ftn_addr a = addr("2:5020/2");
    const std::string flag = out + "/139c0002.csy";
    // 43200 seconds is far more than the age of a file written just now, so only the dead owner
    // can explain a removal.
    cfg.kill_old_bsy = 43200;
    for (bool dead : {true, false}) {
        SCOPED_TRACE(dead ? "dead owner" : "live owner");
        node_get(&cfg, &a)->busy = 0;
        std::ofstream(flag, std::ios::binary) << (dead ? std::to_string(dead_pid()) : "1") << "\n";
        bsy_check_old(&a, flag.c_str(), &cfg);
        EXPECT_EQ(fs::exists(flag), !dead);
        EXPECT_EQ(node_get(&cfg, &a)->busy, dead ? 0 : 'c');
        fs::remove(flag);
    }
}

} // namespace

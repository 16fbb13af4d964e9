// Flag and exec rules, the command macros, the safety check on received
// names, delayed receipt actions and the command runner.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "exec/exec.h"
#include "ftn/ftn_test_util.h"
#include "support/proc_stat.h"
#include "support/temp_tree.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "util/str.h"

namespace {

namespace fs = std::filesystem;
using ftn_test::addr_of;
using ftn_test::log_capture;

// A throw-away tree of the exec tests.
struct scratch : temp_tree {
    scratch() : temp_tree("exec") {}
};

// A file that can't be opened gives an empty string, the same as an empty file, so tests that care
// about the difference also check existence or size. Binary mode keeps the bytes unchanged for
// exact comparison.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Counts whole-line matches, not substrings, so a test can require a message an exact number of
// times.
int count_lines(const std::vector<ftn_test::log_line>& lines, const std::string& text)
{
    int n = 0;
    for (const auto& l : lines)
        if (l.text == text) n++;
    return n;
}

// The exec_remote values built below refer to this array instead of owning addresses, so it has to
// outlive them. The order matters: the first entry is what *A gives, and *A0 to *A2 index the
// entries in turn.
const ftn_addr ADDRS[] = {addr_of("fidonet", 2, 5020, 1, 0), addr_of("fidonet", 2, 5020, 1, 7),
                          addr_of("othernet", 21, 1, 100, 0)};

// The defaults describe a protected, listed peer with a usable host name, so a test names only
// what it changes. The count may be lower than the size of ADDRS, which lets a test show that
// expansion stops at count.
exec_remote remote(int count, bool prot = true, bool listed = true, const char* host = "node.example",
                   const char* ip = "10.1.2.3")
{
    exec_remote r;
    r.addrs = ADDRS;
    r.count = count;
    r.is_protected = prot;
    r.listed = listed;
    r.host = host;
    r.peer_ip = ip;
    return r;
}

TEST(ExecExpand, Macros)
{
    const char* pkt = "/in/0000abcd.pkt";
    // The srif column is the request file path; null means there is none, and then *S stays in the
    // text as written. An address index at or past count gives "-": with count 1, *A1 is "-"
    // although ADDRS holds a second entry. A star that starts no known macro is copied, so **F
    // becomes a star followed by the path. name_used is set by *F in either case but not by *N,
    // even though *N puts the name in as well.
    struct {
        const char* tmpl;
        int count;
        const char* srif;
        const char* want;
        bool name_used;
    } cases[] = {
        {"toss *F", 3, nullptr, "toss /in/0000abcd.pkt", true},
        {"toss *f and *F", 3, nullptr, "toss /in/0000abcd.pkt and /in/0000abcd.pkt", true},
        {"short *N", 3, nullptr, "short /in/0000abcd.pkt", false},
        {"x *A", 3, nullptr, "x 2:5020/1@fidonet", false},
        {"x *a", 1, nullptr, "x 2:5020/1@fidonet", false},
        {"*A,done", 1, nullptr, "2:5020/1@fidonet,done", false},
        {"[*A@]", 3, nullptr, "[2:5020/1@fidonet 2:5020/1.7@fidonet 21:1/100@othernet]", false},
        {"[*a*]", 2, nullptr, "[2:5020/1@fidonet 2:5020/1.7@fidonet]", false},
        {"*A0 *A1 *A2 *A9", 3, nullptr,
         "2:5020/1@fidonet 2:5020/1.7@fidonet 21:1/100@othernet -", false},
        {"*A1", 1, nullptr, "-", false},
        {"*A", 0, nullptr, "-", false},
        {"*P*L *H", 3, nullptr, "11 node.example", false},
        {"ls *.pkt *X *", 3, nullptr, "ls *.pkt *X *", false},
        {"**F", 3, nullptr, "*/in/0000abcd.pkt", true},
        {"freq *S", 3, nullptr, "freq *S", false},
        {"freq *s *F", 3, "/out/0000abcd.srf", "freq /out/0000abcd.srf /in/0000abcd.pkt", true},
        // What a macro puts in is never expanded again.
        {"freq *S", 3, "/out/*F*H.srf", "freq /out/*F*H.srf", false},
    };
    for (const auto& c : cases) {
        exec_expansion e = exec_expand(c.tmpl, pkt, remote(c.count), c.srif);
        EXPECT_EQ(e.text, c.want) << c.tmpl;
        EXPECT_EQ(e.name_used, c.name_used) << c.tmpl;
        // The packet path has only plain characters, so it stays acceptable whichever macros the
        // template uses.
        EXPECT_TRUE(e.path_safe);
    }
    // Both flags print as a digit, 1 or 0. The mixed case below, protected but not listed, gives
    // "10" and so proves which digit belongs to which flag.
    EXPECT_EQ(exec_expand("*P*L", pkt, remote(1, false, false)).text, "00");
    EXPECT_EQ(exec_expand("*P*L", pkt, remote(1, true, false)).text, "10");
}

TEST(ExecExpand, HostTextFallsBackToTheDottedAddress)
{
    struct {
        const char* host;
        const char* ip;
        const char* want;
    } cases[] = {
        {"node.example", "10.1.2.3", "node.example"},
        {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
        {"evil;reboot", "10.1.2.3", "10.1.2.3"},
        {"a b", "10.1.2.3", "10.1.2.3"},
        {"$(id).example", "10.1.2.3", "10.1.2.3"},
        {"-rf", "10.1.2.3", "10.1.2.3"},
        {"", "10.1.2.3", "10.1.2.3"},
        {nullptr, "10.1.2.3", "10.1.2.3"},
        {"bad|host", nullptr, "-"},
        {"bad|host", "", "-"},
        // An IPv6 peer: its address text passes the same check.
        {"::1", "::1", "::1"},
        {"evil;reboot", "2001:db8::5", "2001:db8::5"},
    };
    for (const auto& c : cases) {
        exec_remote r = remote(1, true, true, c.host, c.ip);
        EXPECT_EQ(exec_expand("*H", "/in/a.pkt", r).text, c.want) << (c.host ? c.host : "null");
        // The macro and the direct call must agree, so both are held to the same expected text.
        EXPECT_EQ(exec_host_text(r), c.want);
    }
}

// Every name a remote could use to reach the shell: with the name in the
// command nothing runs; without it the command runs.
TEST(ExecCommand, UnsafeNamesNeverReachTheShell)
{
    scratch t;
    // Several of the names would create this file if a shell interpreted them, so its absence at
    // the end covers all the rounds together.
    const std::string marker = t.file("pwned");
    const std::string names[] = {
        "a;touch " + marker + ";.pkt", "$(touch " + marker + ").pkt", "`touch " + marker + "`.pkt",
        "a'b.pkt", "a\"b.pkt", "a b.pkt", "a|touch " + marker, "a&touch " + marker,
        "a>" + marker, "a\ntouch " + marker, "a\\b.pkt", "a*b.pkt", "\xe4.pkt",
    };
    const std::string ran = t.file("ran");
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = "/in/" + name;
        // The templates vary the macro, the text right after it and the detached prefix, since the
        // name has to be refused in each of these forms. *N is among them, so the refusal can't
        // depend on name_used.
        for (const char* tmpl : {"echo *F", "echo *N", "echo *n>/dev/null", "@@echo *f"}) {
            log_capture log;
            // The first call asks for immediate execution and the second for a delayed one. The
            // list must stay null in both, which shows that a refused command is not queued for
            // later either.
            receipt_action* list = run_exec_command(nullptr, tmpl, path.c_str(), remote(1), true);
            EXPECT_EQ(list, nullptr);
            list = run_exec_command(nullptr, tmpl, path.c_str(), remote(1), false);
            EXPECT_EQ(list, nullptr) << tmpl;
            auto lines = log.lines();
            // The capture is new for each template, so the count of two is exactly one refusal per
            // call. The name is logged through str_printable because some names hold a newline or
            // a byte outside ASCII.
            EXPECT_EQ(count_lines(lines, "Security problem. Execution aborted..."), 2) << tmpl;
            EXPECT_EQ(count_lines(lines, "Invalid filename (" + str_printable(path.c_str()) + ") received!"), 2);
            // rfind with position 0 is a prefix test. run_command logs a line starting with
            // "executing" for what it runs, so no such line may appear here.
            for (const auto& l : lines) EXPECT_NE(l.text.rfind("executing", 0), 0u) << l.text;
        }
        // A command that does not use the name still runs.
        run_exec_command(nullptr, ("echo *A >> " + ran).c_str(), path.c_str(), remote(1), true);
    }
    EXPECT_FALSE(fs::exists(marker));
    std::string expect;
    // Each round appends one line, so the file must hold as many address lines as there are names;
    // a missing line would mean a harmless command was blocked because of the name.
    for (size_t i = 0; i < std::size(names); i++) expect += "2:5020/1@fidonet\n";
    EXPECT_EQ(slurp(ran), expect);
}

// Duplicates are judged on the expanded text. "toss *F" for 1.pkt and 2.pkt makes two entries,
// while "wake" expands to the same text both times and is kept once. New entries go to the front,
// and the repeated toss of 1.pkt doesn't move the older entry.
TEST(ExecCommand, DelayedCommandsAreQueuedOnce)
{
    receipt_action* list = nullptr;
    list = run_exec_command(list, "toss *F", "/in/1.pkt", remote(1), false);
    list = run_exec_command(list, "toss *F", "/in/2.pkt", remote(1), false);
    list = run_exec_command(list, "toss *F", "/in/1.pkt", remote(1), false);
    list = run_exec_command(list, "wake", "/in/1.pkt", remote(1), false);
    list = run_exec_command(list, "wake", "/in/2.pkt", remote(1), false);
    std::vector<std::string> seen;
    for (receipt_action* a = list; a; a = a->next) seen.push_back(std::string(1, a->kind) + a->text);
    EXPECT_EQ(seen, (std::vector<std::string>{"ewake", "etoss /in/2.pkt", "etoss /in/1.pkt"}));
    free_receipt_actions(list);
}

TEST(ReceiptActions, NewestFirstEachOnceAndCapped)
{
    scratch t;
    const std::string out = t.file("order");
    const std::string flag = t.file("toss.now");
    const std::string kept = t.file("kept.flg");
    // An existing flag file with content, used to show that creating a flag doesn't truncate it.
    std::ofstream(kept) << "left alone";
    receipt_action* list = nullptr;
    list = add_receipt_action(list, 'e', ("echo first >> " + out).c_str());
    list = add_receipt_action(list, 'f', flag.c_str());
    list = add_receipt_action(list, 'e', ("echo second >> " + out).c_str());
    list = add_receipt_action(list, 'f', flag.c_str());
    list = add_receipt_action(list, 'e', ("echo first >> " + out).c_str());
    list = add_receipt_action(list, 'f', kept.c_str());
    // The same text as a flag and as a command are two actions.
    list = add_receipt_action(list, 'e', flag.c_str());
    int n = 0;
    for (receipt_action* a = list; a; a = a->next) n++;
    // Seven additions less the repeated flag and the repeated "echo first" leave five. This list
    // is only counted and freed, because its last entry would run a flag path as a command.
    EXPECT_EQ(n, 5);
    free_receipt_actions(list);

    list = nullptr;
    list = add_receipt_action(list, 'e', ("echo first >> " + out).c_str());
    list = add_receipt_action(list, 'f', flag.c_str());
    list = add_receipt_action(list, 'e', ("echo second >> " + out).c_str());
    list = add_receipt_action(list, 'f', kept.c_str());
    log_capture log;
    // Running consumes the list: the pointer is reset afterwards without a call to
    // free_receipt_actions, unlike the lists that are never run. Actions run from the head, so
    // "second" is written before "first".
    run_receipt_actions(list);
    EXPECT_EQ(slurp(out), "second\nfirst\n");
    EXPECT_TRUE(fs::exists(flag));
    EXPECT_EQ(fs::file_size(flag), 0u);
    EXPECT_EQ(slurp(kept), "left alone");
    EXPECT_TRUE(log.has("Creating " + flag, 4));
    EXPECT_TRUE(log.has("Running echo second >> " + out, 4));

    list = nullptr;
    for (int i = 0; i < RECEIPT_ACTIONS_MAX + 50; i++)
        list = add_receipt_action(list, 'f', ("/flags/" + std::to_string(i)).c_str());
    n = 0;
    for (receipt_action* a = list; a; a = a->next) n++;
    // At the cap new entries are refused and the older ones stay. Indexes 0 to RECEIPT_ACTIONS_MAX
    // - 1 fit, so the first text reported as dropped carries the number RECEIPT_ACTIONS_MAX
    // itself.
    EXPECT_EQ(n, RECEIPT_ACTIONS_MAX);
    EXPECT_TRUE(log.has("too many delayed actions, `/flags/" + std::to_string(RECEIPT_ACTIONS_MAX) +
                            "' dropped", 1));
    free_receipt_actions(list);
}

TEST(FlagExec, ImmediateAndDelayedRules)
{
    scratch t;
    config cfg;
    const std::string now = t.file("now.flg"), later = t.file("later.flg"), old = t.file("old.flg");
    std::ofstream(old) << "older";
    // Null leaves the field at its default, so a rule here carries either a flag or a command.
    auto rule = [&](const char* flag, const char* cmd, const char* mask, bool imm) {
        flag_exec_rule r;
        if (flag) r.flag_path = flag;
        if (cmd) r.command = cmd;
        r.mask = mask;
        r.immediate = imm;
        cfg.flag_exec_rules.push_back(r);
    };
    rule(now.c_str(), nullptr, "*.pkt", true);
    rule(later.c_str(), nullptr, "*.PKT", false);
    rule(old.c_str(), nullptr, "*.pkt", true);
    rule(nullptr, "toss *F", "*.pkt", false);
    rule(nullptr, "freq *S", "*.req", false);

    log_capture log;
    receipt_action* list = nullptr;
    // Matching doesn't stop at the first hit: this one file triggers the immediate flags, the
    // delayed flag and the command rule. The "*.PKT" mask matches a lower-case extension, so masks
    // ignore case.
    EXPECT_TRUE(check_flag_exec(&list, "/in/0000ABCD.pkt", &cfg));
    EXPECT_TRUE(fs::exists(now));
    EXPECT_EQ(slurp(old), "older");
    // A delayed flag is only queued at this point; the file appears once run_receipt_actions is
    // called at the end.
    EXPECT_FALSE(fs::exists(later));
    EXPECT_TRUE(log.has("got *.pkt, creating " + now, 4));
    EXPECT_TRUE(log.has("got *.PKT, delayed creating " + later, 4));
    EXPECT_TRUE(log.has("got *.pkt, delayed starting toss *F", 4));
    EXPECT_TRUE(check_flag_exec(&list, "/in/0000abce.pkt", &cfg));
    // Only the last rule matches this name, and that is enough for a true result. The text file
    // below matches no mask and gives false.
    EXPECT_TRUE(check_flag_exec(&list, "/in/0000abce.req", &cfg));
    EXPECT_FALSE(check_flag_exec(&list, "/in/readme.txt", &cfg));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, 'f');
    EXPECT_EQ(list->text, later);
    EXPECT_EQ(list->next, nullptr);  // one delayed flag however many packets
    run_receipt_actions(list);
    EXPECT_TRUE(fs::exists(later));
}

// "exit" is a shell builtin, so getting 3 back shows that the text goes through a shell. 127 is
// the shell's own status for a command it can't find, reported like any other exit code.
TEST(RunCommand, ExitCodesAndLogLines)
{
    struct {
        const char* cmd;
        int rc;
    } cases[] = {{"true", 0}, {"exit 3", 3}, {"/no/such/program 2>/dev/null", 127}};
    for (const auto& c : cases) {
        log_capture log;
        EXPECT_EQ(run_command(c.cmd), c.rc) << c.cmd;
        EXPECT_TRUE(log.has(std::string("executing `") + c.cmd + "'", 3));
        EXPECT_TRUE(log.has("rc=" + std::to_string(c.rc), 3));
    }
}

TEST(RunCommand, DetachedCommandsReturnAtOnce)
{
    for (const char* prefix : {"@", "@@"}) {
        SCOPED_TRACE(prefix);
        // A new tree for each prefix, since a pid file left from the first round would end the
        // wait of the second too early.
        scratch t;
        const std::string pidf = t.file("pid");
        log_capture log;
        // It never ends by itself: the runner must not wait for it.
        EXPECT_EQ(run_command((std::string(prefix) + "echo $$ > " + pidf + ".tmp; mv " + pidf +
                               ".tmp " + pidf + "; exec sleep 100000")
                                  .c_str()),
                  -1);
        // A detached command gives -1 and no exit status, so no line starting with "rc=" may be
        // logged.
        for (const auto& l : log.lines()) EXPECT_NE(l.text.rfind("rc=", 0), 0u) << l.text;
        // The child starts on its own time, so its pid file is awaited for at most ten seconds.
        // The command writes a temporary file and renames it, so the file is complete once it
        // exists.
        uint64_t deadline = os_monotonic_ms() + 10000;
        while (!fs::exists(pidf) && os_monotonic_ms() < deadline) os_sleep_ms(5); // poll
        // This must stop the test on failure, because std::stol throws on the empty text of a
        // missing file.
        ASSERT_TRUE(fs::exists(pidf));
        long pid = std::stol(slurp(pidf));
        proc_info child, me;
        ASSERT_TRUE(proc_stat(pid, &child));
        ASSERT_TRUE(proc_stat(os_getpid(), &me));
        EXPECT_NE(child.sid, me.sid);  // a session of its own
        EXPECT_NE(child.ppid, (long)os_getpid());  // not our child: nothing to reap
        // exec replaces the shell but keeps its pid, so the number in the file is that of the
        // sleep itself. Without this signal it would stay behind for more than a day.
        os_signal_process(pid, 9);
    }
}

} // namespace

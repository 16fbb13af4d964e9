// The guide's file-request example followed as written: norvd-freq's
// configuration and the exec line are read from docs/guide.md, moved
// below a throw-away root, and a second real daemon asks with the guide's
// request list; what the guide promises must arrive, and nothing else.
// Then norvd-freq itself, run as the daemon runs it, against requests that
// try to get out of its directories, passwords, limits and bad input.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/calling_node.h"
#include "support/daemon.h"
#include "support/guide_blocks.h"
#include "support/run_program.h"
#include "support/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using norvd_test::calling_node;
using norvd_test::guide_block;
using norvd_test::path_exists;
using norvd_test::read_file;
using norvd_test::rooted;
using norvd_test::test_daemon;
using norvd_test::write_file;

const char* const TEST = "tests/e2e/freq_test.cpp";

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::vector<std::string> words_of(const std::string& line)
{
    std::vector<std::string> v;
    std::istringstream in(line);
    for (std::string w; in >> w;) v.push_back(w);
    return v;
}

// The served tree of the guide's norvd-freq.conf below root: every dir
// and magic file made, with a few files in each.
void make_served_tree(const std::string& conf)
{
    std::error_code ec;
    for (const std::string& l : lines_of(conf)) {
        std::vector<std::string> w = words_of(l);
        if (w.size() >= 2 && w[0] == "dir") fs::create_directories(w[1], ec);
        if (w.size() >= 3 && w[0] == "magic") {
            fs::create_directories(fs::path(w[2]).parent_path(), ec);
            write_file(w[2], "the nodelist");
        }
        if (w.size() >= 2 && w[0] == "log") fs::create_directories(fs::path(w[1]).parent_path(), ec);
    }
}

TEST(FileRequests, TheGuidesExampleEndToEnd)
{
    temp_tree root("freqroot");
    const std::string conf = rooted(guide_block(TEST, "norvd-freq.conf"), root.str());
    const std::string request = guide_block(TEST, "request");
    std::string exec = rooted(guide_block(TEST, "norvd.conf exec"), root.str());
    ASSERT_FALSE(conf.empty());
    ASSERT_FALSE(request.empty());
    ASSERT_NE(exec.find("/usr/local/sbin/norvd-freq "), std::string::npos) << exec;
    exec.replace(exec.find("/usr/local/sbin/norvd-freq"), 26, NORVD_FREQ_BIN);

    // The configuration's own first line says where it lives.
    std::string conf_path = words_of(lines_of(conf)[0]).back();
    fs::create_directories(fs::path(conf_path).parent_path());
    write_file(conf_path, conf);
    make_served_tree(conf);
    const std::string files = root.str() + "/srv/fido/files";
    const std::string priv = root.str() + "/srv/fido/private";
    ASSERT_TRUE(path_exists(files) && path_exists(priv)) << conf;
    write_file(files + "/files1.txt", "one");
    write_file(files + "/files2.txt", "two");
    write_file(files + "/other.bin", "other");
    write_file(files + "/.files3.txt", "hidden");
    write_file(priv + "/secret.zip", "secret");
    write_file(priv + "/files9.txt", "private, no password asked");

    test_daemon b({exec, {"-s"}});
    ASSERT_TRUE(b.start()) << b.console();

    calling_node a;
    a.extra = "node 2:5020/9999 127.0.0.1:" + std::to_string(b.port()) + " secret\n";
    // The guide's list, without its comment line, for the node called.
    std::string list;
    for (const std::string& l : lines_of(request))
        if (!l.empty() && l[0] != '#') list += l + "\r\n";
    write_file(a.out(std::string(norvd_test::CALLED_BASE) + ".req"), list);
    ASSERT_TRUE(a.start({"-p", "-P", "2:5020/9999"}));
    EXPECT_EQ(a.wait_exit(60000), 0) << a.dump() << b.log_text();

    const std::string in = a.dir() + "/in";
    EXPECT_EQ(read_file(in + "/nodelist.zip"), "the nodelist") << a.dump();
    EXPECT_EQ(read_file(in + "/files1.txt"), "one");
    EXPECT_EQ(read_file(in + "/files2.txt"), "two");
    EXPECT_EQ(read_file(in + "/secret.zip"), "secret");
    EXPECT_FALSE(path_exists(in + "/.files3.txt"));
    EXPECT_FALSE(path_exists(in + "/other.bin"));
    EXPECT_FALSE(path_exists(in + "/files9.txt"));
    // The daemon consumed the request and its SRIF and response files, and
    // norvd-freq wrote its log.
    std::vector<std::string> left;
    for (const char* dir : {"/in", "/out"})
        for (const auto& e : fs::recursive_directory_iterator(b.dir() + dir)) {
            std::string ext = e.path().extension().string();
            if (ext == ".req" || ext == ".srf" || ext == ".rsp") left.push_back(e.path().string());
        }
    EXPECT_TRUE(left.empty()) << left.size() << ": " << (left.empty() ? "" : left[0]);
    const std::string freq_log = read_file(root.str() + "/var/log/norvd/freq.log");
    // The SRIF file named the caller's sysop ("Test Sysop", one word).
    EXPECT_NE(freq_log.find("request from 2:5020/1@fidonet (Test_Sysop): 4 file(s)"),
              std::string::npos)
        << freq_log;
}

// norvd-freq as the daemon runs it, on a served tree of its own.
class FreqProcessor : public ::testing::Test {
protected:
    void SetUp() override
    {
        served = tree.mkdir("served");
        outside = tree.mkdir("outside");
        locked = tree.mkdir("locked");
        write_file(served + "/a.txt", "a");
        write_file(served + "/b.zip", std::string(3000, 'b'));
        write_file(outside + "/secret", "outside");
        write_file(locked + "/l.txt", "locked");
        fs::create_symlink(outside + "/secret", served + "/link-out");
        fs::create_symlink(served + "/a.txt", served + "/link-in");
        conf = tree.file("freq.conf");
        write_conf("");
    }
    void write_conf(const std::string& extra)
    {
        write_file(conf, "dir " + served + "\ndir " + locked + " !pw\n" + extra);
    }
    // Runs the processor on a request list; the response list's lines.
    std::vector<std::string> ask(const std::string& list, run_result* r = nullptr)
    {
        write_file(tree.file("x.req"), list);
        write_file(tree.file("x.srf"), "Sysop Ann\nAKA 2:5020/1@fidonet\nRequestList " +
                                           tree.file("x.req") + "\nResponseList " +
                                           tree.file("x.rsp") + "\nRemoteStatus PROTECTED\n");
        fs::remove(tree.file("x.rsp"));
        run_result got = run_program(NORVD_FREQ_BIN, {conf, tree.file("x.srf")});
        if (r) *r = got;
        return lines_of(read_file(tree.file("x.rsp")));
    }
    std::string real(const std::string& p) { return fs::canonical(p).string(); }
    temp_tree tree{"freq"};
    std::string served, outside, locked, conf;
};

TEST_F(FreqProcessor, NothingFromOutsideTheDirectories)
{
    struct {
        const char* request;
        const char* refusal;   // expected on its console
    } cases[] = {
        {"../outside/secret", "a path, not a file name"},
        {"..", "`..' in the name"},
        {"a..txt", "`..' in the name"},
        {"/etc/passwd", "a path, not a file name"},
        {"c:secret", "a path, not a file name"},
        {"..\\outside\\secret", "a path, not a file name"},
        {"link-out", "leads outside the directory"},
        {"secret", "not found"},
        {".hidden", "not found"},
    };
    write_file(served + "/.hidden", "h");
    for (const auto& c : cases) {
        run_result r;
        std::vector<std::string> got = ask(std::string(c.request) + "\n", &r);
        EXPECT_EQ(r.exit_code, 0) << c.request;
        EXPECT_TRUE(got.empty()) << c.request << ": " << got[0];
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.request << "\n" << r.err;
    }
    // A link that stays inside is served as the file it names, once.
    EXPECT_EQ(ask("link-in\na.txt\n"), std::vector<std::string>{"+" + real(served + "/a.txt")});
}

TEST_F(FreqProcessor, PasswordsWildcardsAndUpdateRequests)
{
    run_result r;
    EXPECT_TRUE(ask("l.txt\n", &r).empty());
    EXPECT_NE(r.err.find("`l.txt': wrong password"), std::string::npos) << r.err;
    EXPECT_TRUE(ask("l.txt !wrong\n", &r).empty());
    EXPECT_NE(r.err.find("wrong password"), std::string::npos) << r.err;
    EXPECT_EQ(ask("L.TXT !pw\n"), std::vector<std::string>{"+" + real(locked + "/l.txt")});
    // A wildcard in any case; the password file stays out of it.
    std::vector<std::string> got = ask("*.TXT\n");
    EXPECT_EQ(got, std::vector<std::string>{"+" + real(served + "/a.txt")});
    // +time: only what changed after it.
    fs::last_write_time(served + "/a.txt", fs::file_time_type::clock::now() - std::chrono::hours(48));
    int64_t yesterday = (int64_t)std::time(nullptr) - 86400;
    EXPECT_TRUE(ask("a.txt +" + std::to_string(yesterday) + "\n", &r).empty());
    EXPECT_NE(r.err.find("not changed since the time asked"), std::string::npos) << r.err;
    EXPECT_EQ(ask("a.txt +1000\n").size(), 1u);
    EXPECT_TRUE(ask("a.txt +soon\n", &r).empty());
    EXPECT_NE(r.err.find("is not a time"), std::string::npos) << r.err;
}

TEST_F(FreqProcessor, LimitsPerRequestList)
{
    // A wildcard over thousands of files sends max-files of them.
    std::string many = tree.mkdir("many");
    for (int i = 0; i < 3000; ++i) write_file(many + "/f" + std::to_string(i) + ".dat", "x");
    write_file(conf, "dir " + many + "\nmax-files 25\n");
    run_result r;
    EXPECT_EQ(ask("*\n", &r).size(), 25u);
    EXPECT_NE(r.err.find("limit of 25 files reached"), std::string::npos) << r.err;
    // Bytes: b.zip (3000) does not fit beside a.txt under 3000.
    write_file(conf, "dir " + served + "\nmax-bytes 3000\n");
    EXPECT_EQ(ask("a.txt\nb.zip\n", &r), std::vector<std::string>{"+" + real(served + "/a.txt")});
    EXPECT_NE(r.err.find("over the limit of 3000 bytes"), std::string::npos) << r.err;
    // A request list is read for 1000 lines at most, lines of 255 characters.
    write_conf("");
    std::string list(300, 'x');
    list += "\n";
    for (int i = 0; i < 1100; ++i) list += "nothing" + std::to_string(i) + "\n";
    ask(list, &r);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.err.find("line 1 longer than 255 characters, ignored"), std::string::npos);
    EXPECT_NE(r.err.find("more than 1000 lines, the rest ignored"), std::string::npos);
}

TEST_F(FreqProcessor, BadConfigurationAndSrifEndWithOne)
{
    struct {
        std::string conf;
        std::string message;
    } cases[] = {
        {"dir /no/such/dir\n", "line 1: /no/such/dir: not a directory"},
        {"max-files many\n", "line 1: many: invalid"},
        {"magic X\n", "line 1: the syntax is incorrect for 'magic'"},
        {"frob x\n", "line 1: the syntax is incorrect for 'frob'"},
        {"# nothing\n", "nothing to serve"},
    };
    for (const auto& c : cases) {
        write_file(conf, c.conf);
        run_result r = run_program(NORVD_FREQ_BIN, {conf, tree.file("none.srf")});
        EXPECT_EQ(r.exit_code, 1) << c.conf;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.conf << r.err;
    }
    write_conf("");
    write_file(tree.file("bad.srf"), "Sysop x\n");
    run_result r = run_program(NORVD_FREQ_BIN, {conf, tree.file("bad.srf")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no RequestList or ResponseList line"), std::string::npos) << r.err;
    r = run_program(NORVD_FREQ_BIN, {conf});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("usage: norvd-freq config srif"), std::string::npos);
}

} // namespace

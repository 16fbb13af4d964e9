// Checks of the Win32 platform backend, built with the Windows programs and
// run under Wine by tests/wine/run: error texts, free-space arithmetic,
// directory streams, text-mode files, renames, the command interpreter,
// short names, locks, events, threads, sockets and the tray keys. Each
// failed check prints its line; the exit code is the number of failures.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/net.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "platform/win32_fs.h"
#include "platform/win32_util.h"
#include "process/win32_tray.h"
#include "util/str.h"

namespace {

// A failed check is counted and the run goes on, so one run shows all the failures it can reach;
// main returns this number as the exit code.
int failures = 0;
int checks = 0;

// These are macros so that the text of the condition and the line number come from the place of
// the check, not from the helper.
#define CHECK(cond) check((cond), #cond, __LINE__)
#define CHECK_EQ_STR(a, b) check_str((a), (b), #a, __LINE__)

void check(bool ok, const char* what, int line)
{
    checks++;
    if (!ok) {
        failures++;
        std::printf("FAIL line %d: %s\n", line, what);
    }
}

// Prints both strings on a mismatch, since the source text of the expression alone would not show
// what came back.
void check_str(const std::string& got, const std::string& want, const char* what, int line)
{
    checks++;
    if (got != want) {
        failures++;
        std::printf("FAIL line %d: %s\n  got:  \"%s\"\n  want: \"%s\"\n", line, what, got.c_str(),
                    want.c_str());
    }
}

// Set by main before the first check group runs; path() builds each scratch file name from it.
std::string g_dir; // a fresh directory for this run

std::string path(const std::string& name) { return g_dir + "\\" + name; }

// Reads in requests of chunk bytes, which must not exceed the 64 bytes of buf. Small chunks are
// used to place a line end across two requests. An open failure comes back as a text that no
// expected content equals, so the caller's comparison fails and prints it.
std::string read_all(const std::string& p, int flags, size_t chunk)
{
    os_file f = os_open(p.c_str(), OS_O_RDONLY | flags);
    std::string out;
    if (f == OS_BAD_FILE)
        return "<cannot open>";
    char buf[64];
    int64_t n;
    while ((n = os_read(f, buf, chunk)) > 0)
        out.append(buf, static_cast<size_t>(n));
    os_close(f);
    return out;
}

// An open failure is not reported here; it shows in the checks that read the file afterwards.
void write_all(const std::string& p, const std::string& text, int flags)
{
    os_file f = os_open(p.c_str(), OS_O_WRONLY | OS_O_CREAT | OS_O_TRUNC | flags);
    if (f == OS_BAD_FILE)
        return;
    os_write(f, text.data(), text.size());
    os_close(f);
}

void error_texts()
{
    CHECK_EQ_STR(error_text(10061), "{10061} Connection refused");
    CHECK_EQ_STR(error_text(10060), "{10060} Connection timed out");
    CHECK_EQ_STR(error_text(10054), "{10054} An existing connection was forcibly closed by the remote host");
    CHECK_EQ_STR(error_text(11001), "{11001} No such host is known.");
    CHECK_EQ_STR(error_text(10048),
                 "{10048} Only one usage of each socket address (protocol/network address/port) is normally permitted");
    // For these socket codes just the form is checked: the number in braces, a space, and then at
    // least one more character of text.
    const int table[] = {10004, 10009, 10013, 10014, 10022, 10024, 10035, 10036, 10037, 10038,
                         10039, 10040, 10041, 10042, 10043, 10044, 10045, 10046, 10047, 10048,
                         10049, 10050, 10051, 10052, 10053, 10054, 10055, 10056, 10057, 10058,
                         10059, 10060, 10061, 10062, 10063, 10064, 10065, 10066, 10067, 10070,
                         10071, 10091, 10092, 10093, 10101, 11001, 11002};
    for (int code : table) {
        std::string want = "{" + std::to_string(code) + "} ";
        std::string got = error_text(code);
        CHECK_EQ_STR(got.substr(0, want.size()), want);
        CHECK(got.size() > want.size());
    }
    // A code no system table knows.
    const int unknown = 0x2ffffff0;
    // 0x2ffffff0 is 805306352 in decimal, the number expected in the text below.
    const char* t = error_text(unknown);
    CHECK_EQ_STR(t, "{805306352} Unknown Win32API error");
    // This compares pointers, not contents: a second call for the same code must hand back the
    // same storage.
    CHECK(error_text(unknown) == t); // cached: the same text object
    // A system message is one line after its prefix.
    std::string denied = error_text(5);
    CHECK_EQ_STR(denied.substr(0, 4), "{5} ");
    // Windows message texts normally end in CR LF, which would break a log line in two if it were
    // kept.
    CHECK(denied.find('\r') == std::string::npos && denied.find('\n') == std::string::npos);
}

void free_space()
{
    struct root_case {
        const char* path;
        const char* root;
    };
    // A bare drive gets its backslash added. A share root ends in a backslash just when the path
    // goes on after the share name. Relative paths and paths without a drive name no root and give
    // an empty string.
    const root_case cases[] = {
        {"C:\\fido\\in", "C:\\"},
        {"d:", "d:\\"},
        {"\\\\server\\share\\in\\sub", "\\\\server\\share\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"in\\sub", ""},
        {"\\fido", ""},
    };
    for (const root_case& c : cases)
        CHECK_EQ_STR(free_space_root(c.path), c.root);
    // The arguments multiply to bytes and the result is in units of 1024: 1 * 512 * 1000 = 512000
    // bytes gives 500.
    CHECK(free_space_from_clusters(1, 512, 1000) == 500);
    CHECK(free_space_from_clusters(8, 512, 1000) == 4000);
    // 256 * 1001 = 256256 bytes is 250.25 units, rounded down. Dividing the cluster size by 1024
    // before multiplying would give 0 here.
    CHECK(free_space_from_clusters(1, 256, 1001) == 250);
    CHECK(free_space_from_clusters(2, 4096, 3) == 24);
    CHECK(free_space_kb(g_dir.c_str()) > 0);
}

void directory_streams()
{
    std::string empty = path("empty");
    CHECK(os_mkdir(empty.c_str()) == 1);
    // A trailing separator of either kind must not change the listing.
    for (std::string p : {empty, empty + "\\", empty + "/"}) {
        dir_stream* d = dir_open(p.c_str());
        CHECK(d != nullptr);
        std::string names;
        // Joining the names checks their number and order in one comparison; an empty directory
        // still lists its two dot entries.
        for (dir_stream* e = dir_read(d); e; e = dir_read(d))
            names += std::string(e->name) + "|";
        CHECK_EQ_STR(names, ".|..|");
        CHECK(dir_close(d) == 1);
    }
    // A missing directory and an empty name both fail with a null stream, and closing a null
    // stream reports 0 instead of crashing.
    CHECK(dir_open(path("missing").c_str()) == nullptr);
    CHECK(dir_open("") == nullptr);
    CHECK(dir_close(nullptr) == 0);
}

void files()
{
    // Text mode: line feeds are CR LF on disk and come back as line feeds,
    // also when a CR LF pair is split between two reads.
    std::string t = path("text.txt");
    write_all(t, "one\ntwo\n", OS_O_TEXT);
    CHECK_EQ_STR(read_all(t, 0, 64), "one\r\ntwo\r\n");
    CHECK_EQ_STR(read_all(t, OS_O_TEXT, 64), "one\ntwo\n");
    CHECK_EQ_STR(read_all(t, OS_O_TEXT, 4), "one\ntwo\n");
    write_all(t, "a\rb\r", 0);
    CHECK_EQ_STR(read_all(t, OS_O_TEXT, 2), "a\rb\r");

    // Exclusive create, renames with and without replacing.
    std::string a = path("a.dat"), b = path("b.dat");
    write_all(a, "A", 0);
    write_all(b, "B", 0);
    CHECK(os_open(a.c_str(), OS_O_RDWR | OS_O_CREAT | OS_O_EXCL) == OS_BAD_FILE);
    CHECK(os_errno() == OS_EEXIST);
    CHECK(os_rename_noreplace(a.c_str(), b.c_str()) == 0);
    CHECK(os_errno() == OS_EEXIST);
    CHECK_EQ_STR(read_all(b, 0, 64), "B");
    CHECK(os_rename(a.c_str(), b.c_str()) == 1);
    CHECK_EQ_STR(read_all(b, 0, 64), "A");
    CHECK(os_rename_noreplace(b.c_str(), a.c_str()) == 1);

    // A file held open can still be removed, except on Windows 9x, which
    // has no sharing for deletion: there it goes once it is closed.
    os_file held = os_open(a.c_str(), OS_O_RDWR);
    CHECK(held != OS_BAD_FILE);
    if (os_is_win9x()) {
        CHECK(os_unlink(a.c_str()) == 0);
        os_close(held);
        CHECK(os_unlink(a.c_str()) == 1);
    } else {
        CHECK(os_unlink(a.c_str()) == 1);
        os_close(held);
    }

    os_stat_info st;
    CHECK(os_stat(path("nothing").c_str(), &st) == 0);
    CHECK(os_errno() == OS_ENOENT);
    CHECK(os_stat(path("nodir\\nothing").c_str(), &st) == 0);
    CHECK(os_errno() == OS_ENOENT);

    // Times and sizes.
    write_all(b, "12345", 0);
    CHECK(os_set_file_time(b.c_str(), 1000000000) == 1);
    CHECK(os_stat(b.c_str(), &st) == 1);
    CHECK(st.mtime == 1000000000);
    CHECK(st.size == 5);
    CHECK(st.is_file && !st.is_dir);
    os_stat_info dir_st;
    CHECK(os_stat(g_dir.c_str(), &dir_st) == 1 && dir_st.is_dir);
    CHECK(dir_st.dev == st.dev && st.dev != -1);
    os_file f = os_open(b.c_str(), OS_O_RDWR);
    CHECK(os_ftruncate(f, 2) == 1);
    CHECK(os_fstat(f, &st) == 1 && st.size == 2);
    CHECK(os_seek(f, 0, 2) == 2);
    os_close(f);

    // Short names: the short form names the same file.
    std::string long_name = path("a rather long file name.text");
    write_all(long_name, "x", 0);
    char shortp[300];
    CHECK(os_short_path(long_name.c_str(), shortp, sizeof shortp) == 1);
    CHECK(os_stat(shortp, &st) == 1 && st.size == 1);
    CHECK(std::strchr(base_name(shortp), ' ') == nullptr);
    CHECK(os_short_path(path("none here").c_str(), shortp, sizeof shortp) == 0);
}

// Windows 9x keeps file positions below 2 GiB: beyond that a write, a seek
// or a size is refused with its own error, and the file stays as it was.
// Windows NT goes past it (the file is sparse on Wine's disk).
void file_limits()
{
    const int64_t two_gib = 0x80000000LL;
    std::string big = path("big.dat");
    write_all(big, "", 0);
    os_file f = os_open(big.c_str(), OS_O_RDWR);
    CHECK(f != OS_BAD_FILE);
    CHECK(os_seek(f, two_gib - 4, 0) == two_gib - 4);
    CHECK(os_write(f, "abc", 3) == 3); // the largest size whose end a position can name
    os_stat_info st;
    if (os_is_win9x()) {
        CHECK(os_write(f, "d", 1) == -1);
        CHECK(os_errno() == ERROR_FILE_TOO_LARGE);
        CHECK(os_seek(f, two_gib, 0) == -1);
        CHECK(os_errno() == ERROR_FILE_TOO_LARGE);
        CHECK(os_seek(f, 1, 1) == -1); // from the current position
        CHECK(os_seek(f, 1, 2) == -1); // from the end
        CHECK(os_ftruncate(f, two_gib + 1) == 0);
        CHECK(os_errno() == ERROR_FILE_TOO_LARGE);
        CHECK(os_fstat(f, &st) == 1 && st.size == two_gib - 1);
        CHECK(os_seek(f, 0, 2) == two_gib - 1);
    } else {
        CHECK(os_write(f, "de", 2) == 2);
        CHECK(os_seek(f, 0, 2) == two_gib + 1);
        CHECK(os_fstat(f, &st) == 1 && st.size == two_gib + 1);
    }
    CHECK(os_seek(f, two_gib - 4, 0) == two_gib - 4);
    char back[4] = {0};
    CHECK(os_read(f, back, 3) == 3);
    CHECK_EQ_STR(back, "abc");
    os_close(f);
    CHECK(os_unlink(big.c_str()) == 1);

    // Stream positions: past 4 GiB on NT, where the C library's own long
    // would wrap; refused beyond 2 GiB on 9x, and no file larger than that
    // is taken there.
    FILE* sf = std::fopen(big.c_str(), "wb+");
    CHECK(sf != nullptr);
    const int64_t beyond = (int64_t(5) << 30) + 3;
    if (os_is_win9x()) {
        CHECK(os_max_file_size() == two_gib - 1);
        CHECK(os_fseek(sf, beyond, SEEK_SET) == -1);
        CHECK(os_errno() == ERROR_FILE_TOO_LARGE);
    } else {
        CHECK(os_max_file_size() >= beyond);
        CHECK(os_fseek(sf, beyond, SEEK_SET) == 0);
        CHECK(os_ftell(sf) == beyond);
        CHECK(std::fwrite("xyz", 1, 3, sf) == 3);
        CHECK(os_fseek(sf, 0, SEEK_END) == 0);
        CHECK(os_ftell(sf) == beyond + 3);
        CHECK(os_fseek(sf, beyond + 1, SEEK_SET) == 0);
        char c = 0;
        CHECK(std::fread(&c, 1, 1, sf) == 1 && c == 'y');
    }
    std::fclose(sf);
    CHECK(os_unlink(big.c_str()) == 1);

    // Appending lands at the end, after what another handle wrote.
    std::string log = path("append.log");
    write_all(log, "one\n", 0);
    os_file a = os_open(log.c_str(), OS_O_WRONLY | OS_O_APPEND);
    os_file b = os_open(log.c_str(), OS_O_WRONLY | OS_O_APPEND);
    CHECK(a != OS_BAD_FILE && b != OS_BAD_FILE);
    CHECK(os_write(a, "two\n", 4) == 4);
    CHECK(os_write(b, "three\n", 6) == 6);
    CHECK(os_write(a, "four\n", 5) == 5);
    os_close(a);
    os_close(b);
    CHECK_EQ_STR(read_all(log, 0, 64), "one\ntwo\nthree\nfour\n");
}

// UTC broken down by the backend's own calendar arithmetic, over the range
// the run-time's call took (1970 to the end of 3000).
void utc_times()
{
    struct tm t;
    struct {
        int64_t when;
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},           // a leap day
        {978307199, 100, 11, 31, 23, 59, 59, 0, 365},      // the end of a leap year
        {4107542400LL, 200, 2, 1, 0, 0, 0, 1, 59},         // 2100 is no leap year
        {32535215999LL, 1100, 11, 31, 23, 59, 59, 3, 364}, // the last second taken
    };
    for (const auto& c : cases) {
        os_gmtime(c.when, &t);
        CHECK(t.tm_year == c.year && t.tm_mon == c.mon && t.tm_mday == c.mday);
        CHECK(t.tm_hour == c.hour && t.tm_min == c.min && t.tm_sec == c.sec);
        CHECK(t.tm_wday == c.wday && t.tm_yday == c.yday);
    }
    for (int64_t out_of_range : {int64_t(-1), int64_t(32535216000LL)}) {
        os_gmtime(out_of_range, &t);
        CHECK(t.tm_year == 0 && t.tm_mday == 0);
    }
    int64_t now = os_time();
    CHECK(now > 1700000000 && now < 4102444800LL);
}

void commands()
{
    // Through the interpreter named by COMSPEC, with its exit code.
    int code = -1;
    // The return value says whether the interpreter ran; the command's own exit code arrives
    // separately, so 7 is no failure here.
    CHECK(os_run_shell("exit 7", &code) == OS_RUN_OK);
    CHECK(code == 7);
    std::string out = path("echo.txt");
    // No space stands before the redirection sign, because echo would write it to the file and the
    // text would be "hello ".
    CHECK(os_run_shell(("echo hello> " + out).c_str(), &code) == OS_RUN_OK && code == 0);
    CHECK_EQ_STR(read_all(out, OS_O_TEXT, 64), "hello\n");
    std::string later = path("later.txt");
    // The call does not wait for the command, so the file is polled for, at most 200 times 50 ms,
    // or ten seconds.
    CHECK(os_start_detached(("echo later> " + later).c_str(), 1, "x") == 1);
    os_stat_info st;
    for (int i = 0; i < 200 && !os_stat(later.c_str(), &st); i++)
        os_sleep_ms(50); // poll interval
    CHECK(os_stat(later.c_str(), &st) == 1);
}

// Lives on the stack of locks_and_threads, so the thread must be done with the fields before that
// function returns; the wait on the event sees to this.
struct shared_state {
    os_mutex* m;
    os_event* done;
    uint32_t tid;
    int unlocked_foreign;
};

void thread_body(void* p)
{
    shared_state* s = static_cast<shared_state*>(p);
    s->tid = os_thread_id();
    // Not the holder: this unlock is ignored, the lock stays taken.
    os_mutex_unlock(s->m);
    s->unlocked_foreign = 1;
    // Posted last: the main thread reads tid and unlocked_foreign once its wait succeeds, so both
    // must be set by then.
    os_event_post(s->done);
}

void locks_and_threads()
{
    shared_state s{os_mutex_create(), os_event_create(), 0, 0};
    CHECK(s.m && s.done);
    // Taken before the thread starts, so that the thread's unlock certainly comes from a stranger
    // while the lock is held.
    CHECK(os_mutex_lock(s.m) == 1);
    CHECK(os_mutex_lock(s.m) == 1); // recursive
    int64_t id = os_thread_create(thread_body, &s, 256 * 1024);
    CHECK(id > 0);
    CHECK(os_event_wait(s.done, 10000) == 1);
    CHECK(s.unlocked_foreign == 1);
    // The id returned to the creator must be the one the thread sees for itself.
    CHECK(static_cast<uint32_t>(id) == s.tid);
    // One unlock for each of the two locks above; a single one would leave the mutex held.
    os_mutex_unlock(s.m);
    os_mutex_unlock(s.m);

    // Auto-reset: one post, one successful wait.
    os_event_post(s.done);
    // The first wait uses up the post, so the next two time out, one at once and one after 20 ms.
    CHECK(os_event_wait(s.done, 0) == 1);
    CHECK(os_event_wait(s.done, 0) == 0);
    CHECK(os_event_wait(s.done, 20) == 0);
    os_event_destroy(s.done);
    os_mutex_destroy(s.m);
}

// The IPv6 texts made where the socket library has no inet_ntop read like
// its own: the longest run of zero groups (the first of equal ones, and
// never a single group) is "::".
void ipv6_texts()
{
    struct {
        const char* text;
        uint8_t bytes[16];
    } cases[] = {
        {"::", {0}},
        {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fe80::", {0xfe, 0x80}},
        {"2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"2001:db8::1:0:0:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}},
        {"2001:db8:0:1:1:1:1:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}},
        {"1:0:0:2::3", {0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}},
        {"abcd:ef01:2345:6789:abcd:ef01:2345:6789",
         {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67,
          0x89}},
    };
    for (const auto& c : cases) {
        char got[64];
        win32::ipv6_text(c.bytes, got, sizeof got);
        CHECK_EQ_STR(got, c.text);
        os_addr a;
        CHECK(os_addr_parse(c.text, &a) == 1 && a.family == OS_AF_INET6);
        CHECK(std::memcmp(a.bytes, c.bytes, 16) == 0);
    }
}

// Addresses and names the way they go where the socket library is that of
// Windows 98: IPv4 through Winsock 1.1's look-ups, IPv6 texts read by
// Winsock 2's reader and written by the backend.
void winsock_of_98()
{
    win32::net_as_winsock_of_98();
    CHECK(os_net_start(nullptr, nullptr) == 1);
    os_addr a;
    char text[64];
    CHECK(os_addr_parse("10.1.2.3", &a) == 1 && a.family == OS_AF_INET);
    os_addr_text(&a, text, sizeof text);
    CHECK_EQ_STR(text, "10.1.2.3");
    CHECK(os_addr_parse("2001:db8::1", &a) == 1 && a.family == OS_AF_INET6);
    os_addr_text(&a, text, sizeof text);
    CHECK_EQ_STR(text, "2001:db8::1");
    for (const char* not_an_address : {"[::1]", "fe80::1%1", "node.example", "1.2.3.4.5", ""})
        CHECK(os_addr_parse(not_an_address, &a) == 0);

    std::vector<os_addr> found;
    CHECK(os_resolve("localhost", OS_AF_UNSPEC, 24554, &found) == 0);
    CHECK(found.size() >= 1 && found[0].family == OS_AF_INET && found[0].port == 24554);
    os_addr_text(found.empty() ? nullptr : &found[0], text, sizeof text);
    CHECK_EQ_STR(text, "127.0.0.1");
    CHECK(os_resolve("localhost", OS_AF_INET6, 24554, &found) != 0 && found.empty());
    CHECK(os_resolve("no-such-host.invalid", OS_AF_UNSPEC, 1, &found) != 0 && found.empty());
    CHECK(os_addr_parse("127.0.0.1", &a) == 1);
    CHECK(os_reverse_lookup(&a, text, sizeof text) == 1 && text[0] != '\0');
    CHECK(os_addr_parse("::1", &a) == 1);
    CHECK(os_reverse_lookup(&a, text, sizeof text) == 0); // IPv4 only
    os_net_stop();
}

void sockets()
{
    int major = 0, minor = 0;
    // Winsock has to be started before any socket call works; the version that was agreed on comes
    // back as 1.1.
    CHECK(os_net_start(&major, &minor) == 1);
    CHECK(major == 1 && minor == 1);

    os_socket l = os_tcp_socket(OS_AF_INET);
    CHECK(os_set_reuseaddr(l) == 1);
    // Port 0 lets the system pick a free port, so the run cannot clash with a running server;
    // os_getsockname then tells which one it was.
    CHECK(os_bind(l, "127.0.0.1", 0) == 1);
    CHECK(os_listen(l, 5) == 1);
    os_addr la;
    CHECK(os_getsockname(l, &la) == 1 && la.port != 0);

    // A port in use is refused, whatever the listener asked for.
    os_socket second = os_tcp_socket(OS_AF_INET);
    // On Windows SO_REUSEADDR lets a second socket take a port already in use. The bind must fail
    // all the same, with 10048, address in use.
    os_set_reuseaddr(second);
    CHECK(os_bind(second, "127.0.0.1", la.port) == 0);
    CHECK(os_net_errno() == 10048);
    os_closesocket(second);

    // No client has connected yet, so the poll runs into its time-out and reports 0.
    CHECK(os_poll(l, OS_POLL_READ, 20) == 0);
    os_socket c = os_tcp_socket(OS_AF_INET);
    os_addr to = os_addr_from_ipv4(0x7f000001, la.port);
    // The system completes the connection from the listen queue before it is accepted, which is
    // why one thread can play both ends.
    CHECK(os_connect(c, &to, 5) == 1);
    CHECK(os_poll(l, OS_POLL_READ, 5000) == OS_POLL_READ);
    os_addr peer;
    os_socket a = os_accept(l, &peer);
    CHECK(a != OS_BAD_SOCKET);
    char text[32];
    os_addr_text(&peer, text, sizeof text);
    CHECK_EQ_STR(text, "127.0.0.1");
    CHECK(os_send(c, "ping", 4) == 4);
    char buf[8] = {};
    CHECK(os_poll(a, OS_POLL_READ, 5000) == OS_POLL_READ);
    CHECK(os_recv(a, buf, sizeof buf) == 4 && std::memcmp(buf, "ping", 4) == 0);

    // Non-blocking: an empty socket would block, and says so.
    CHECK(os_set_nonblocking(a) == 1);
    // The four bytes were read above, so nothing is waiting. The error is fetched only after recv
    // has returned -1, as && fixes the order.
    CHECK(os_recv(a, buf, sizeof buf) == -1 && os_net_would_block(os_net_errno()));
    // The peer going away reads as the end.
    os_closesocket(c);
    // A closed peer makes the socket readable, and recv then gives 0; on this non-blocking socket
    // that is how the end differs from "nothing yet", which is -1.
    CHECK(os_poll(a, OS_POLL_READ, 5000) == OS_POLL_READ);
    CHECK(os_recv(a, buf, sizeof buf) == 0);
    os_closesocket(a);

    // Nobody listens on the listener's port once it is closed: refused.
    os_closesocket(l);
    os_socket r = os_tcp_socket(OS_AF_INET);
    // The listener must be closed before this, or the connect would succeed.
    CHECK(os_connect(r, &to, 5) == 0);
    CHECK(os_net_errno() == OS_NET_ECONNREFUSED);
    os_closesocket(r);

    std::vector<os_addr> found;
    // A numeric address gives exactly one entry, with the port passed in already filled in.
    CHECK(os_resolve("127.0.0.1", OS_AF_INET, 24554, &found) == 0 && found.size() == 1 &&
          found[0].port == 24554);
    // Comes last, once the sockets opened above are closed.
    os_net_stop();
}

void tray_keys()
{
    // One size runs through all the checks, so each starts from the result of the one before: 80
    // to 90 columns and back, 300 to 310 rows and back. Each accepted key changes one side by 10.
    COORD size = {80, 300};
    CHECK(console_resized(&size, VK_RIGHT, SHIFT_PRESSED) && size.X == 90 && size.Y == 300);
    CHECK(console_resized(&size, VK_DOWN, SHIFT_PRESSED) && size.Y == 310);
    CHECK(console_resized(&size, VK_UP, SHIFT_PRESSED) && size.Y == 300);
    CHECK(console_resized(&size, VK_LEFT, SHIFT_PRESSED) && size.X == 80);
    // Without Shift, or with a key that is no arrow, the function returns false and must leave the
    // size alone.
    CHECK(!console_resized(&size, VK_RIGHT, 0) && size.X == 80);
    CHECK(!console_resized(&size, 'A', SHIFT_PRESSED) && size.X == 80 && size.Y == 300);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::printf("usage: win_platform_check scratch-directory [9x]\n");
        return 100;
    }
    g_dir = argv[1];
    os_mkdir(g_dir.c_str());

    // The family the prefix says it is.
    if (argc > 2 && std::strcmp(argv[2], "9x") == 0)
        CHECK(os_is_nt() == 0 && os_is_win9x() == 1);
    else
        CHECK(os_is_nt() == 1 && os_is_win9x() == 0);
    CHECK_EQ_STR(os_name(), "Win32");
    CHECK(PATH_SEP == '\\');
    error_texts();
    free_space();
    directory_streams();
    files();
    file_limits();
    utc_times();
    commands();
    locks_and_threads();
    sockets();
    tray_keys();
    ipv6_texts();
    winsock_of_98(); // last: it leaves the socket calls in that form

    std::printf("%d checks, %d failed\n", checks, failures);
    return failures;
}

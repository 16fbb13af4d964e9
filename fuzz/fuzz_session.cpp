// Whole sessions through the real session code: run_session on its own
// thread over a loopback connection, the fuzzer's bytes playing the remote
// on the answering or the calling side. The first input byte chooses the
// side and what the remote agrees to before the bytes are let loose:
//
//   bit 0  the daemon calls (else it answers)
//   bit 1  CRYPT: offer it, answer with CRAM-MD5, and encipher the bytes
//   bit 2  raw: no scripted handshake, the bytes come from the first one
//   bit 3  ND in our options      bit 4  NR in our options
//   bit 5  the daemon has files and a packet to send
//   bit 6  CRAM-MD5 without CRYPT (answering side)
//   bit 7  present an unlisted address instead of the protected one
//
// The rest are raw bytes (block headers and all) sent after the handshake.
// After each session the scratch tree is checked: nothing the remote named
// may land outside the inbound, the partial area or the outbound.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "config/config.h"
#include "fuzz_common.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/thread.h"
#include "protocol/sessions.h"
#include "protocol/driver.h"
#include "support/norvp_peer.h"
#include "support/session_thread.h"

namespace {

namespace fs = std::filesystem;
using norvp_test::peer;
using norvp_test::peer_status;

const int64_t FILE_TIME = 1700000000;

struct world {
    fs::path dir;
    config* cfg = nullptr;
    ftn_node* node = nullptr;
    os_socket listener = OS_BAD_SOCKET;
    uint16_t port = 0;
};
world W;

void set_up()
{
    fuzz::quiet_log();
    W.dir = fuzz::scratch("session");
    for (const char* d : {"in", "insec", "tmp", "out", "files"}) fs::create_directories(W.dir / d);
    const std::string d = W.dir.string();
    fuzz::put_file(W.dir / "norvd.conf",
                   "loglevel 10\n"
                   "domain fidonet " + d + "/out 2\n"
                   "address 2:5020/9999@fidonet 2:5020/9999.1@fidonet\n"
                   "sysname \"fuzz node\"\nsysop \"Fuzz Sysop\"\nlocation \"Nowhere\"\nnodeinfo \"TCP,IBN\"\n"
                   "inbound " + d + "/in\n"
                   "inbound-nonsecure " + d + "/insec\n"
                   "temp-inbound " + d + "/tmp\n"
                   "timeout 3\n"
                   "check-pkthdr all bad\n"
                   "skip unsecure 1 *.exe\n"
                   "node 2:5020/1 - secret\n"
                   "node 2:5020/2 - md5pass -md\n"
                   "node 2:5020/3 - - -nd\n");
    if (!config_read((W.dir / "norvd.conf").c_str())) __builtin_trap();
    W.cfg = config_acquire();
    ftn_addr a;
    if (!addr_parse("2:5020/1@fidonet", &a, W.cfg)) __builtin_trap();
    W.node = node_get(W.cfg, &a);
    if (!W.node) __builtin_trap();

    W.listener = os_tcp_socket(OS_AF_INET);
    if (os_bind(W.listener, "127.0.0.1", 0) != 1 || os_listen(W.listener, 4) != 1) __builtin_trap();
    os_addr at;
    if (os_getsockname(W.listener, &at) != 1) __builtin_trap();
    W.port = at.port;
}

bool is_zone_outbound(const std::string& name) { return name.compare(0, 4, "out.") == 0; }

// A fresh tree for every case: an empty inbound and partial area, and
// the outbound as the flags ask.
void reset_tree(bool with_files)
{
    for (const char* d : {"in", "insec", "tmp", "out", "files"}) fuzz::clear_dir(W.dir / d);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(W.dir, ec))
        if (is_zone_outbound(e.path().filename().string())) fs::remove_all(e.path(), ec);
    if (!with_files) return;
    const std::string files = (W.dir / "files").string();
    fuzz::put_file(W.dir / "files/kept.txt", "a file that stays\n");
    fuzz::put_file(W.dir / "files/gone.txt", "a file that goes\n");
    os_set_file_time((files + "/kept.txt").c_str(), FILE_TIME);
    os_set_file_time((files + "/gone.txt").c_str(), FILE_TIME);
    // 2:5020/1 in zone 2 of the default domain: 139c0001.
    fuzz::put_file(W.dir / "out/139c0001.flo", files + "/kept.txt\n^" + files + "/gone.txt\n");
    std::string pkt(60, '\0');
    pkt[18] = 2;
    fuzz::put_file(W.dir / "out/139c0001.out", pkt);
    os_set_file_time((W.dir / "out/139c0001.out").c_str(), FILE_TIME);
}

std::string options(uint8_t flags)
{
    std::string opt = "NDA";
    if (flags & 8) opt += " ND";
    if (flags & 16) opt += " NR";
    if (flags & 2) opt += " CRYPT";
    return opt;
}

// Plays the remote's part of the handshake; false when the daemon ended
// it early (the raw bytes are still sent: they meet a closing session).
void script_handshake(peer& p, uint8_t flags)
{
    const bool calling = flags & 1, crypt = flags & 2, cram = crypt || (flags & 64);
    const std::string adr = (flags & 128) ? " 2:5020/77@fidonet" : " 2:5020/1@fidonet";
    if (!calling) {
        if (p.collect_greeting(3000) != peer_status::ok) return;
        p.send_greeting(adr, options(flags));
        std::string answer = "secret";
        if (cram && !p.cram_answer("secret", answer)) answer = "secret";
        p.send_command(norvp_test::M_PWD, answer);
        if (crypt) p.start_cipher("secret", true);
        return;
    }
    if (cram) p.offer_challenge();
    p.send_greeting(adr);
    p.send_command(norvp_test::M_NUL, "OPT " + options(flags));
    p.send_command(norvp_test::M_OK, "secure");
    if (crypt) p.start_cipher("secret", false);
}

// Everything in the scratch tree must be in one of its directories. The
// outbounds of other zones (made for busy flags of the remote's
// addresses) may only hold directories once the session is over: a flag
// left there would keep the node busy.
void check_tree()
{
    static const std::set<std::string> known = {"in", "insec", "tmp", "out", "files", "norvd.conf"};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(W.dir, ec)) {
        const std::string name = e.path().filename().string();
        if (known.count(name)) continue;
        if (!is_zone_outbound(name) || !e.is_directory()) __builtin_trap();
        for (const auto& f : fs::recursive_directory_iterator(e.path(), ec))
            if (!f.is_directory()) __builtin_trap();
    }
    for (const char* d : {"in", "insec", "tmp"})
        for (const auto& e : fs::directory_iterator(W.dir / d, ec)) {
            if (!e.is_directory()) continue;
            // The journal of received files is the one directory of the
            // partial area: a directory per remote, empty files in it.
            // A received name never makes a directory.
            if (e.path().filename() != ".norvd-dupes") __builtin_trap();
            for (const auto& r : fs::directory_iterator(e.path(), ec)) {
                if (!r.is_directory()) __builtin_trap();
                for (const auto& f : fs::directory_iterator(r.path(), ec))
                    if (!f.is_regular_file() || f.file_size() != 0) __builtin_trap();
            }
        }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    reset_tree(flags & 32);

    peer p;
    p.send_timeout_ms = 5000;
    if (!p.connect(W.port, 5000)) __builtin_trap();
    os_socket ours = os_accept(W.listener, nullptr);
    if (ours == OS_BAD_SOCKET) __builtin_trap();

    session_run run{ours, (flags & 1) ? W.node : nullptr, W.cfg, os_event_create(), "fuzz.peer"};
    if (os_thread_create(session_thread, &run, 256 * 1024) < 0) __builtin_trap();

    if (!(flags & 4)) script_handshake(p, flags);
    if (size > 1) p.send_raw(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    p.shutdown_write();
    p.wait_closed(10000);
    p.abort();
    // The session must end on its own once the remote has gone.
    if (os_event_wait(run.done, 20000) != 1) __builtin_trap();
    os_event_destroy(run.done);
    check_tree();
    return 0;
}

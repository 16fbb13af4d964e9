// File transfer as the scripted peer plays it in whole-program tests: a
// session wrapper that logs in, counts end-of-batch markers, answers the
// daemon's files (M_GET for what it already holds, M_GOT when complete)
// and streams large files both ways through MD5 instead of whole-file
// buffers; plus helpers to look at the daemon's inbound and outbound.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/daemon.h"
#include "support/norvp_peer.h"

namespace xfer_test {

const int XFER_WAIT_MS = 15000;

// The words of an M_FILE / M_GET / M_GOT / M_SKIP argument.
struct wire_file {
    std::string name;
    int64_t size = -1, time = -1, offset = -1;
};
bool parse_wire(const std::string& text, wire_file& out);
std::string wire_text(const std::string& name, int64_t size, int64_t time);

// n bytes of a repeatable pseudo-random pattern; another seed, other bytes.
std::string pattern(size_t n, unsigned seed);

std::string md5_hex(const std::string& bytes);
// Streams the file through MD5; "" when it cannot be read.
std::string md5_file(const std::string& path);
// A file of size bytes that is all holes except a short marker every
// 256 MiB and at the end, so that a shift or a lost block shows.
bool make_sparse(const std::string& path, int64_t size);
int64_t file_size(const std::string& path); // -1 when missing

// Size of the only partial data file (8 hex digits + ".dt") in dir, -1
// when there is none, -2 when there are several.
int64_t partial_size(const std::string& dir);
// Polls until the partial in dir holds at least n bytes.
bool wait_partial(const std::string& dir, int64_t n, int timeout_ms = XFER_WAIT_MS);
// Polls until dir holds one partial and it is exactly n bytes: while one
// file's partial is replaced by the next, the old one can still be there.
bool wait_only_partial(const std::string& dir, int64_t n, int timeout_ms = XFER_WAIT_MS);
// Names of the plain files directly in dir, sorted.
std::vector<std::string> list_files(const std::string& dir);
// Polls until path exists (or, with gone, no longer exists).
bool wait_path(const std::string& path, bool gone = false, int timeout_ms = XFER_WAIT_MS);

// A file the daemon sent us.
struct got_file {
    wire_file announced;  // the M_FILE that started the data
    bool asked_offset = false; // the daemon announced it with offset -1 first
    std::string content;  // unless hashing only
    std::string md5;      // of the whole file, ours plus what arrived
};

class remote {
public:
    norvp_test::peer p;
    int eobs_in = 0, eobs_out = 0;
    std::vector<norvp_test::peer_block> answers; // commands besides M_NUL/M_EOB, in order
    std::vector<got_file> got;                   // files completed by finish()

    // Bytes we already hold of a file the daemon will offer (by wire name
    // or, with "*", for any name): answered with M_GET from there.
    std::map<std::string, std::string> holding;
    bool hash_only = false;   // keep only the MD5 of what the daemon sends
    bool answer_got = true;   // complete files are confirmed with M_GOT
    int stray_data = 0;       // data blocks that came with no file announced

    // Connects (from the local address from, when given), reads the
    // greeting, presents addrs with the plain password and options, and
    // waits for M_OK (its text into ok_text).
    bool login(const norvd_test::test_daemon& d, const std::string& addrs = "2:5020/1@fidonet",
               const std::string& pwd = "secret", const std::string& opt = "NDA",
               const char* ver = "VER norvp_peer/1.0 norvp/1.1", const char* from = nullptr);
    std::string ok_text;

    // The next command other than M_NUL and M_EOB (which are counted).
    norvp_test::peer_status next_answer(norvp_test::peer_block& out, int timeout_ms = XFER_WAIT_MS);
    bool send_eob();
    // M_FILE and blocks read from a local file (streamed), from offset;
    // with until >= 0 the data stops there (the announcement is whole).
    bool send_path(const std::string& name, const std::string& path, int64_t mtime,
                   int64_t offset = 0, int64_t until = -1);

    // Ends our batch and serves the daemon to the end of the session:
    // receives its files, answers them, and sends an M_EOB for each batch
    // it opens. closed when the daemon ended the session in time.
    norvp_test::peer_status finish(int timeout_ms = XFER_WAIT_MS);
    // The same without our M_EOB first (it was sent already).
    norvp_test::peer_status serve(int timeout_ms = XFER_WAIT_MS);
    // Handles one M_FILE of the daemon: M_GET or data; got is appended
    // when the file completes.
    norvp_test::peer_status take_file(const norvp_test::peer_block& file_cmd, int timeout_ms);

private:
    std::vector<std::string> pending_asked_; // names we answered with M_GET
};

} // namespace xfer_test

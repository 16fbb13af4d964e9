// Response lists as a request processor leaves them: the input is the
// list, read back by parse_response into a send queue that is then sized,
// walked and freed. "%D" in the input stands for a directory of the
// scratch tree holding plain files, an empty one, a subdirectory and
// symbolic links, so that the predictors meet real paths; it is also the
// working directory, with files whose names look like full paths of other
// systems, so that relative names meet real files too. The list is only
// read: the scratch tree must look the same afterwards, and the queue may
// hold at most one list's worth of plain files.
#include <filesystem>
#include <map>
#include <string>

#include "config/config.h"
#include "exec/srif.h"
#include "ftn/addr.h"
#include "fuzz_common.h"
#include "outbound/queue.h"

namespace {

namespace fs = std::filesystem;

fs::path DIR, FILES, RSP;
config* CFG = nullptr;
ftn_addr ADDR;

// Every path of the scratch tree (links not followed) with its size.
std::map<std::string, uintmax_t> snapshot()
{
    std::map<std::string, uintmax_t> all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(DIR, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        const fs::directory_entry& e = *it;
        if (e.path() == RSP) continue;
        uintmax_t size = e.is_regular_file(ec) && !e.is_symlink(ec) ? e.file_size(ec) : 0;
        all[e.path().string()] = size;
    }
    return all;
}
std::map<std::string, uintmax_t> BEFORE;

std::string expand(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    const std::string dir = FILES.string();
    std::string out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '%' && i + 1 < in.size() && in[i + 1] == 'D') {
            out += dir;
            i++;
        } else {
            out += in[i];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("srif");
    FILES = DIR / "files";
    fs::create_directories(DIR / "out");
    fs::create_directories(FILES / "sub");
    fuzz::put_file(FILES / "a.zip", "archive");
    fuzz::put_file(FILES / "b.pkt", std::string(60, '\0'));
    fuzz::put_file(FILES / "empty", "");
    fuzz::put_file(FILES / "sub/c.txt", "in a subdirectory\n");
    fuzz::put_file(FILES / "with space", "x");
    fuzz::put_file(FILES / "C:a.zip", "drive letter");
    fuzz::put_file(FILES / "\\a.zip", "backslash");
    std::error_code ec;
    fs::current_path(FILES, ec);
    fs::create_symlink(FILES / "a.zip", FILES / "link", ec);
    fs::create_directory_symlink(FILES / "sub", FILES / "dirlink", ec);
    fs::create_symlink(FILES / "nowhere", FILES / "dangling", ec);
    CFG = fuzz::read_config(DIR, "domain fidonet " + (DIR / "out").string() +
                            " 2\naddress 2:5020/9999@fidonet\n"
                            "node 2:5020/1 - secret\n");
    if (!addr_parse("2:5020/1@fidonet", &ADDR, CFG)) __builtin_trap();
    RSP = DIR / "out/139c0001.rsp";
    BEFORE = snapshot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::put_file(RSP, expand(data, size));
    queue_item* q = parse_response(nullptr, RSP.c_str(), &ADDR, CFG);

    int n = 0;
    for (queue_item* i = q; i; i = i->next) {
        n++;
        // Only full paths of plain files, with the list's own actions.
        std::error_code ec;
        if (i->path[0] != '/' || !fs::is_regular_file(i->path, ec)) __builtin_trap();
        if (i->action != 0 && i->action != 'a' && i->action != 'd') __builtin_trap();
        if (i->flavour != 'h' || i->kind != 0) __builtin_trap();
        if (i->next && i->next->prev != i) __builtin_trap();
    }
    if (n > RESPONSE_FILES_MAX) __builtin_trap();

    int64_t mail = 0, files = 0;
    queue_sizes(q, &mail, &files);
    if (mail < 0 || files < 0) __builtin_trap();
    // The first item goes out, as a session would take it.
    if (q && queue_next(q, &ADDR, 1) != q) __builtin_trap();
    queue_free(q);

    // Reading a list changes nothing: not the list, not what it names.
    if (!fs::exists(RSP) || snapshot() != BEFORE) __builtin_trap();
    return 0;
}

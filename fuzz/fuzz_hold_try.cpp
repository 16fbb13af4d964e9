// Hold and try files as another program (or a crash) may have left them:
// the input's first byte picks which, the rest is the file. A hold file
// is read as the scan reads it; a try file is counted on by a failure or
// a success, and must then hold a whole record.
#include "config/config.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "fuzz_common.h"
#include "outbound/hold.h"
#include "outbound/try.h"
#include "protocol/session.h"

namespace {
std::filesystem::path DIR;
config* CFG = nullptr;
ftn_addr ADDR;
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("holdtry");
    std::filesystem::create_directories(DIR / "out");
    CFG = fuzz::read_config(DIR, "domain fidonet " + (DIR / "out").string() +
                            " 2\naddress 2:5020/9999@fidonet\n"
                            "try 3\nhold 600\n"
                            "node 2:5020/1 - secret\n");
    if (!addr_parse("2:5020/1@fidonet", &ADDR, CFG)) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const std::filesystem::path hld = DIR / "out/139c0001.hld", tr = DIR / "out/139c0001.try";
    std::error_code ec;
    std::filesystem::remove(hld, ec);
    std::filesystem::remove(tr, ec);
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        fuzz::put_file(hld, body);
        read_hold(&ADDR, hld.c_str(), CFG);
        return 0;
    }
    fuzz::put_file(tr, body);
    const std::string text = fuzz::as_text(data + 1, size - 1);
    if (data[0] & 2)
        try_succeeded(&ADDR, text.c_str(), CFG);
    else
        try_failed(&ADDR, text.c_str(), BAD_IO, CFG);
    std::string rec;
    {
        std::ifstream f(tr, std::ios::binary);
        rec.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    if (rec.size() < 5 || rec.size() != 5 + (unsigned char)rec[4]) __builtin_trap();
    return 0;
}

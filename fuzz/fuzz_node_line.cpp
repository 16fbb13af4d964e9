// `node` and `defnode` lines through the configuration reader: the line
// is the input (its first byte picks the keyword), after a base
// configuration with domains; the nodes it made are printed back.
#include "config/config.h"
#include "config/reader_state.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "fuzz_common.h"

namespace {
std::filesystem::path DIR;
std::string BASE;

int print_node(ftn_node* n, void*)
{
    addr_string(n->addr, 1);
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    DIR = fuzz::scratch("node");
    BASE = "domain fidonet " + (DIR / "out").string() + " 2\n"
           "domain fido alias-for fidonet\n"
           "address 2:5020/9999@fidonet\n";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::string line = fuzz::as_text(data + 1, size - 1);
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    fuzz::put_file(DIR / "node.conf", BASE + ((data[0] & 1) ? "defnode " : "node ") + line + "\n");
    config cfg;
    config_reader_reset();
    config_read_file(&cfg, (DIR / "node.conf").c_str());
    node_foreach(&cfg, print_node, nullptr);
    return 0;
}

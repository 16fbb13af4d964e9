// Handlers of the generic keyword kinds: texts, file paths, directories,
// numbers, flags, ports, the inbound name case and mask lists. Each writes
// the row's target field of the configuration being read.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_error.h"
#include "config/handlers.h"
#include "ftn/hostlist.h"
#include "platform/fs.h"
#include "util/number.h"
#include "util/str.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

char* text_field(config* cfg, const keyword_row* row) {
    return static_cast<char*>(row->field(cfg));
}

int* int_field(config* cfg, const keyword_row* row) {
    return static_cast<int*>(row->field(cfg));
}

// A decimal number within the 32-bit range.
bool read_int(const char* s, int* out) {
    auto v = parse_decimal(s, INT32_MIN, INT32_MAX);
    if (!v) return false;
    *out = static_cast<int>(*v);
    return true;
}

// Copies a value into its field whole. A value that does not fit is
// refused: a cut path, address or proxy setting would name something
// else. The message names the keyword, not the value, which may hold a
// proxy password.
int copy_whole(char* dst, const char* value, const keyword_row* row) {
    const size_t cap = static_cast<size_t>(row->arg1);
    if (strlen(value) >= cap)
        return config_error("%s: value longer than %d characters", row->keyword, static_cast<int>(cap - 1));
    str_copy_n(dst, value, cap);
    return 1;
}

} // namespace

// Texts only shown to the remote (row->arg2 set) are cut to their field;
// every other text is held whole or refused.
CONFIG_HANDLER(handle_text) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    if (row->arg2) {
        str_copy_n(text_field(cfg, row), argv[0], static_cast<size_t>(row->arg1));
        return 1;
    }
    return copy_whole(text_field(cfg, row), argv[0], row);
}

CONFIG_HANDLER(handle_path) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    char* dst = text_field(cfg, row);
    if (!copy_whole(dst, argv[0], row)) return 0;
    size_t n = strlen(dst);
    if (n > 0 && is_sep(dst[n - 1]))
        return config_error("unexpected `%c' at the end of filename", dst[n - 1]);
    return 1;
}

CONFIG_HANDLER(handle_dir) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    char* dst = text_field(cfg, row);
    if (!copy_whole(dst, argv[0], row)) return 0;
    // A root directory keeps its one separator.
    size_t n = strlen(dst);
    while (n > 1 && is_sep(dst[n - 1])) dst[--n] = '\0';
    os_stat_info st;
    if (!os_stat(dst, &st) || !st.is_dir) return config_error("%s: incorrect directory", argv[0]);
    return 1;
}

CONFIG_HANDLER(handle_number) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    int v = 0;
    if (!read_int(argv[0], &v)) return config_error("%s: expecting a number", argv[0]);
    *int_field(cfg, row) = v;
    if ((row->arg1 != KW_UNBOUNDED && v < row->arg1) ||
        (row->arg2 != KW_UNBOUNDED && v > row->arg2))
        return config_error("%i: incorrect value", v);
    return 1;
}

CONFIG_HANDLER(handle_flag) {
    (void)argv;
    if (argc != 0) return config_error("the syntax is incorrect for '%s'", row->keyword);
    *int_field(cfg, row) = 1;
    return 1;
}

CONFIG_HANDLER(handle_port) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    int port = parse_port(argv[0]);
    if (port == 0) return config_error("%s: bad port number", argv[0]);
    *int_field(cfg, row) = port;
    return 1;
}

CONFIG_HANDLER(handle_inboundcase) {
    static const char* const names[] = {"save", "upper", "lower", "mixed"};
    if (argc == 1)
        for (int i = 0; i < 4; ++i)
            if (str_icmp(argv[0], names[i]) == 0) {
                *int_field(cfg, row) = i;
                return 1;
            }
    return config_error("the syntax is incorrect for '%s'", row->keyword);
}

// Octal permission bits, as the shell's umask takes them: 1 to 3 digits
// after any leading zeros.
CONFIG_HANDLER(handle_umask) {
    if (argc != 1) return config_error("%d argument(s) required", 1);
    const char* p = argv[0];
    while (*p == '0' && p[1]) ++p;
    int v = 0;
    size_t n = 0;
    for (; p[n]; ++n) {
        if (n == 3 || p[n] < '0' || p[n] > '7')
            return config_error("%s: expecting an octal mask (000 to 777)", argv[0]);
        v = v * 8 + (p[n] - '0');
    }
    *int_field(cfg, row) = v;
    return 1;
}

CONFIG_HANDLER(handle_masks) {
    if (argc < 1) return config_error("the syntax is incorrect for '%s'", row->keyword);
    auto* list = static_cast<std::vector<std::string>*>(row->field(cfg));
    for (int i = 0; i < argc; ++i) list->emplace_back(argv[i]);
    return 1;
}

// Flow files: reading the lines that still have work and translating the
// paths they name by the ftrans pairs.
#include "outbound/flow.h"

#include <cctype>
#include <cstring>

#include "config/config.h"
#include "platform/fs.h"
#include "util/path.h"
#include "util/str.h"

int read_flow_piece(char* line, FILE* stream)
{
    // A longer line leaves its rest for the next call, so callers see that rest as a line of its
    // own.
    if (!std::fgets(line, FLOW_LINE_SIZE, stream)) return 0;
    size_t n = std::strlen(line);
    while (n > 0 && std::isspace((unsigned char)line[n - 1])) line[--n] = 0;
    return 1;
}

int read_flow_line(char* path, char* action, FILE* stream)
{
    int64_t start;
    return read_flow_line_at(path, action, &start, stream);
}

int read_flow_line_at(char* path, char* action, int64_t* line_start, FILE* stream)
{
    char line[FLOW_LINE_SIZE];
    // The offset is taken anew before each read, so skipped lines never count as the start: after
    // "~a" and a one-byte newline, "^/x" gives offset 3, path "/x" and action 'd'.
    for (;;) {
        *line_start = os_ftell(stream);
        if (!read_flow_piece(line, stream)) break;
        if (!line[0] || line[0] == '~') continue;
        const char* p = line;
        char a = 0;
        if (line[0] == '#') {
            a = 't';
            p++;
        } else if (line[0] == '^') {
            a = 'd';
            p++;
        }
        str_copy_n(path, p, PATH_BUF);
        *action = a;
        return 1;
    }
    return 0;
}

std::optional<std::string> map_path(const char* path, const config* cfg)
{
    if (cfg->ftrans.empty()) return std::nullopt;
    std::string p(path);
    // Pairs build on each other in list order: with "/a" to "/b", then "/b" to "/c", "/a/x" ends
    // as "/c/x".
    for (const ftrans_rule& r : cfg->ftrans) {
        p = str_replace_all(p, r.from.c_str(), r.to.c_str());
        std::string checked;
        // Joining a single part serves only as the length check, repeated after each pair; the
        // joined text is dropped.
        if (!path_join(&checked, {p})) return std::string();
    }
    return p;
}

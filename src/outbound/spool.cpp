// Spool removal: once the remote has a file, its flow-file lines are
// marked done in place (a tosser may be appending to the same flow file,
// so it is never rewritten whole), a flow file with nothing left is
// deleted, and the file's after-send action is applied.
#include "outbound/flow.h"

#include <cstring>
#include <optional>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"

namespace {

bool names_file(const char* line, const char* file_path)
{
    if (std::strcmp(line, file_path) == 0) return true;
    return (line[0] == '^' || line[0] == '#') && std::strcmp(line + 1, file_path) == 0;
}

// Marks the lines naming file_path (when given) with "~". Returns whether
// some other line still has work; *mapped receives the translated file
// path when a line matched and ftrans applies.
// Writes the done mark over the first character of the line at start.
void mark_at(FILE* f, int64_t start, const char* flow_path)
{
    if (os_fseek(f, start, SEEK_SET) != 0)
        Log(1, "remove_from_spool: fseek(%s): %s", flow_path, error_text(os_errno()));
    else if (std::fputc('~', f) == EOF)
        Log(1, "remove_from_spool: fputc(%s): %s", flow_path, error_text(os_errno()));
    std::fflush(f);
}

bool mark_lines(FILE* f, const char* flow_path, const char* file_path,
                std::optional<std::string>* mapped, config* cfg)
{
    bool work_left = false;
    bool matched = false;
    char line[FLOW_LINE_SIZE];
    for (;;) {
        int64_t start = os_ftell(f);
        if (!read_flow_piece(line, f)) break;
        int64_t after = os_ftell(f);
        if (!line[0]) continue;
        if (!file_path || !names_file(line, file_path)) {
            if (line[0] != '~') work_left = true;
            continue;
        }
        mark_at(f, start, flow_path);
        os_fseek(f, after, SEEK_SET);
        if (!matched) {
            matched = true;
            *mapped = map_path(file_path, cfg);
            if (*mapped) Log(5, "%s mapped to %s", file_path, (*mapped)->c_str());
        }
    }
    return work_left;
}

// Marks the line at start of the flow file when it names file_path:
// false when it does not (or cannot be read), and nothing is written.
bool mark_line_at(FILE* f, int64_t start, const char* flow_path, const char* file_path)
{
    char line[FLOW_LINE_SIZE];
    if (start < 0 || os_fseek(f, start, SEEK_SET) != 0 || !read_flow_piece(line, f) ||
        !names_file(line, file_path))
        return false;
    mark_at(f, start, flow_path);
    return true;
}

// Applies the file's after-send action (to its translated path when
// ftrans applies).
void apply_action(const char* file_path, const std::optional<std::string>& mapped, char action,
                  std::string* kill_later)
{
    // A translation too long for a path names no file to act on.
    if (mapped && mapped->empty()) return;
    const char* target = mapped ? mapped->c_str() : file_path;
    switch (action) {
    case 'd': delete_file(target); break;
    case 't': truncate_file(target); break;
    case 's':
        if (kill_later) *kill_later = target;
        break;
    default: break;
    }
}

} // namespace

int remove_from_spool(const open_flow* own_flow, const char* flow_path, const char* file_path,
                      char action, std::string* kill_later, config* cfg)
{
    if (file_path && !file_path[0]) file_path = nullptr;
    bool have_flow = flow_path && flow_path[0];
    if (file_path)
        Log(5, "removing from spool: %s", file_path);
    else if (have_flow)
        Log(5, "removing flo: %s", flow_path);
    else
        Log(1, "internal error in remove_from_spool!");

    std::optional<std::string> mapped;
    if (have_flow) {
        bool own = own_flow && own_flow->stream && std::strcmp(own_flow->path, flow_path) == 0;
        if (own) {
            FILE* f = own_flow->stream;
            fpos_t saved;
            std::fgetpos(f, &saved);
            std::fseek(f, 0, SEEK_SET);
            mark_lines(f, flow_path, file_path, &mapped, cfg);
            std::clearerr(f);
            std::fsetpos(f, &saved);
        } else {
            FILE* f = std::fopen(flow_path, "rb+");
            if (!f) {
                Log(5, "remove_from_spool: %s: %s", flow_path, error_text(os_errno()));
                return 0;
            }
            bool work_left = mark_lines(f, flow_path, file_path, &mapped, cfg);
            std::fclose(f);
            if (!work_left) delete_file(flow_path);
        }
    }

    if (!file_path) return 1;
    apply_action(file_path, mapped, action, kill_later);
    return 1;
}

int remove_from_spool_at(const open_flow* own_flow, const char* flow_path, const char* file_path,
                         int64_t line_start, char action, std::string* kill_later, config* cfg)
{
    if (!flow_path || !flow_path[0] || !file_path || !file_path[0] || line_start < 0)
        return remove_from_spool(own_flow, flow_path, file_path, action, kill_later, cfg);
    Log(5, "removing from spool: %s", file_path);
    bool own = own_flow && own_flow->stream && std::strcmp(own_flow->path, flow_path) == 0;
    FILE* f = own ? own_flow->stream : std::fopen(flow_path, "rb+");
    if (!f) {
        Log(5, "remove_from_spool: %s: %s", flow_path, error_text(os_errno()));
        return 0;
    }
    fpos_t saved;
    if (own) std::fgetpos(f, &saved);
    bool marked = mark_line_at(f, line_start, flow_path, file_path);
    std::optional<std::string> mapped;
    if (marked) {
        mapped = map_path(file_path, cfg);
        if (mapped) Log(5, "%s mapped to %s", file_path, mapped->c_str());
    } else {
        // The line moved or was changed under us: look at every line.
        os_fseek(f, 0, SEEK_SET);
        mark_lines(f, flow_path, file_path, &mapped, cfg);
    }
    if (own) {
        std::clearerr(f);
        std::fsetpos(f, &saved);
    } else {
        std::fclose(f);
    }
    apply_action(file_path, mapped, action, kill_later);
    return 1;
}

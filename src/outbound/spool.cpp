// Spool removal: once the remote has a file, its flow-file lines are
// marked done in place (a tosser may be appending to the same flow file,
// so it is never rewritten whole), a flow file with nothing left is
// deleted, and the file's after-send action is applied.
#include "outbound/flow.h"

#include <cstring>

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
        if (os_fseek(f, start, SEEK_SET) != 0)
            Log(1, "remove_from_spool: fseek(%s): %s", flow_path, error_text(os_errno()));
        else if (std::fputc('~', f) == EOF)
            Log(1, "remove_from_spool: fputc(%s): %s", flow_path, error_text(os_errno()));
        std::fflush(f);
        os_fseek(f, after, SEEK_SET);
        if (!matched) {
            matched = true;
            *mapped = map_path(file_path, cfg);
            if (*mapped) Log(5, "%s mapped to %s", file_path, (*mapped)->c_str());
        }
    }
    return work_left;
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
    // A translation too long for a path names no file to act on.
    if (mapped && mapped->empty()) return 1;
    const char* target = mapped ? mapped->c_str() : file_path;
    switch (action) {
    case 'd': delete_file(target); break;
    case 't': truncate_file(target); break;
    case 's':
        if (kill_later) *kill_later = target;
        break;
    default: break;
    }
    return 1;
}

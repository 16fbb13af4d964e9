// Request processing: an SRIF file for each received request, the
// processor run at the end of the batch, and the response list read back
// into the send queue. The response list is the processor's word, but it
// is read as untrusted text: bounded lines, plain files with full paths
// only, and a cap on what one list may queue.
#include "exec/srif.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "log/log.h"
#include "outbound/queue.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/files.h"
#include "util/misc.h"
#include "platform/mask.h"
#include "util/path.h"
#include "util/str.h"

namespace {

bool is_processor(const std::string& command)
{
    for (size_t i = 0; i + 1 < command.size(); i++)
        if (command[i] == '*' && (command[i + 1] == 'S' || command[i + 1] == 's')) return true;
    return false;
}

// Drive letters and backslashes start full paths only where the system
// reads them so; elsewhere they name files in the working directory.
bool full_path(const char* p)
{
    if (p[0] == '/') return true;
    return PATH_SEP == '\\' && (p[0] == '\\' || (p[0] && p[1] == ':'));
}

enum { RESPONSE_LINE_MAX = 259 };

// One line without its line feed (and a CR before it); overlong when it
// held more than RESPONSE_LINE_MAX characters, of which none are kept.
// False at the end of the file with nothing read.
bool read_line(std::FILE* f, std::string& out, bool& overlong)
{
    out.clear();
    overlong = false;
    int c;
    bool got = false;
    while ((c = std::fgetc(f)) != EOF) {
        got = true;
        if (c == '\n') break;
        if (out.size() < RESPONSE_LINE_MAX + 1)
            out += (char)c;
        else
            overlong = true;
    }
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (out.size() > RESPONSE_LINE_MAX) overlong = true;
    if (overlong) out.clear();
    return got;
}

void remove_if_there(const std::string& path)
{
    os_stat_info st;
    if (os_stat(path.c_str(), &st)) delete_file(path.c_str());
}

// Names drawn for a request whose node name is taken.
constexpr int REQUEST_NAME_TRIES = 16;

// The received request under a name fit for the SRIF file and the
// processor: its own when every character of it is safe, else the node's
// BSO name with ".req" (or a drawn one when that is taken) beside it.
// Empty when no such name can be had.
std::string safe_request_path(const char* path, const exec_remote& r)
{
    if (exec_text_safe(path)) return path;
    const char* sep = last_slash(path);
    const std::string dir(path, sep ? (size_t)(sep - path + 1) : 0);
    const ftn_addr* a = r.count > 0 && r.addrs ? &r.addrs[0] : nullptr;
    for (int i = 0; i <= REQUEST_NAME_TRIES; i++) {
        char name[16];
        if (i == 0 && a)
            snprintf(name, sizeof name, "%04x%04x.req", (unsigned)(a->net & 0xffff),
                     (unsigned)(a->node & 0xffff));
        else if (i == 0)
            continue;
        else
            str_copy_n(name, random_file_name("req").c_str(), sizeof name);
        std::string safe;
        if (!path_join(&safe, {dir, name})) break;
        if (!exec_text_safe(safe.c_str())) break; // the directory itself is not
        if (os_rename_noreplace(path, safe.c_str())) {
            Log(3, "request `%s' renamed to %s", str_printable(path).c_str(), safe.c_str());
            return safe;
        }
        if (os_errno() != OS_EEXIST) {
            Log(1, "cannot rename request `%s' to %s: %s", str_printable(path).c_str(),
                safe.c_str(), error_text(os_errno()));
            return {};
        }
    }
    Log(1, "no safe name for request `%s', not processed", str_printable(path).c_str());
    return {};
}

void run_processor(const std::string& command, const char* path, const exec_remote& r,
                   config* cfg, queue_item** q)
{
    std::string srif, rsp;
    if (r.count <= 0 || !r.addrs || !mksrifpaths(&r.addrs[0], srif, rsp, cfg)) {
        Log(1, "mksrifpaths: error");
        return;
    }
    // A list left over from an earlier run must not be taken for this
    // request's answer.
    remove_if_there(rsp);
    if (!write_srif(srif.c_str(), r, path, rsp.c_str())) {
        Log(1, "srif_fill: error");
    } else {
        run_exec_command(nullptr, command.c_str(), path, r, true, srif.c_str());
        delete_file(path);
    }
    *q = parse_response(*q, rsp.c_str(), &r.addrs[0], cfg);
    delete_file(srif.c_str());
    delete_file(rsp.c_str());
}

} // namespace

queue_item* srif_fill(receipt_action** actions, queue_item* q, const char* path,
                      const exec_remote& r, bool receipt_pass, config* cfg)
{
    // The remote's name for a request is never what a processor is given.
    std::string request;
    for (const flag_exec_rule& rule : cfg->flag_exec_rules) {
        if (!rule.command || !mask_match(rule.mask.c_str(), path, true)) continue;
        // Plain commands belong to the receipt pass alone: run again at the
        // end of the batch, an immediate one would run twice per file.
        if (!is_processor(*rule.command)) {
            if (receipt_pass)
                *actions = run_exec_command(*actions, rule.command->c_str(), path, r, rule.immediate);
            continue;
        }
        if (receipt_pass) continue;
        if (request.empty()) request = safe_request_path(path, r);
        if (request.empty()) break;
        run_processor(*rule.command, request.c_str(), r, cfg, &q);
    }
    return q;
}

bool mksrifpaths(const ftn_addr* a, std::string& srif, std::string& rsp, const config* cfg)
{
    char base[PATH_BUF];
    addr_outbound_base(base, a, cfg);
    if (!base[0]) return false;
    return path_join(&srif, {base, ".srf"}) && path_join(&rsp, {base, ".rsp"});
}

bool write_srif(const char* srif_path, const exec_remote& r, const char* request_path,
                const char* rsp_path)
{
    // The remote's own words, made printable and kept to one word: a line
    // break would add lines to the file, and readers split at white space.
    std::string sysop = "sysop";
    if (r.sysop && r.sysop[0]) {
        sysop = str_printable(r.sysop);
        for (char& c : sysop)
            if (c == ' ' || c == '\t') c = '_';
    }
    std::string text = "Sysop " + sysop + "\n";
    for (int i = 0; i < r.count && r.addrs; i++)
        text += "AKA " + addr_string(r.addrs[i], 0) + "\n";
    text += "Baud 115200\n";
    text += "Time -1\n";
    text += std::string("RequestList ") + request_path + "\n";
    text += std::string("ResponseList ") + rsp_path + "\n";
    text += std::string("RemoteStatus ") + (r.is_protected ? "PROTECTED" : "UNPROTECTED") + "\n";
    text += std::string("SystemStatus ") + (r.listed ? "LISTED" : "UNLISTED") + "\n";
    // The host name comes from the remote's side (a reverse look-up): a
    // line break in it would add lines of its own to the file.
    text += "CallerID " + exec_host_text(r) + "\n";
    text += "SessionType OTHER\n";

    std::FILE* f = fopen_own_file(srif_path, "w");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

queue_item* parse_response(queue_item* q, const char* rsp_path, const ftn_addr* a, config* cfg)
{
    std::FILE* f = fopen_own_file(rsp_path, "r");
    if (!f) {
        Log(1, "parse_response: %s: %s", rsp_path, error_text(os_errno()));
        return q;
    }
    std::string line;
    bool any = false, overlong = false;
    int lines = 0, queued = 0;
    while (read_line(f, line, overlong)) {
        any = true;
        if (++lines > RESPONSE_LINES_MAX) {
            Log(2, "parse_response: `%s' has more than %d lines, the rest ignored", rsp_path,
                RESPONSE_LINES_MAX);
            break;
        }
        if (overlong) {
            Log(2, "parse_response: overlong line in `%s' ignored", rsp_path);
            continue;
        }
        size_t cut = 0;
        while (cut < line.size() && line[cut] && !std::isspace((unsigned char)line[cut])) cut++;
        line.resize(cut);
        if (line.empty()) continue;
        const char predictor = line[0];
        const char* file = line.c_str() + 1;
        const std::string shown = str_printable(file);
        Log(4, "parse_response: add file `%s' to queue", shown.c_str());
        char action;
        switch (predictor) {
        case '+': action = 0; break;
        case '-': action = 'a'; break;
        case '=': action = 'd'; break;
        default:
            Log(2, "parse_response: unknown predictor `%c', ignored response file `%s'",
                std::isprint((unsigned char)predictor) ? predictor : '?', shown.c_str());
            continue;
        }
        // The daemon's working directory means nothing to the processor.
        if (!full_path(file)) {
            Log(2, "parse_response: `%s' is not a full path, ignored", shown.c_str());
            continue;
        }
        os_stat_info st;
        if (!os_stat(file, &st)) {
            Log(1, "parse_response: %s: %s", shown.c_str(), error_text(os_errno()));
            continue;
        }
        if (!st.is_file) {
            Log(2, "parse_response: `%s' is not a plain file, ignored", shown.c_str());
            continue;
        }
        if (queued == RESPONSE_FILES_MAX) {
            Log(2, "parse_response: more than %d files in `%s', the rest ignored",
                RESPONSE_FILES_MAX, rsp_path);
            break;
        }
        q = queue_append(q, file, a, 'h', action, 0, cfg);
        queued++;
    }
    if (!any) Log(3, "SRIF response file is empty");
    std::fclose(f);
    return q;
}

// Command templates: the macros that describe the received file and the
// remote, and the check that keeps remote-made text off a command line
// unless every character of it is plainly harmless to a shell.
#include "exec/exec.h"

#include <cstring>

#include "log/log.h"
#include "util/str.h"

namespace {

bool safe_char(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr(".-_:/@", c) != nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

std::string address_text(const exec_remote& r, int i)
{
    if (i < 0 || i >= r.count || !r.addrs) return "-";
    char buf[FTN_ADDR_TEXT];
    addr_print(buf, &r.addrs[i], 0);
    return exec_text_safe(buf) ? buf : "-";
}

std::string all_addresses(const exec_remote& r)
{
    std::string out;
    for (int i = 0; i < r.count && r.addrs; i++) {
        if (i) out += ' ';
        out += address_text(r, i);
    }
    return out;
}

} // namespace

bool exec_text_safe(const char* text)
{
    if (!text || !*text) return false;
    for (const unsigned char* p = (const unsigned char*)text; *p; p++)
        if (!safe_char(*p)) return false;
    return true;
}

std::string exec_host_text(const exec_remote& r)
{
    // A leading '-' would read as an option to the program it is given to.
    if (exec_text_safe(r.host) && r.host[0] != '-') return r.host;
    if (r.peer_ip && r.peer_ip[0]) return r.peer_ip;
    return "-";
}

// One pass from left to right: what a macro puts in is never scanned
// again, so a replacement can neither hold a macro nor grow the text.
exec_expansion exec_expand(const char* tmpl, const char* path, const exec_remote& r,
                           const char* srif_path)
{
    exec_expansion e;
    e.path_safe = exec_text_safe(path);
    const std::string file_text = e.path_safe ? path : "-";
    const std::string t = tmpl;
    std::string& out = e.text;
    for (size_t i = 0; i < t.size();) {
        if (t[i] != '*' || i + 1 >= t.size()) {
            out += t[i++];
            continue;
        }
        char after = i + 2 < t.size() ? t[i + 2] : 0;
        switch (lower(t[i + 1])) {
        case 'a':
            if (after == '@' || after == '*') {
                out += all_addresses(r);
                i += 3;
            } else if (after >= '0' && after <= '9') {
                out += address_text(r, after - '0');
                i += 3;
            } else {
                out += address_text(r, 0);
                i += 2;
            }
            break;
        case 'f':
            out += file_text;
            e.name_used = true;
            i += 2;
            break;
        case 'n':
            // No short names here: the short form is the path itself, and
            // it can be had only for a path that passed the check.
            out += file_text;
            if (!e.path_safe) e.name_used = true;
            i += 2;
            break;
        case 'p':
            out += r.is_protected ? "1" : "0";
            i += 2;
            break;
        case 'l':
            out += r.listed ? "1" : "0";
            i += 2;
            break;
        case 'h':
            out += exec_host_text(r);
            i += 2;
            break;
        case 's':
            if (srif_path) {
                out += srif_path;
                i += 2;
            } else {
                out += t[i++];
            }
            break;
        default:
            out += t[i++];
            break;
        }
    }
    return e;
}

receipt_action* run_exec_command(receipt_action* list, const char* tmpl, const char* path,
                                 const exec_remote& r, bool run_now, const char* srif_path)
{
    exec_expansion e = exec_expand(tmpl, path, r, srif_path);
    if (!e.path_safe) Log(4, "Invalid filename (%s) received!", str_printable(path).c_str());
    if (!e.path_safe && e.name_used) {
        Log(1, "Security problem. Execution aborted...");
        return list;
    }
    if (e.text.size() > EXEC_COMMAND_MAX) {
        Log(1, "command of %lu characters is too long, not run", (unsigned long)e.text.size());
        return list;
    }
    if (run_now)
        run_command(e.text.c_str());
    else
        list = add_receipt_action(list, 'e', e.text.c_str());
    return list;
}

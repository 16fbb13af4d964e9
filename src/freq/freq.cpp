// The request processor's work: configuration, SRIF, request lines, the
// search of the served directories and magic names, the response list.
#include "freq/freq.h"

#include <cstdio>
#include <set>

#include "platform/fs.h"
#include "platform/mask.h"
#include "platform/sys.h"
#include "util/number.h"
#include "util/str.h"
#include "util/word.h"

namespace {

const char* const WHITE = " \t\r\n";

// One line of a text file, at most cap characters kept; *overlong when
// there were more. False at the end of the file.
bool read_line(std::FILE* f, std::string* line, size_t cap, bool* overlong)
{
    // The line is cleared first, so a call that returns false leaves it empty. A blank line still
    // returns true, because its '\n' was read, and so does a last line without a newline.
    line->clear();
    *overlong = false;
    int c;
    bool got = false;
    while ((c = std::fgetc(f)) != EOF) {
        got = true;
        if (c == '\n') break;
        // Characters past cap are read and dropped rather than left in the stream, so the next
        // call starts at a true line start and the callers' line counts stay right.
        if (line->size() < cap) *line += (char)c;
        else *overlong = true;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return got;
}

std::string where(const char* path, int line) { return std::string(path) + ": line " + std::to_string(line) + ": "; }

bool is_sep(char c) { return c == '/' || c == '\\'; }

bool password_word(const std::string& w, std::string* pwd)
{
    // A lone "!" gives no password. On a dir line it therefore ends as a syntax error instead of
    // silently leaving the directory open with an empty password.
    if (w.size() < 2 || w[0] != '!') return false;
    *pwd = w.substr(1);
    return true;
}

// The real path of a candidate when it is a plain file inside root (itself
// a real path): links and ".." are resolved first, so a link that leads
// out of the directory serves nothing.
bool inside(const std::string& root, const std::string& candidate, std::string* real)
{
    if (!os_realpath(candidate.c_str(), real)) return false;
    // The prefix must end in a separator: with root /srv/pub a bare comparison would also accept
    // /srv/pub2/x. A root that already ends in one, such as "/", gets no second.
    std::string prefix = root;
    if (prefix.empty() || !is_sep(prefix.back())) prefix += PATH_SEP;
    if (real->compare(0, prefix.size(), prefix) != 0) return false;
    os_stat_info st;
    // The stat is made on the resolved path, so directories and other things that are not plain
    // files are refused even when they lie inside root.
    return os_stat(real->c_str(), &st) && st.is_file;
}

// Adds a file found for a request unless it was sent already, is not newer
// than asked, or would pass a limit.
void offer(const freq_config& cfg, const freq_request& req, const std::string& real,
           std::set<std::string>* taken, freq_result* res, bool* limited)
{
    os_stat_info st;
    if (!os_stat(real.c_str(), &st) || !st.is_file) return;
    // A negative newer_than means no time was given. The comparison includes equality: with +500 a
    // file of time 500 is held back and one of time 501 goes out.
    if (req.newer_than >= 0 && st.mtime <= req.newer_than) {
        res->notes.push_back(real + ": not changed since the time asked, not sent");
        return;
    }
    // The response list holds one path per line, so a newline inside a path would turn one file
    // into two entries. Such a path is noted in printable form and left out.
    for (char c : real)
        if (c == ' ' || c == '\t' || (unsigned char)c < 0x20) {
            res->notes.push_back("`" + str_printable(real.c_str()) +
                                 "': white space in the path, cannot be listed");
            return;
        }
    // Duplicates are dropped before the limits are looked at, so a file reached twice neither
    // counts twice nor causes a limit note.
    if (taken->count(real)) return;
    // The count covers what earlier requests put in the same result. Setting *limited keeps the
    // note to one per request and lets freq_answer stop walking its matches.
    if ((int)res->files.size() >= cfg.max_files) {
        if (!*limited) res->notes.push_back("limit of " + std::to_string(cfg.max_files) + " files reached, the rest not sent");
        *limited = true;
        return;
    }
    // Passing the byte limit does not set *limited, since a smaller file may still fit: with
    // max_bytes 100 and 80 used, a file of 30 is refused but a later one of 15 is taken.
    if (res->bytes + st.size > cfg.max_bytes) {
        res->notes.push_back(real + ": over the limit of " + std::to_string(cfg.max_bytes) + " bytes, not sent");
        return;
    }
    taken->insert(real);
    res->files.push_back(real);
    res->bytes += st.size;
}

// The text file at path, open for reading; nullptr with the reason in why.
std::FILE* open_text(const char* path, std::string* why)
{
    std::FILE* f = std::fopen(path, "r");
    if (!f) *why = std::string(path) + ": " + error_text(os_errno());
    return f;
}

} // namespace

// Each line is split into words and matched on its keyword, and the first bad line ends the
// reading. When the file cannot be opened *cfg is left as it was; after a later failure it holds
// the lines read so far, so callers must go by the return value.
bool freq_config_read(const char* path, freq_config* cfg, std::string* why)
{
    std::FILE* f = open_text(path, why);
    if (!f) return false;
    *cfg = freq_config{};
    std::string line;
    bool overlong = false;
    int n = 0;
    bool ok = true;
    while (ok && read_line(f, &line, 1024, &overlong)) {
        ++n;
        if (overlong) {
            *why = where(path, n) + "line longer than 1024 characters";
            ok = false;
            break;
        }
        std::vector<std::string> w = get_words(line.c_str(), GW_COMMENT, WHITE, WHITE, 16);
        if (w.empty()) continue;
        const std::string& kw = w[0];
        std::string pwd;
        // The password word is tested inside the condition, so a third word that is not a password
        // makes the whole line fall through to the syntax error.
        if (str_icmp(kw.c_str(), "dir") == 0 && (w.size() == 2 || (w.size() == 3 && password_word(w[2], &pwd)))) {
            std::string real;
            os_stat_info st;
            // The resolved path is what gets stored. inside() compares resolved candidates with
            // it, so a root kept as written, say through a link, would match none of its own
            // files.
            if (!os_realpath(w[1].c_str(), &real) || !os_stat(real.c_str(), &st) || !st.is_dir) {
                *why = where(path, n) + w[1] + ": not a directory";
                ok = false;
            } else {
                cfg->dirs.push_back(freq_dir{real, pwd});
            }
        } else if (str_icmp(kw.c_str(), "magic") == 0 && w.size() >= 3) {
            freq_magic m{w[1], {}, ""};
            // Password and files may come in any order after the name; with several passwords the
            // last one counts. A file that cannot be resolved when the configuration is read fails
            // the whole configuration.
            for (size_t i = 2; i < w.size(); ++i) {
                if (password_word(w[i], &pwd)) {
                    m.password = pwd;
                    continue;
                }
                std::string real;
                if (!os_realpath(w[i].c_str(), &real)) {
                    *why = where(path, n) + w[i] + ": " + error_text(os_errno());
                    ok = false;
                    break;
                }
                m.files.push_back(real);
            }
            if (ok && m.files.empty()) {
                *why = where(path, n) + "magic " + w[1] + ": no file";
                ok = false;
            }
            if (ok) cfg->magics.push_back(m);
        } else if ((str_icmp(kw.c_str(), "max-files") == 0 || str_icmp(kw.c_str(), "max-bytes") == 0) &&
                   w.size() == 2) {
            bool files = str_icmp(kw.c_str(), "max-files") == 0;
            const char* reason = nullptr;
            // The upper bound of 100000 for max-files keeps the later cast to int from losing
            // anything, while max-bytes may use the full 64-bit range. Zero is accepted for both.
            auto v = parse_decimal(w[1], 0, files ? 100000 : INT64_MAX, &reason);
            if (!v) {
                *why = where(path, n) + w[1] + ": " + reason;
                ok = false;
            } else if (files) {
                cfg->max_files = (int)*v;
            } else {
                cfg->max_bytes = *v;
            }
        } else if (str_icmp(kw.c_str(), "log") == 0 && w.size() == 2) {
            cfg->log = w[1];
        } else {
            *why = where(path, n) + "the syntax is incorrect for '" + str_printable(kw.c_str()) + "'";
            ok = false;
        }
    }
    std::fclose(f);
    // A configuration without a dir or magic line could only answer "not found", so it is reported
    // as an error here.
    if (ok && cfg->dirs.empty() && cfg->magics.empty()) {
        *why = std::string(path) + ": nothing to serve (no dir or magic line)";
        ok = false;
    }
    return ok;
}

// Keywords are matched in any case and unknown lines are passed over. A repeated keyword replaces
// the earlier value, except AKA, which collects up to 256 entries.
bool freq_srif_read(const char* path, freq_srif* out, std::string* why)
{
    std::FILE* f = open_text(path, why);
    if (!f) return false;
    *out = freq_srif{};
    std::string line;
    bool overlong = false;
    int n = 0;
    while (read_line(f, &line, 1024, &overlong) && ++n <= 1000) {
        // An overlong line is skipped whole, since a path cut at 1024 characters would name a
        // different file.
        if (overlong) continue;
        size_t sp = line.find_first_of(" \t");
        std::string key = line.substr(0, sp);
        // The value is all that follows the first run of blanks, inner spaces included. For
        // "RequestList  /tmp/a" the key ends at 11 and the value starts at 13. A keyword alone
        // gives an empty value.
        std::string val = sp == std::string::npos ? "" : line.substr(line.find_first_not_of(" \t", sp) == std::string::npos ? line.size() : line.find_first_not_of(" \t", sp));
        if (str_icmp(key.c_str(), "Sysop") == 0) out->sysop = val;
        else if (str_icmp(key.c_str(), "AKA") == 0 && out->akas.size() < 256) out->akas.push_back(val);
        else if (str_icmp(key.c_str(), "RequestList") == 0) out->request_list = val;
        else if (str_icmp(key.c_str(), "ResponseList") == 0) out->response_list = val;
        else if (str_icmp(key.c_str(), "RemoteStatus") == 0) out->is_protected = str_icmp(val.c_str(), "PROTECTED") == 0;
    }
    std::fclose(f);
    // freq_process opens both of these paths, so a SRIF file without either is of no use and is
    // refused before any work starts.
    if (out->request_list.empty() || out->response_list.empty()) {
        *why = std::string(path) + ": no RequestList or ResponseList line";
        return false;
    }
    return true;
}

// The first word is the name and the rest are options. The checks run on the name before it is
// stored, because freq_answer matches it against directory entries and the notes quote it.
bool freq_request_parse(const std::string& line, freq_request* out, std::string* why)
{
    *out = freq_request{};
    std::vector<std::string> w = get_words(line.c_str(), GW_NOESCAPE, WHITE, WHITE, 8);
    // An empty reason tells freq_process that the line was blank and is to be passed over without
    // a note.
    if (w.empty()) {
        *why = "";
        return false;
    }
    const std::string& name = w[0];
    std::string shown = "`" + str_printable(name.c_str()) + "'";
    for (char c : name)
        if ((unsigned char)c < 0x20 || c == 0x7f) {
            *why = shown + ": control characters in the name";
            return false;
        }
    // A colon is refused along with the separators, as on Windows it can introduce a drive. What
    // is left is a bare name or a wildcard.
    for (char c : name)
        if (is_sep(c) || c == ':') {
            *why = shown + ": a path, not a file name";
            return false;
        }
    // The test is for two dots anywhere, so a harmless-looking name such as "a..zip" is refused as
    // well.
    if (name == "." || name == ".." || name.find("..") != std::string::npos) {
        *why = shown + ": `..' in the name";
        return false;
    }
    out->name = name;
    for (size_t i = 1; i < w.size(); ++i) {
        if (w[i][0] == '!') {
            out->password = w[i].substr(1);
        } else if (w[i][0] == '+') {
            // The time is read from 0 upwards, so a given time cannot be mistaken for the -1 that
            // means none. "+500" stores 500, which offer compares with the file's modification
            // time.
            auto t = parse_decimal(std::string_view(w[i]).substr(1), 0, INT64_MAX);
            if (!t) {
                *why = shown + ": `" + str_printable(w[i].c_str()) + "' is not a time";
                return false;
            }
            out->newer_than = *t;
        }
        // Other options of the request forms (backdated "-time" and the
        // like) are not offered here; the name is still answered.
    }
    return true;
}

// Magic names are tried first and then the directories, and one request may draw from both.
// Results are added to *res, which is not cleared, so the limits and the duplicate check span the
// calls that share it.
void freq_answer(const freq_config& cfg, const freq_request& req, freq_result* res)
{
    std::set<std::string> taken(res->files.begin(), res->files.end());
    bool limited = false;
    size_t before = res->files.size();
    bool wrong_password = false;
    // Several magic entries may carry the same name. A wrong password skips just that entry, so
    // another one with the same name can still answer.
    for (const freq_magic& m : cfg.magics) {
        if (str_icmp(m.name.c_str(), req.name.c_str()) != 0) continue;
        if (!m.password.empty() && !str_same_secret(req.password.c_str(), m.password.c_str())) {
            wrong_password = true;
            continue;
        }
        // Files of a magic name come from the configuration and not from the request, so they are
        // offered without the inside() check and may lie outside the served directories.
        for (const std::string& f : m.files) offer(cfg, req, f, &taken, res, &limited);
    }
    bool wild = req.name.find_first_of("*?") != std::string::npos;
    for (const freq_dir& d : cfg.dirs) {
        if (!d.password.empty() && !str_same_secret(req.password.c_str(), d.password.c_str())) {
            // Told only when the name is there to be had.
            dir_stream* ds = dir_open(d.path.c_str());
            while (ds && dir_read(ds))
                if (ds->name[0] != '.' && mask_match(req.name.c_str(), ds->name, true)) {
                    wrong_password = true;
                    break;
                }
            if (ds) dir_close(ds);
            continue;
        }
        // A directory that cannot be opened leaves a note and the search goes on with the next
        // one.
        dir_stream* ds = dir_open(d.path.c_str());
        if (!ds) {
            res->notes.push_back(d.path + ": " + error_text(os_errno()));
            continue;
        }
        // Names in listing order; a hidden name is never served.
        std::vector<std::string> names;
        while (dir_read(ds)) {
            if (ds->name[0] == '.') continue;
            // Wildcards go through the mask matcher; a name without "*" or "?" must equal the
            // whole entry, case ignored.
            if (wild ? mask_match(req.name.c_str(), ds->name, true)
                     : str_icmp(req.name.c_str(), ds->name) == 0)
                names.push_back(ds->name);
        }
        dir_close(ds);
        // The names were collected first, so the directory stream is already closed while the
        // files are resolved and checked.
        for (const std::string& nm : names) {
            if (limited) break;
            std::string real;
            if (!inside(d.path, d.path + PATH_SEP + nm, &real)) {
                res->notes.push_back("`" + str_printable(nm.c_str()) + "' in " + d.path +
                                     ": leads outside the directory or is no plain file, not sent");
                continue;
            }
            offer(cfg, req, real, &taken, res, &limited);
        }
    }
    // A protected match is worth telling only when the request got nothing
    // else: its wildcard may also match open files.
    if (res->files.size() == before)
        res->notes.push_back("`" + str_printable(req.name.c_str()) +
                             (wrong_password ? "': wrong password" : "': not found"));
}

// The whole request list is answered before the response list is opened. A failure to read the
// requests therefore leaves an existing response list untouched.
bool freq_process(const freq_config& cfg, const freq_srif& srif, freq_result* res,
                  std::string* why)
{
    std::FILE* f = std::fopen(srif.request_list.c_str(), "r");
    if (!f) {
        *why = srif.request_list + ": " + error_text(os_errno());
        return false;
    }
    std::string line;
    bool overlong = false;
    int n = 0;
    while (read_line(f, &line, FREQ_LINE_MAX, &overlong)) {
        // Blank, overlong and refused lines count too, so the bound limits the work done for a
        // list and not just the number of good requests.
        if (++n > FREQ_LINES_MAX) {
            res->notes.push_back("more than " + std::to_string(FREQ_LINES_MAX) + " lines, the rest ignored");
            break;
        }
        if (overlong) {
            res->notes.push_back("line " + std::to_string(n) + " longer than " + std::to_string(FREQ_LINE_MAX) + " characters, ignored");
            continue;
        }
        freq_request req;
        std::string reason;
        if (!freq_request_parse(line, &req, &reason)) {
            if (!reason.empty()) res->notes.push_back(reason + ", refused");
            continue;
        }
        freq_answer(cfg, req, res);
    }
    std::fclose(f);

    // The response list is created even when no file was found; it is then empty. Mode "w" drops
    // any earlier content.
    std::FILE* out = std::fopen(srif.response_list.c_str(), "w");
    if (!out) {
        *why = srif.response_list + ": " + error_text(os_errno());
        return false;
    }
    bool ok = true;
    for (const std::string& p : res->files)
        if (std::fprintf(out, "+%s\n", p.c_str()) < 0) ok = false;
    // Output is buffered, so a full disk may show up only when fclose writes out the rest. Its
    // result has to be checked even if each fprintf succeeded.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) *why = srif.response_list + ": " + error_text(os_errno());
    return ok;
}

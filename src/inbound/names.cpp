// Names of received files: from the announced name to a plain file name
// inside the inbound, and the bumping of a name that is already taken.
#include "inbound/names.h"

#include "inbound/inbound.h"
#include "inbound/partial.h"
#include "platform/fs.h"
#include "util/files.h"
#include "util/misc.h"
#include "util/path.h"
#include "util/str.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// "", "." and ".." (and any run of dots, which some systems shorten to one
// of those) would name the directory itself or its parent.
void make_plain(std::string& name) {
    if (name.find_first_not_of('.') != std::string::npos) return;
    if (name.empty()) name = "_";
    for (char& c : name) c = '_';
}

size_t name_start(const std::string& path) {
    size_t sep = path.find_last_of("/\\");
    return sep == std::string::npos ? 0 : sep + 1;
}

// The room for a file name after the directory part of lo characters:
// within the path limit and the one for a single name; 0 when none.
size_t name_room(size_t lo) {
    if (lo >= PATH_MAX_CHARS) return 0;
    size_t room = PATH_MAX_CHARS - lo;
    return room < (size_t)FILE_NAME_MAX ? room : (size_t)FILE_NAME_MAX;
}

} // namespace

std::string inbound_file_name(const char* wire_name, bool apply_case, int inboundcase) {
    std::string name = str_unescape(wire_name);
    str_wipe(name);
    if (apply_case) inbound_name_case(name, inboundcase);
    make_plain(name);
    // A received file must not pass for a partial pair when the inbound is
    // also the partial area: another node's session would resume from it.
    if (is_pair_file_name(name.c_str())) name.insert(0, "_");
    return name;
}

std::string inbound_join(const char* dir, const char* name) {
    std::string path(dir);
    if (!path.empty() && !is_sep(path.back())) path += PATH_SEP;
    return path + name;
}

std::string inbound_final_path(const char* dir, const char* wire_name, int inboundcase,
                               bool* shortened) {
    return inbound_fit_path(dir, inbound_file_name(wire_name, true, inboundcase), shortened);
}

std::string inbound_fit_path(const char* dir, std::string name, bool* shortened) {
    std::string prefix = inbound_join(dir, "");
    size_t room = name_room(prefix.size());
    if (shortened) *shortened = name.size() > room;
    if (room == 0) return "";
    if (name.size() > room) {
        name = fit_file_name(name, "", room);
        make_plain(name);
        // The cut may have made the name look like a partial pair.
        if (is_pair_file_name(name.c_str())) name[0] = '_';
    }
    return prefix + name;
}

bool bump_name(std::string& path, size_t* pos) {
    size_t lo = name_start(path);
    size_t p = *pos;
    if (p < lo || p >= path.size()) return false;
    char c = path[p];
    if ((c >= '0' && c <= '8') || (c >= 'a' && c < 'z') || (c >= 'A' && c < 'Z')) {
        ++path[p];
        return true;
    }
    if (c == '9') {
        path[p] = 'a';
        return true;
    }
    // Never move into the directory part: that would rename into a
    // neighbouring directory.
    if (p == lo) return false;
    --p;
    if (path[p] == '.' || is_sep(path[p])) return false;
    *pos = p;
    return true;
}

size_t bump_start(const std::string& path) {
    size_t lo = name_start(path);
    std::string name = path.substr(lo);
    const char* n = name.c_str();
    size_t keep = (is_pkt(n) || is_tic(n) || is_arcmail(n) || is_req(n)) ? 5 : 1;
    if (name.size() < keep) return std::string::npos;
    return path.size() - keep;
}

std::string numbered_name(const std::string& path, unsigned n) {
    size_t lo = name_start(path);
    // The "_" keeps the result from ever having the partial-pair form or
    // being all dots.
    std::string name = fit_file_name(path.substr(lo), "_" + std::to_string(n), name_room(lo));
    return name.empty() ? "" : path.substr(0, lo) + name;
}

// The one checked way to put a path together from pieces: a path that
// would not fit is never cut (a cut path can name another file than the one
// meant), the operation fails. The longest path, PATH_MAX_CHARS, is the
// platform's.
#pragma once
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/fs.h"

enum {
    FILE_NAME_MAX = 255, // characters of one name in a path
};

// The pieces one after the other (separators are the caller's) into out,
// which holds cap bytes. True when the whole path fits in cap - 1 and in
// PATH_MAX_CHARS characters; otherwise out is emptied, the line "path too
// long: %s..." (the first piece) is logged at level 1, and false returned.
bool path_join(char* out, size_t cap, std::initializer_list<std::string_view> pieces);
bool path_join(std::string* out, std::initializer_list<std::string_view> pieces);

// name with suffix put before its last extension ("x.z" and "_1" give
// "x_1.z"; a leading dot starts the name, not an extension), cut to room
// characters: the stem gives way first, then the extension. "" when not
// even the suffix fits.
std::string fit_file_name(const std::string& name, const std::string& suffix, size_t room);

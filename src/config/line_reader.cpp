// Line pieces for the configuration and passwords files.
#include "config/line_reader.h"

bool read_line_piece(FILE* f, std::string& out, bool* more) {
    out.clear();
    if (more) *more = false;
    while (out.size() < CONFIG_LINE_MAX) {
        int c = getc(f);
        if (c == EOF) return !out.empty();
        if (c == '\n') return true;
        out.push_back(static_cast<char>(c));
    }
    // A line of exactly the maximum length ends here, not in an empty piece.
    int c = getc(f);
    if (c != '\n' && c != EOF) {
        ungetc(c, f);
        if (more) *more = true;
    }
    return true;
}

// Reading configuration files: lines into words, words to the keyword
// table; and the two keywords that read further files, include and
// passwords.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_error.h"
#include "config/handlers.h"
#include "config/keywords.h"
#include "config/line_reader.h"
#include "config/reader_state.h"
#include "ftn/addr.h"
#include "ftn/node.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "util/word.h"

namespace {

constexpr int MAX_WORDS = 64;
constexpr int MAX_INCLUDE_DEPTH = 8;   // files nested below the main file
const char* const WHITE = " \t\n\r";

// Splits a passwords-file line at white space: no quotes, escapes or
// comments. The carriage return of a CR LF line end is white space too.
std::vector<std::string> split_plain(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && strchr(WHITE, line[i])) ++i;
        size_t start = i;
        while (i < line.size() && !strchr(WHITE, line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

bool holds_one_value(keyword_kind k) {
    switch (k) {
    case KW_TEXT: case KW_PATH: case KW_DIR: case KW_NUMBER: case KW_FLAG: case KW_PORT:
    case KW_INBOUNDCASE:
        return true;
    default:
        return false;
    }
}

// A keyword that holds one value, given a second time: the later line
// holds, which is easily missed in a long file or across includes.
void note_scalar(const keyword_row* row) {
    if (!holds_one_value(row->kind)) return;
    reader_state& st = config_reader_state();
    auto [it, first] = st.scalar_seen.emplace(row, keyword_place{st.file, st.line});
    if (first) return;
    Log(2, "%s: line %d: warning: `%s' given again (before at %s: line %d), the last one holds",
        st.file.c_str(), st.line, row->keyword, it->second.file.c_str(), it->second.line);
    it->second = keyword_place{st.file, st.line};
}

} // namespace

std::string config_keyword_where(const char* keyword) {
    const keyword_row* row = keyword_find(keyword);
    const reader_state& st = config_reader_state();
    auto it = row ? st.scalar_seen.find(row) : st.scalar_seen.end();
    if (it == st.scalar_seen.end()) return "";
    return it->second.file + ": line " + std::to_string(it->second.line) + ": ";
}

int config_read_file(config* cfg, const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) return config_error("cannot open %s: %s", path, error_text(os_errno()));
    reader_state& st = config_reader_state();
    st.file = path;
    st.line = 0;
    cfg->config_files.push_back(config_file_entry{path, 0});

    int ok = 1;
    std::string piece;
    std::vector<std::string> words;
    std::vector<const char*> argv;
    while ((ok || st.check_all) && read_line_piece(f, piece)) {
        ++st.line;
        words.clear();
        const int flags = GW_ENV | GW_COMMENT;
        for (int n = 1; n <= MAX_WORDS; ++n) {
            auto w = get_word(piece.c_str(), n, flags, WHITE, WHITE);
            if (!w) break;
            words.push_back(std::move(*w));
        }
        if (words.size() == MAX_WORDS && get_word(piece.c_str(), MAX_WORDS + 1, flags, WHITE, WHITE))
            config_error("warning: more then %d words on line will be ignored", MAX_WORDS);
        if (words.empty()) continue;
        const keyword_row* row = keyword_find(words[0].c_str());
        if (!row) {
            ok = config_error("%s: unknown keyword", words[0].c_str());
            continue;
        }
        note_scalar(row);
        argv.clear();
        for (size_t i = 1; i < words.size(); ++i) argv.push_back(words[i].c_str());
        if (!row->handler(cfg, row, static_cast<int>(argv.size()), argv.data())) ok = 0;
    }
    fclose(f);
    return ok;
}

CONFIG_HANDLER(handle_include) {
    (void)row;
    if (argc != 1) return config_error("%d argument(s) required", 1);
    reader_state& st = config_reader_state();
    if (st.include_depth >= MAX_INCLUDE_DEPTH) return config_error("too many nested include commands");
    std::string file = st.file;
    int line = st.line;
    ++st.include_depth;
    int r = config_read_file(cfg, argv[0]);
    --st.include_depth;
    st.file = file;
    st.line = line;
    return r;
}

CONFIG_HANDLER(handle_passwords) {
    (void)row;
    if (argc != 1) return config_error("%d argument(s) required", 1);
    FILE* f = fopen(argv[0], "r");
    if (!f) return config_error("unable to open password file (%s)", argv[0]);
    cfg->config_files.push_back(config_file_entry{argv[0], 0});
    // Errors name the passwords file's own line.
    reader_state& st = config_reader_state();
    std::string file = st.file;
    int line = st.line;
    st.file = argv[0];
    st.line = 0;
    int ok = 1;
    std::string piece;
    bool more = false, continued = false;
    while ((ok || st.check_all) && read_line_piece(f, piece, &more)) {
        // The rest of an overlong line is no line of its own.
        bool rest = continued;
        continued = more;
        if (rest) continue;
        ++st.line;
        std::vector<std::string> w = split_plain(piece);
        ftn_addr a;
        // Lines that are not "address password ..." are ignored silently.
        if (w.size() < 2 || !addr_parse(w[0].c_str(), &a, cfg)) continue;
        // A password is held whole or refused, never cut: neither at the
        // end of an overlong line nor to fit its field.
        bool bad = false;
        if (more)
            bad = !config_error("line longer than %d characters", (int)CONFIG_LINE_MAX);
        else if (w[1].size() > FTN_PWD_MAX)
            bad = !config_error("password longer than %d characters", (int)FTN_PWD_MAX);
        if (bad) {
            ok = 0;
            continue;
        }
        addr_complete(&a, cfg);
        node_set_password(cfg, &a, w[1].c_str());
    }
    fclose(f);
    st.file = file;
    st.line = line;
    return ok;
}

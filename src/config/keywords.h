// The keyword table of the configuration file: one row per keyword, in the
// order that is also the order of the configuration dump.
#pragma once

struct config;

// What a row's handler does with its arguments; the dump prints each kind
// its own way.
enum keyword_kind {
    KW_TEXT, KW_PATH, KW_DIR, KW_NUMBER, KW_FLAG, KW_PORT, KW_INBOUNDCASE,
    KW_MASKS, KW_FTRANS, KW_AKAMASK, KW_SKIP, KW_CHECK_PKTHDR, KW_FLAG_EXEC,
    KW_SHARE, KW_DOMAIN, KW_ADDRESS, KW_NODE, KW_INCLUDE, KW_PASSWORDS,
    KW_UMASK,
};

// Number bound meaning "no bound on this side".
constexpr int KW_UNBOUNDED = 0x7fffffff;

struct keyword_row;
// argv holds the words after the keyword. 1 to go on, 0 to stop.
using keyword_handler = int (*)(config* cfg, const keyword_row* row, int argc,
                                const char* const* argv);

struct keyword_row {
    const char* keyword;       // nullptr ends the table
    keyword_handler handler;
    keyword_kind kind;
    void* (*field)(config*);   // the target field, or nullptr
    // Text kinds: field size in bytes (capacity plus NUL). Numbers: lower
    // and upper bound. flag/exec: 1 for exec. hide/present-aka: the rule
    // kind. node/defnode: 1 for the default node.
    int arg1;
    int arg2;
};

extern const keyword_row keyword_table[];

// The row of a keyword (any case), or nullptr.
const keyword_row* keyword_find(const char* word);

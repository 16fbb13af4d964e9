// The word tokenizer shared by the configuration reader and protocol parsing.
#pragma once
#include <optional>
#include <string>
#include <vector>

enum {
    GW_ENV = 1,        // expand %VAR% and %%
    GW_COMMENT = 2,    // '#' outside quotes starts a comment
    GW_NOESCAPE = 4,   // backslash escapes off
};
// The n-th word (from 1) of text, or nothing when there are fewer words.
std::optional<std::string> get_word(const char* text, int n, int flags,
                                    const char* delimiters, const char* skip);
// Every word of text in order, read in one pass (at most max_words): the
// same words get_word gives for n = 1, 2, ...
std::vector<std::string> get_words(const char* text, int flags, const char* delimiters,
                                   const char* skip, size_t max_words = (size_t)-1);

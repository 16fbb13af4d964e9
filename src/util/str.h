// Bounded string copies, case helpers, escaping for the wire and name wiping.
#pragma once
#include <cstddef>
#include <string>

void str_copy_n(char* dst, const char* src, size_t n); // at most n-1 chars, always terminated
void str_cat_n(char* dst, const char* src, size_t n);
int str_icmp(const char* a, const char* b);
void str_upper(char* s);
void str_lower(char* s);
// Every occurrence of `what` (any case) replaced by `with`.
std::string str_replace_all(const std::string& s, const char* what, const char* with);
// Splits text in place at white space into exactly `count` words.
// Fewer words: "%s: cannot parse args" at level 1, returns 0.
int split_words(int count, char** words, char* text, const char* name);
// Backslashes always; flag 1 control chars (DEL too), 2 white space, 4 bytes above 0x7f.
std::string str_escape(const char* text, int flags);
// The one form in which text from a remote reaches a log line, the console
// or a try file: nothing in it can move a terminal or start a line.
std::string str_printable(const char* text);
// The most of one remote text a log line shows: under 1 KiB, so that the
// mark and the rest of the line fit the log's own line of 1023 characters.
constexpr size_t REMOTE_TEXT_LOG_MAX = 960;
// str_printable cut to at most limit bytes, escapes kept whole, followed
// by "...[cut]" when anything was left out. For remote texts in log lines.
std::string str_printable_cut(const char* text, size_t limit = REMOTE_TEXT_LOG_MAX);
std::string str_unescape(const char* text);
// Whether given equals secret, in a time that depends only on the lengths
// and never on where the texts differ. For passwords.
bool str_same_secret(const char* given, const char* secret);
void str_wipe(char* text);
void str_wipe(std::string& text);
const char* last_slash(const char* path);  // last '/' or '\\', or nullptr
const char* base_name(const char* path);   // after the last '/', '\\' or ':'

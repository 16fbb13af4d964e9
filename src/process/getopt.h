// The command-line option scanner: classic getopt behaviour with the
// program's own twists (a lone "-" is an option, messages switchable).
// It keeps its state in globals and is not reentrant; call getopt_reset()
// before scanning another argument vector.
#pragma once

extern int getopt_index;   // next word to scan; starts at 1
extern int getopt_pos;     // position within the current word, 0 between words
extern int getopt_opt;     // the last option letter seen (also an unknown one)
extern char* getopt_arg;   // argument of the last option, or nullptr
extern int getopt_word;    // index of the word that held the last option letter
extern int getopt_print;   // 1: report bad options on stderr (default)

// The next option letter; '?' for an unknown letter or a missing argument,
// -1 when the options end (first non-option word, or "--", which is consumed).
int getopt_next(int argc, char* const* argv, const char* optstring);
void getopt_reset();

// The command-line option scanner used by parse_args and by the service
// argument rebuild. Written here rather than taken from the C library because
// a lone "-" must come back as an option and the scanner state must be ours.
#include "process/getopt.h"

#include <cstdio>
#include <cstring>

int getopt_index = 1;
int getopt_pos = 0;
int getopt_opt = 0;
char* getopt_arg = nullptr;
int getopt_word = 0;
int getopt_print = 1;

void getopt_reset() {
    getopt_index = 1;
    getopt_pos = 0;
    getopt_opt = 0;
    getopt_arg = nullptr;
    getopt_word = 0;
}

static void report(char* const* argv, const char* what, int c) {
    if (getopt_print) fprintf(stderr, "%s%s%c\n", argv[0], what, c);
}

// Moves past the current word after its last letter was used.
static void end_of_word_check(const char* w) {
    if (w[getopt_pos] == '\0') {
        ++getopt_index;
        getopt_pos = 0;
    }
}

int getopt_next(int argc, char* const* argv, const char* optstring) {
    getopt_arg = nullptr;
    if (getopt_pos == 0) {
        if (getopt_index >= argc) return -1;
        const char* w = argv[getopt_index];
        if (w == nullptr || w[0] != '-') return -1;
        if (w[1] == '\0') {
            getopt_word = getopt_index++;
            getopt_opt = '-';
            return strchr(optstring, '-') ? '-' : '?';
        }
        if (strcmp(w, "--") == 0) {
            ++getopt_index;
            return -1;
        }
        getopt_pos = 1;
    }
    const char* w = argv[getopt_index];
    int c = (unsigned char)w[getopt_pos++];
    getopt_word = getopt_index;
    getopt_opt = c;
    const char* entry = c == ':' ? nullptr : strchr(optstring, c);
    if (entry == nullptr) {
        end_of_word_check(w);
        report(argv, ": illegal option -- ", c);
        return '?';
    }
    if (entry[1] != ':') {
        end_of_word_check(w);
        return c;
    }
    if (w[getopt_pos] != '\0') {
        getopt_arg = argv[getopt_index] + getopt_pos;
        ++getopt_index;
    } else if (getopt_index + 1 < argc) {
        getopt_arg = argv[getopt_index + 1];
        getopt_index += 2;
    } else {
        ++getopt_index;
        getopt_pos = 0;
        report(argv, ": option requires an argument -- ", c);
        return '?';
    }
    getopt_pos = 0;
    return c;
}

// The configuration error reporter and the reader position it names.
#include "config/config_error.h"

#include <cstdarg>
#include <cstdio>

#include "config/reader_state.h"
#include "log/log.h"

// The reading position is one static object, built on the first call. config_error reads its file
// and line for the report, and config_reader_reset overwrites it with a default-constructed state.
reader_state& config_reader_state() {
    static reader_state st;
    return st;
}

void config_reader_reset() { config_reader_state() = reader_state{}; }

int config_error(const char* format, ...) {
    // A longer formatted message is cut to 1023 characters.
    char msg[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    const reader_state& st = config_reader_state();
    Log(1, "%s: line %d: error in configuration files", st.file.c_str(), st.line);
    Log(1, "%s", msg);
    return 0;
}

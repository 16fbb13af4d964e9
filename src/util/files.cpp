// Path creation, file removal, truncation and exclusive creation with their
// log lines, and the FidoNet file-kind tests.
#include "util/files.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "platform/thread.h"
#include "platform/mask.h"
#include "util/number.h"
#include "util/path.h"
#include "util/str.h"

namespace {

bool is_sep(char c) { return c == '/' || c == '\\'; }

// Creates one directory of a path whose parents exist.
int make_one_dir(const char* dir) {
    os_stat_info st;
    if (os_stat(dir, &st)) {
        if (st.is_dir) return 1;
        os_set_errno(OS_ENOTDIR);
        return 0;
    }
    if (os_mkdir(dir)) return 1;
    // Another thread or process may have made it in the meantime.
    int err = os_errno();
    if (os_stat(dir, &st) && st.is_dir) return 1;
    os_set_errno(err);
    return 0;
}

} // namespace

int make_path(const char* dir) {
    std::string buf(dir);
    for (size_t i = 0; i <= buf.size(); ++i) {
        if (i < buf.size() && !is_sep(buf[i])) continue;
        if (i == 0 || is_sep(buf[i - 1])) continue;   // root or doubled separator
        if (buf[i - 1] == ':') continue;              // a drive, never created
        std::string part = buf.substr(0, i);
        if (!make_one_dir(part.c_str())) return 0;
    }
    return 1;
}

int make_parent_path(const char* file) {
    // Cut to 259 characters: what is made is everything before the last
    // separator of the cut text, always a true ancestor of the file, whose
    // own creation then fails on the whole path.
    char path[PATH_MAX_CHARS];
    str_copy_n(path, file, sizeof path);
    char* sep = (char*)last_slash(path);
    if (!sep) return 1;
    *sep = '\0';
    if (!path[0]) return 1;
    return make_path(path);
}

int delete_file(const char* path) {
    if (os_unlink(path)) {
        Log(5, "unlinked `%s'", path);
        return 1;
    }
    Log(1, "error unlinking `%s': %s", path, error_text(os_errno()));
    return 0;
}

int delete_file_retry(const char* path) {
    for (int attempt = 1;; ++attempt) {
        if (os_unlink(path)) {
            Log(5, "unlinked `%s'", path);
            return 1;
        }
        int err = os_errno();
        bool transient = err == OS_EPERM || err == OS_EACCES || err == OS_EAGAIN;
        if (!transient || attempt == 5) {
            Log(1, "error unlinking `%s': %s", path, error_text(err));
            return 0;
        }
        // Another program (a tosser, a virus scanner) may still hold the file.
        os_sleep_ms(1000);
    }
}

namespace {

void log_refusal(const char* path, os_own_refusal why) {
    static const char* const reasons[] = {"", "it is a symbolic link", "it is not a regular file",
                                          "it has more than one link",
                                          "it belongs to another user"};
    if (why == OWN_OK) return;
    int err = os_errno();
    Log(1, "refusing to write `%s': %s", path, reasons[why]);
    os_set_errno(err);
}

int truncate_with(const char* path, os_file (*open)(const char*, int, int)) {
    os_file f = open(path, OS_O_WRONLY | OS_O_TRUNC, 0666);
    if (f == OS_BAD_FILE) {
        Log(1, "cannot truncate `%s': %s", path, error_text(os_errno()));
        return 0;
    }
    os_close(f);
    Log(4, "truncated %s", path);
    return 1;
}

os_file plain_open(const char* path, int flags, int mode) { return os_open(path, flags, mode); }

} // namespace

os_file open_own_file(const char* path, int flags, int mode) {
    os_own_refusal why;
    os_file f = os_open_own(path, flags, mode, &why);
    if (f == OS_BAD_FILE) log_refusal(path, why);
    return f;
}

std::FILE* fopen_own_file(const char* path, const char* mode) {
    os_own_refusal why;
    std::FILE* f = os_fopen_own(path, mode, &why);
    if (!f) log_refusal(path, why);
    return f;
}

int truncate_file(const char* path) { return truncate_with(path, plain_open); }

int truncate_own_file(const char* path) {
    return truncate_with(path, [](const char* p, int flags, int mode) {
        return open_own_file(p, flags, mode);
    });
}

int create_new_file(const char* path) {
    os_file f = os_open(path, OS_O_RDWR | OS_O_CREAT | OS_O_EXCL, 0666);
    if (f == OS_BAD_FILE) return 0;
    os_close(f);
    return 1;
}

int create_pid_file(const char* path, int level) {
    os_file f = os_open(path, OS_O_RDWR | OS_O_CREAT | OS_O_EXCL | OS_O_TEXT, 0666);
    if (f == OS_BAD_FILE) {
        Log(level, "Can't create %s: %s", path, error_text(os_errno()));
        return 0;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%d\n", os_getpid());
    int64_t written = os_write(f, text, (size_t)len);
    bool ok = written == len;
    if (written < 0)
        Log(2, "Can't write to %s (handle %d): %s", path, (int)f, error_text(os_errno()));
    else if (!ok)
        Log(2, "Can't write %d bytes to %s, wrote only %d", len, path, (int)written);
    os_close(f);
    if (!ok) {
        // An empty flag we made ourselves would stay behind with nobody to
        // remove it and keep the node (or the daemon) locked out.
        os_unlink(path);
        return 0;
    }
    Log(5, "created %s", path);
    return 1;
}

int set_file_time(const char* path, int64_t t) { return os_set_file_time(path, t) ? 1 : 0; }

bool is_pkt(const char* name) { return mask_match("*.pkt", name, true); }

bool is_req(const char* name) { return mask_match("*.req", name, true); }

bool is_tic(const char* name) { return mask_match("*.?ic", name, true); }

bool is_arcmail(const char* name) {
    static const char* const masks[] = {"*.su?", "*.mo?", "*.tu?", "*.we?",
                                        "*.th?", "*.fr?", "*.sa?"};
    for (const char* m : masks)
        if (mask_match(m, name, true)) return true;
    return false;
}

int pid_file_read(const char* path) {
    os_file f = os_open(path, OS_O_RDONLY);
    if (f == OS_BAD_FILE) return 0;
    // A pid is a few digits and a line end; anything longer is not ours.
    char buf[24];
    int64_t n = os_read(f, buf, sizeof buf);
    os_close(f);
    if (n <= 0 || n >= (int64_t)sizeof buf) return 0;
    std::string_view text(buf, (size_t)n);
    while (!text.empty() && std::isspace((unsigned char)text.back())) text.remove_suffix(1);
    if (text.empty() || !std::isdigit((unsigned char)text[0])) return 0;
    return (int)parse_decimal(text, 0, 0x7fffffff).value_or(0);
}

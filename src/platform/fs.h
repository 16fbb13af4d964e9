// Files, directories and disk space, for everything above the platform layer.
// Callers never include an operating-system header: what they need of the
// file system is here. All functions are thread-safe; failures leave the
// system error in os_errno() for error_text().
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest path (and directory entry name) the program handles, in
// characters, and the bytes of a buffer that holds one.
enum {
    PATH_MAX_CHARS = 260,
    PATH_BUF = PATH_MAX_CHARS + 1,
};

// Error codes callers test for (values differ per platform).
extern const int OS_ENOENT;
extern const int OS_EEXIST;
extern const int OS_EACCES;
extern const int OS_EPERM;
extern const int OS_EAGAIN;
extern const int OS_ENOTDIR;
extern const int OS_EINTR;
extern const int OS_EFBIG;

int os_errno();            // last system error of the calling thread
void os_set_errno(int code);

struct os_stat_info {
    bool is_dir = false;
    bool is_file = false;
    int64_t size = 0;
    int64_t mtime = 0;     // seconds since 1970, UTC
    int64_t ctime = 0;
    int64_t dev = 0;       // the device (volume) holding the entry
};
// 1 and fills *st when the path exists, else 0 (errno set).
int os_stat(const char* path, os_stat_info* st);

int os_mkdir(const char* path);                 // 1 ok, 0 failed (an existing entry fails with OS_EEXIST)
int os_rmdir(const char* path);                 // 1 ok, 0 failed
int os_unlink(const char* path);                // 1 ok, 0 failed
int os_rename(const char* from, const char* to); // replaces an existing target
// Never replaces: fails with OS_EEXIST when `to` exists.
int os_rename_noreplace(const char* from, const char* to);
int os_set_file_time(const char* path, int64_t t); // access and modification time
int os_getcwd(char* buf, size_t size);          // 1 ok, 0 failed
int os_chdir(const char* path);

// Low-level file handles. Text mode is accepted and means nothing on POSIX.
enum {
    OS_O_RDONLY = 1, OS_O_WRONLY = 2, OS_O_RDWR = 4,
    OS_O_CREAT = 8, OS_O_EXCL = 16, OS_O_TRUNC = 32, OS_O_APPEND = 64,
    OS_O_TEXT = 128,
};
using os_file = int64_t;
constexpr os_file OS_BAD_FILE = -1;
os_file os_open(const char* path, int flags, int mode = 0666);
int64_t os_read(os_file f, void* buf, size_t n);        // bytes read, 0 at end, -1 error
int64_t os_write(os_file f, const void* buf, size_t n); // bytes written, -1 error
// All n bytes, in as many writes as it takes; false when a write fails or
// takes nothing (os_errno() tells why), however much went before.
bool os_write_all(os_file f, const void* buf, size_t n);
int64_t os_seek(os_file f, int64_t offset, int whence); // whence 0 set, 1 cur, 2 end; new offset or -1
int os_ftruncate(os_file f, int64_t size);
int os_fstat(os_file f, os_stat_info* st);
int os_fsync(os_file f);
int os_close(os_file f);

// Positions in a stdio stream as 64-bit numbers on every system (the C
// library's own take a long, which is 32 bits on Windows). os_fseek is 0
// or -1; os_ftell is the position or -1. A position the system cannot
// reach fails with OS_EFBIG rather than wrapping.
int os_fseek(FILE* f, int64_t offset, int whence);
int64_t os_ftell(FILE* f);
// The largest file the system's file calls read and write whole: a file
// beyond it is refused, never cut.
int64_t os_max_file_size();

// Files the daemon writes in its own directories (the inbound, the temp
// area, the outbound, the boxes), which others (a tosser, the group) may
// share. Such a file is opened only when it is a regular file of the
// daemon's user with one link, and never through a symbolic link at its
// last component; a file made by the open itself passes by construction.
// OS_O_TRUNC and "w" take effect only once the checks passed, so a refused
// file is left as it was. Where the system has no such checks (Windows)
// these are the plain opens.
enum os_own_refusal { OWN_OK, OWN_SYMLINK, OWN_NOT_FILE, OWN_LINKS, OWN_OWNER };
// OS_BAD_FILE on failure; *why then tells a refusal (OWN_OK: a plain
// system error, in os_errno()).
os_file os_open_own(const char* path, int flags, int mode, os_own_refusal* why);
// The same for a stream; mode as for fopen ("r", "w", "a", "r+", with "b").
std::FILE* os_fopen_own(const char* path, const char* mode, os_own_refusal* why);

// Sets the process's file-creation mask (permission bits 0..0777); the
// mask before. Where files have no such bits, nothing happens (0).
int os_set_umask(int mask);
// Whether path is a directory that every user may write to and that lacks
// the sticky bit, so that anyone may replace the entries of others.
bool os_dir_open_to_others(const char* path);

// Free space of the volume holding `path`, in KiB; -1 with os_errno() set
// on failure.
int64_t free_space_kb(const char* path);

// Standard error through a pipe for a while, so that what an embedded
// runtime writes there can be read back: the pipe's write end becomes the
// process's standard error and *read_end gets the other end (1 ok, 0
// failed with os_errno()). The console (os_console_write) keeps the real
// standard error meanwhile. os_stderr_restore puts it back, which closes
// the last write end, so the reader sees the end of the stream.
int os_stderr_to_pipe(os_file* read_end);
void os_stderr_restore();
// Writes to the console: standard error, or the real one while it is
// redirected to a pipe.
void os_console_write(const char* text, size_t n);


// Directory streams: the record carries the current entry's name.
struct dir_stream {
    char name[PATH_BUF];
    void* handle;      // owned by the platform layer
    int first_pending; // the first entry has been read but not yet returned
};
dir_stream* dir_open(const char* path); // the first entry ready, or nullptr
dir_stream* dir_read(dir_stream* d);    // d with the next name, or nullptr at the end
int dir_close(dir_stream* d);           // 1 closed cleanly, else 0; d is released
// The name of the entry path names as its directory stores it (where the
// file system ignores case it may be spelt otherwise than in path), into
// buf. 1 ok, 0 when there is no such entry.
int os_stored_name(const char* path, char* buf, size_t size);

// The short (8.3) form of an existing path into buf; where the system has
// no short names, the path itself. 1 ok, 0 failed (too long, or missing).
int os_short_path(const char* path, char* buf, size_t size);

// The platform's path separator for paths the program builds itself.
#ifdef _WIN32
constexpr char PATH_SEP = '\\';
#else
constexpr char PATH_SEP = '/';
#endif

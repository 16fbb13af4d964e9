// POSIX files, directories, directory streams and free disk space.
#include "platform/fs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>


// Wraps POSIX file, directory and disk-space calls behind the platform's own interface, turning
// results into 1 or 0, a handle, a count or -1 and leaving the reason in errno. Opening builds up
// in layers: os_fopen_own picks flags from a stdio mode and calls os_open_own, which checks the
// file behind the descriptor from os_open before letting it out. Clean-up paths save errno around
// close, so callers see the first failure. Directory streams fetch their first entry on opening
// and hand it out on the first read, so dir_open, dir_read and dir_close must be used in that
// order.
const int OS_ENOENT = ENOENT;
const int OS_EEXIST = EEXIST;
const int OS_EACCES = EACCES;
const int OS_EPERM = EPERM;
const int OS_EAGAIN = EAGAIN;
const int OS_ENOTDIR = ENOTDIR;
const int OS_EINTR = EINTR;
const int OS_EFBIG = EFBIG;

// os_open's own flag for os_open_own; not offered to callers.
constexpr int OS_O_NOFOLLOW_NONBLOCK = 1 << 16;

int os_errno() { return errno; }
void os_set_errno(int code) { errno = code; }

// A FIFO, socket or device is neither is_dir nor is_file. ctime is the time of the last inode
// change, not of creation.
static void fill_stat(const struct stat& s, os_stat_info* st)
{
    st->is_dir = S_ISDIR(s.st_mode);
    st->is_file = S_ISREG(s.st_mode);
    st->size = static_cast<int64_t>(s.st_size);
    st->mtime = static_cast<int64_t>(s.st_mtime);
    st->ctime = static_cast<int64_t>(s.st_ctime);
    st->dev = static_cast<int64_t>(s.st_dev);
}

// Follows symbolic links, so a dangling link counts as absent. A null st makes this a plain
// existence test.
int os_stat(const char* path, os_stat_info* st)
{
    struct stat s;
    if (!path || stat(path, &s) != 0)
        return 0;
    if (st)
        fill_stat(s, st);
    return 1;
}

// Uses lstat, so a dangling link still has a name. The name is the text after the last slash,
// "in/a.pkt" giving "a.pkt", and is cut when buf is too small, still with result 1.
int os_stored_name(const char* path, char* buf, size_t size)
{
    struct stat s;
    if (!path || !size || lstat(path, &s) != 0)
        return 0;
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    std::snprintf(buf, size, "%s", base);
    return 1;
}

int os_mkdir(const char* path) { return mkdir(path, 0777) == 0 ? 1 : 0; }
int os_rmdir(const char* path) { return rmdir(path) == 0 ? 1 : 0; }
int os_unlink(const char* path) { return unlink(path) == 0 ? 1 : 0; }
int os_rename(const char* from, const char* to) { return rename(from, to) == 0 ? 1 : 0; }

// Tries three ways in falling order of strength: the kernel's no-replace rename, a hard link plus
// unlink, then a test plus rename. Each next step runs only when the one before is unsupported, so
// an existing target is reported as EEXIST and not overwritten by a fall-back.
int os_rename_noreplace(const char* from, const char* to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 1;
    int err = errno;
    // Only a file system (or kernel) that does not know the flag gets the
    // fall-backs; every real answer, EEXIST above all, stands.
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP)
        return 0;
    // A new link fails when the target exists, which is the atomic test.
    if (link(from, to) == 0) {
        if (unlink(from) == 0)
            return 1;
        // The old name could not be removed, so the new link is taken back and the file keeps only
        // its former name. errno is restored because the second unlink may change it.
        err = errno;
        unlink(to);
        errno = err;
        return 0;
    }
    err = errno;
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS)
        return 0;
    // No hard links here either (or a directory): test, then rename. Not
    // atomic, but nothing better exists on such a file system.
    struct stat s;
    if (lstat(to, &s) == 0) {
        errno = EEXIST;
        return 0;
    }
    return rename(from, to) == 0 ? 1 : 0;
}

// Sets access and modification time alike, in whole seconds. Flags of 0 make utimensat follow a
// symbolic link to its target.
int os_set_file_time(const char* path, int64_t t)
{
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(t);
    ts[0].tv_nsec = 0;
    ts[1] = ts[0];
    return utimensat(AT_FDCWD, path, ts, 0) == 0 ? 1 : 0;
}

int os_getcwd(char* buf, size_t size) { return getcwd(buf, size) ? 1 : 0; }
int os_chdir(const char* path) { return chdir(path) == 0 ? 1 : 0; }

// Translates the platform's flags into the system's. Read-write wins over write-only, and neither
// means read-only. The mode matters only when a file is created, and the umask still reduces it.
os_file os_open(const char* path, int flags, int mode)
{
    int f;
    if (flags & OS_O_RDWR)
        f = O_RDWR;
    else if (flags & OS_O_WRONLY)
        f = O_WRONLY;
    else
        f = O_RDONLY;
    if (flags & OS_O_CREAT)
        f |= O_CREAT;
    if (flags & OS_O_EXCL)
        f |= O_EXCL;
    if (flags & OS_O_TRUNC)
        f |= O_TRUNC;
    if (flags & OS_O_APPEND)
        f |= O_APPEND;
    if (flags & OS_O_NOFOLLOW_NONBLOCK)
        f |= O_NOFOLLOW | O_NONBLOCK;
    // Programs started on receipt must not inherit the daemon's files.
    f |= O_CLOEXEC;
    int fd;
    do
        fd = open(path, f, mode);
    while (fd < 0 && errno == EINTR);
    return fd < 0 ? OS_BAD_FILE : fd;
}

// Opens first and checks afterwards with fstat, so the checks concern the very file that was
// opened and a rename in between cannot swap it. A refusal sets *why; an ordinary failure leaves
// it at OWN_OK with the reason in errno. The file must be regular, have exactly one link and
// belong to the effective user.
os_file os_open_own(const char* path, int flags, int mode, os_own_refusal* why)
{
    *why = OWN_OK;
    // Non-blocking for the open alone: a planted FIFO must not hang the
    // session before it is seen not to be a file.
    os_file f = os_open(path, (flags & ~OS_O_TRUNC) | OS_O_NOFOLLOW_NONBLOCK, mode);
    // With O_NOFOLLOW a symbolic link as the last path component fails with ELOOP. Links in the
    // directories before it are still followed.
    if (f == OS_BAD_FILE) {
        if (errno == ELOOP)
            *why = OWN_SYMLINK;
        return OS_BAD_FILE;
    }
    int fd = static_cast<int>(f);
    struct stat s;
    if (fstat(fd, &s) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return OS_BAD_FILE;
    }
    if (!S_ISREG(s.st_mode))
        *why = OWN_NOT_FILE;
    else if (s.st_nlink != 1)
        *why = OWN_LINKS;
    else if (s.st_uid != geteuid())
        *why = OWN_OWNER;
    if (*why != OWN_OK) {
        close(fd);
        errno = EPERM;
        return OS_BAD_FILE;
    }
    // Only a file that passed the checks gets here. Truncation was held back from the open until
    // now, so that a refused file keeps its contents; the non-blocking flag is dropped for normal
    // reads and writes.
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0 ||
        ((flags & OS_O_TRUNC) && ftruncate(fd, 0) != 0)) {
        int err = errno;
        close(fd);
        errno = err;
        return OS_BAD_FILE;
    }
    return f;
}

// Only the first letter and a "+" decide the flags: "r+b" opens read-write without creating, "w"
// creates and truncates. The truncation happens in os_open_own, since fdopen itself never
// truncates.
std::FILE* os_fopen_own(const char* path, const char* mode, os_own_refusal* why)
{
    *why = OWN_OK;
    bool plus = std::strchr(mode, '+') != nullptr;
    int flags;
    switch (mode[0]) {
    case 'r': flags = plus ? OS_O_RDWR : OS_O_RDONLY; break;
    case 'w': flags = (plus ? OS_O_RDWR : OS_O_WRONLY) | OS_O_CREAT | OS_O_TRUNC; break;
    case 'a': flags = (plus ? OS_O_RDWR : OS_O_WRONLY) | OS_O_CREAT | OS_O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    os_file f = os_open_own(path, flags, 0666, why);
    if (f == OS_BAD_FILE)
        return nullptr;
    std::FILE* stream = fdopen(static_cast<int>(f), mode);
    // A failed fdopen does not take over the descriptor, so it is closed here; on success fclose
    // on the stream closes it.
    if (!stream) {
        int err = errno;
        close(static_cast<int>(f));
        errno = err;
    }
    return stream;
}

// One read, repeated only after a signal: the count may be less than n, and 0 means end of file.
int64_t os_read(os_file f, void* buf, size_t n)
{
    ssize_t r;
    do
        r = read(static_cast<int>(f), buf, n);
    while (r < 0 && errno == EINTR);
    return r;
}

// Goes on after short writes until all n bytes are out. On -1 some of the bytes may already be in
// the file.
int64_t os_write(os_file f, const void* buf, size_t n)
{
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = write(static_cast<int>(f), p + done, n - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<int64_t>(done);
}

// Takes whence as 0 start, 1 current, 2 end; other values count as start.
int64_t os_seek(os_file f, int64_t offset, int whence)
{
    int w = whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : SEEK_SET;
    off_t r = lseek(static_cast<int>(f), static_cast<off_t>(offset), w);
    return r < 0 ? -1 : static_cast<int64_t>(r);
}

int os_ftruncate(os_file f, int64_t size)
{
    return ftruncate(static_cast<int>(f), static_cast<off_t>(size)) == 0 ? 1 : 0;
}

int os_fstat(os_file f, os_stat_info* st)
{
    struct stat s;
    if (fstat(static_cast<int>(f), &s) != 0)
        return 0;
    if (st)
        fill_stat(s, st);
    return 1;
}

int os_fsync(os_file f) { return fsync(static_cast<int>(f)) == 0 ? 1 : 0; }

int os_close(os_file f)
{
    // Retrying a failed close could close a descriptor another thread has
    // just been given, so it is called exactly once.
    return close(static_cast<int>(f)) == 0 ? 1 : 0;
}

// Returns the previous mask, which a caller needs to put it back.
int os_set_umask(int mask) { return static_cast<int>(umask(static_cast<mode_t>(mask & 0777))); }

// True for a world-writable directory without the sticky bit: mode 0777 qualifies, 1777 does not,
// because there users cannot remove each other's files. A failed stat gives false.
bool os_dir_open_to_others(const char* path)
{
    struct stat s;
    return stat(path, &s) == 0 && S_ISDIR(s.st_mode) && (s.st_mode & S_IWOTH) &&
           !(s.st_mode & S_ISVTX);
}

// Copies the path unchanged. The terminator needs room too, so a path of 10 characters needs a
// size of at least 11; a longer one is refused, not cut.
int os_short_path(const char* path, char* buf, size_t size)
{
    size_t n = path ? std::strlen(path) : 0;
    if (!path || n >= size) {
        errno = path ? ENAMETOOLONG : ENOENT;
        return 0;
    }
    std::memcpy(buf, path, n + 1);
    return 1;
}

int64_t free_space_kb(const char* path)
{
    struct statvfs v;
    if (!path || statvfs(path, &v) != 0) {
        if (!path) errno = ENOENT;
        return -1;
    }
    // Blocks available to an unprivileged writer: the daemon's view.
    uint64_t unit = v.f_frsize ? v.f_frsize : v.f_bsize;
    // Scaling the unit before multiplying or dividing keeps the numbers small: 1000 blocks of 4096
    // bytes give 1000 * 4 = 4000 KB, 1000 blocks of 512 give 1000 / 2 = 500 KB.
    uint64_t blocks = v.f_bavail;
    if (unit >= 1024)
        return static_cast<int64_t>(blocks * (unit / 1024));
    return static_cast<int64_t>(blocks / (1024 / unit));
}

// Cuts a name that does not fit the field, so it is always terminated.
static void copy_name(dir_stream* d, const char* name)
{
    size_t n = std::strlen(name);
    if (n > sizeof(d->name) - 1)
        n = sizeof(d->name) - 1;
    std::memcpy(d->name, name, n);
    d->name[n] = '\0';
}

dir_stream* dir_open(const char* path)
{
    if (!path || !*path)
        return nullptr;
    DIR* dir = opendir(path);
    if (!dir)
        return nullptr;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // Clearing it first means a null result with errno 0 is a directory without entries.
    errno = 0;
    struct dirent* e = readdir(dir);
    if (!e) {
        int err = errno;
        closedir(dir);
        errno = err;
        return nullptr;
    }
    dir_stream* d = new dir_stream;
    copy_name(d, e->d_name);
    d->handle = dir;
    d->first_pending = 1;
    return d;
}

// Returns the same object each time with its name overwritten, so a caller must copy a name it
// wants to keep past the next call.
dir_stream* dir_read(dir_stream* d)
{
    if (!d || !d->handle)
        return nullptr;
    if (d->first_pending) {
        d->first_pending = 0;
        return d;
    }
    struct dirent* e = readdir(static_cast<DIR*>(d->handle));
    if (!e)
        return nullptr;
    copy_name(d, e->d_name);
    return d;
}

int dir_close(dir_stream* d)
{
    if (!d)
        return 0;
    int ok = 1;
    if (d->handle)
        ok = closedir(static_cast<DIR*>(d->handle)) == 0 ? 1 : 0;
    delete d;
    return ok;
}

// A 32-bit off_t would silently change an offset such as 3 GiB; the round trip through the cast
// catches that and fails with EFBIG. Unlike os_seek, whence goes to the C library as it is.
int os_fseek(FILE* f, int64_t offset, int whence)
{
    if ((int64_t)(off_t)offset != offset) {
        os_set_errno(OS_EFBIG);
        return -1;
    }
    return fseeko(f, (off_t)offset, whence) == 0 ? 0 : -1;
}

int64_t os_ftell(FILE* f) { return (int64_t)ftello(f); }

int64_t os_max_file_size() { return sizeof(off_t) >= 8 ? INT64_MAX : 0x7fffffffLL; }

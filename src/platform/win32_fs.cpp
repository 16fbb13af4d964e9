// Win32 files, directories, directory streams (_findfirst) and free disk
// space (GetDiskFreeSpace with its cluster arithmetic). Error codes are the
// system's own (GetLastError), so that error_text finds their messages.
#include "platform/fs.h"

#include <io.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "platform/sys.h"
#include "platform/win32_fs.h"
#include "platform/win32_util.h"

const int OS_ENOENT = ERROR_FILE_NOT_FOUND;
const int OS_EEXIST = ERROR_FILE_EXISTS;
const int OS_EACCES = ERROR_ACCESS_DENIED;
const int OS_EPERM = ERROR_PRIVILEGE_NOT_HELD;
const int OS_EAGAIN = ERROR_SHARING_VIOLATION;
const int OS_ENOTDIR = ERROR_DIRECTORY;
const int OS_EINTR = ERROR_OPERATION_ABORTED;
const int OS_EFBIG = ERROR_FILE_TOO_LARGE;

int os_errno() { return win32::last_error(); }
// The system keeps this code per thread, so setting it doesn't disturb other threads.
void os_set_errno(int code) { SetLastError(static_cast<DWORD>(code)); }

namespace {

// Handles opened in text mode: line feeds are written as CR LF and read
// back as line feeds.
win32::cs_lock g_text_lock;
std::set<HANDLE> g_text_handles;

bool is_text(HANDLE h)
{
    win32::cs_guard g(g_text_lock);
    return g_text_handles.count(h) != 0;
}

// Goes through intptr_t so that the integer has the width of a pointer before the cast.
HANDLE handle_of(os_file f) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(f)); }

// Windows 9x knows neither sharing for deletion nor the append right; its
// files opened for appending are remembered and written at their end.
std::set<HANDLE> g_append_handles;

bool is_append(HANDLE h)
{
    win32::cs_guard g(g_text_lock);
    return g_append_handles.count(h) != 0;
}

DWORD share_all()
{
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    return os_is_win9x() ? share : share | FILE_SHARE_DELETE;
}

// Windows 9x names file positions in 31 bits (its FAT32 and its file
// calls): a file is kept below 2 GiB, and a write, seek or size beyond
// that is refused with its own error rather than wrapped.
constexpr int64_t W9X_FILE_LIMIT = 0x7fffffffLL;

bool beyond_9x_limit(int64_t end) { return end > W9X_FILE_LIMIT && os_is_win9x(); }

// SetFilePointer with its high part, which every Windows has: the new
// position in *pos. False with the system's error.
bool seek_to(HANDLE h, int64_t offset, DWORD method, int64_t* pos)
{
    LONG high = static_cast<LONG>(offset >> 32);
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(h, static_cast<LONG>(offset & 0xffffffff), &high, method);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return false;
    if (pos)
        *pos = (static_cast<int64_t>(high) << 32) | low;
    return true;
}

using get_volume_path_name = BOOL(WINAPI*)(LPCSTR, LPSTR, DWORD);
using move_file_ex = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);

// The volume holding a path, as a number: the volume's root path (a drive,
// a share or a mounted folder) hashed. Asking the volume for its serial
// number would need more rights than reading the entry does.
int64_t volume_id(const char* path)
{
    char full[MAX_PATH + 1];
    char root[MAX_PATH + 1];
    DWORD n = GetFullPathNameA(path, sizeof full, full, nullptr);
    if (n == 0 || n >= sizeof full)
        return -1;
    // Windows 2000 and later name mounted folders too; before, the volume
    // is the drive or the share.
    static const auto volume_path =
        win32::system_fn<get_volume_path_name>("KERNEL32.DLL", "GetVolumePathNameA");
    if (volume_path) {
        if (!volume_path(full, root, sizeof root))
            return -1;
    } else {
        std::string r = free_space_root(full);
        if (r.empty() || r.size() >= sizeof root)
            return -1;
        std::memcpy(root, r.c_str(), r.size() + 1);
    }
    uint64_t h = 1469598103934665603ULL; // FNV-1a over the upper-cased root
    for (const char* p = root; *p; ++p) {
        h ^= static_cast<uint64_t>(std::toupper(static_cast<unsigned char>(*p)));
        h *= 1099511628211ULL;
    }
    return static_cast<int64_t>(h >> 1);
}

} // namespace

int os_stat(const char* path, os_stat_info* st)
{
    if (!path || !*path)
        return win32::fail_with(ERROR_FILE_NOT_FOUND);
    WIN32_FILE_ATTRIBUTE_DATA a;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &a))
        return win32::fail_with(GetLastError());
    // st may be null when the caller only wants to know whether the path exists.
    if (st) {
        st->is_dir = (a.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        st->is_file = !st->is_dir && !(a.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
        st->size = (static_cast<int64_t>(a.nFileSizeHigh) << 32) | a.nFileSizeLow;
        st->mtime = win32::filetime_to_unix(a.ftLastWriteTime);
        // This is the creation time, not the time of the last status change that POSIX keeps under
        // this name.
        st->ctime = win32::filetime_to_unix(a.ftCreationTime);
        st->dev = volume_id(path);
    }
    return 1;
}

int os_mkdir(const char* path)
{
    return CreateDirectoryA(path, nullptr) ? 1 : win32::fail_with(GetLastError());
}

int os_rmdir(const char* path)
{
    return RemoveDirectoryA(path) ? 1 : win32::fail_with(GetLastError());
}

int os_unlink(const char* path)
{
    return DeleteFileA(path) ? 1 : win32::fail_with(GetLastError());
}

namespace {

// MoveFileExA on Windows NT (it moves within a volume only, as the callers
// expect of a rename); none on Windows 9x.
move_file_ex nt_move()
{
    static const auto move_ex = win32::system_fn<move_file_ex>("KERNEL32.DLL", "MoveFileExA");
    return os_is_nt() ? move_ex : nullptr;
}

} // namespace

int os_rename(const char* from, const char* to)
{
    if (move_file_ex move_ex = nt_move())
        return move_ex(from, to, MOVEFILE_REPLACE_EXISTING) ? 1 : win32::fail_with(GetLastError());
    // Windows 9x replaces nothing in one step: the target goes first.
    if (MoveFileA(from, to))
        return 1;
    DWORD err = GetLastError();
    if ((err != ERROR_ALREADY_EXISTS && err != ERROR_FILE_EXISTS) || !DeleteFileA(to))
        return win32::fail_with(err);
    return MoveFileA(from, to) ? 1 : win32::fail_with(GetLastError());
}

int os_rename_noreplace(const char* from, const char* to)
{
    // Without the replace flag the system refuses an existing target.
    if (move_file_ex move_ex = nt_move())
        return move_ex(from, to, 0) ? 1 : win32::fail_with(GetLastError());
    return MoveFileA(from, to) ? 1 : win32::fail_with(GetLastError());
}

int os_set_file_time(const char* path, int64_t t)
{
    // Windows 9x has no attribute-only right and opens no directory.
    bool nine = os_is_win9x();
    HANDLE h = CreateFileA(path, nine ? GENERIC_WRITE : FILE_WRITE_ATTRIBUTES, share_all(), nullptr,
                           OPEN_EXISTING, nine ? 0 : FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return win32::fail_with(GetLastError());
    FILETIME ft = win32::unix_to_filetime(t);
    BOOL ok = SetFileTime(h, nullptr, &ft, &ft);
    DWORD err = GetLastError();
    CloseHandle(h);
    return ok ? 1 : win32::fail_with(err);
}

int os_getcwd(char* buf, size_t size)
{
    DWORD n = GetCurrentDirectoryA(static_cast<DWORD>(size), buf);
    if (n == 0)
        return win32::fail_with(GetLastError());
    // On success n is the length without the terminator, otherwise the size needed with it. For
    // "C:\tmp" a buffer of 7 gives 6 and succeeds; a buffer of 6 gives 7 and fails.
    if (n >= size)
        return win32::fail_with(ERROR_INSUFFICIENT_BUFFER);
    return 1;
}

int os_chdir(const char* path)
{
    return SetCurrentDirectoryA(path) ? 1 : win32::fail_with(GetLastError());
}

os_file os_open(const char* path, int flags, int mode)
{
    DWORD access;
    if (flags & OS_O_RDWR)
        access = GENERIC_READ | GENERIC_WRITE;
    else if (flags & OS_O_WRONLY)
        access = GENERIC_WRITE;
    else
        access = GENERIC_READ;
    bool append_9x = (flags & OS_O_APPEND) && os_is_win9x();
    if ((flags & OS_O_APPEND) && !append_9x) {
        // Every write lands at the end, whoever else writes meanwhile.
        access &= ~static_cast<DWORD>(GENERIC_WRITE);
        access |= FILE_APPEND_DATA;
    }
    DWORD disposition;
    if ((flags & OS_O_CREAT) && (flags & OS_O_EXCL))
        disposition = CREATE_NEW;
    else if ((flags & OS_O_CREAT) && (flags & OS_O_TRUNC))
        disposition = CREATE_ALWAYS;
    else if (flags & OS_O_CREAT)
        disposition = OPEN_ALWAYS;
    else if (flags & OS_O_TRUNC)
        disposition = TRUNCATE_EXISTING;
    else
        disposition = OPEN_EXISTING;
    DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // Shared for deletion and renaming too, as POSIX files are: a busy flag
    // held open must not keep another process from removing a stale one.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE}; // not inherited by children
    HANDLE h = CreateFileA(path, access, share_all(), &sa, disposition, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        win32::fail_with(GetLastError());
        return OS_BAD_FILE;
    }
    if (flags & (OS_O_TEXT | OS_O_APPEND)) {
        win32::cs_guard g(g_text_lock);
        if (flags & OS_O_TEXT)
            g_text_handles.insert(h);
        if (append_9x)
            g_append_handles.insert(h);
    }
    return static_cast<os_file>(reinterpret_cast<intptr_t>(h));
}

// Access here is the directory's access list, not mode bits.
int os_set_umask(int) { return 0; }
bool os_dir_open_to_others(const char*) { return false; }

// Links, owners and link counts are not what guards these directories
// here: the plain opens.
os_file os_open_own(const char* path, int flags, int mode, os_own_refusal* why)
{
    *why = OWN_OK;
    return os_open(path, flags, mode);
}

std::FILE* os_fopen_own(const char* path, const char* mode, os_own_refusal* why)
{
    *why = OWN_OK;
    return std::fopen(path, mode);
}

static int64_t read_raw(HANDLE h, void* buf, size_t n)
{
    DWORD got = 0;
    // ReadFile takes a 32-bit count, so one call reads at most 1 GiB. Callers must accept a short
    // count in any case.
    DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
    if (!ReadFile(h, buf, want, &got, nullptr)) {
        DWORD err = GetLastError();
        // A pipe whose writer has closed reports an error here; it is turned into the 0 that means
        // end of file.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF)
            return 0;
        win32::fail_with(err);
        return -1;
    }
    return got;
}

int64_t os_read(os_file f, void* buf, size_t n)
{
    HANDLE h = handle_of(f);
    int64_t got = read_raw(h, buf, n);
    if (got <= 0 || !is_text(h))
        return got;
    // CR LF becomes LF; a CR at the end of the block looks at the next byte.
    char* p = static_cast<char*>(buf);
    int64_t out = 0;
    for (int64_t i = 0; i < got; i++) {
        if (p[i] == '\r') {
            if (i + 1 < got) {
                if (p[i + 1] == '\n')
                    continue;
            } else {
                char next;
                int64_t r = read_raw(h, &next, 1);
                if (r == 1) {
                    if (next == '\n') {
                        p[out++] = '\n';
                        return out;
                    }
                    seek_to(h, -1, FILE_CURRENT, nullptr);
                }
            }
        }
        p[out++] = p[i];
    }
    return out;
}

static int write_all(HANDLE h, const char* p, size_t n)
{
    int64_t at = 0;
    if (is_append(h) ? !seek_to(h, 0, FILE_END, &at) : os_is_win9x() && !seek_to(h, 0, FILE_CURRENT, &at)) {
        win32::fail_with(GetLastError());
        return 0;
    }
    if (beyond_9x_limit(at + static_cast<int64_t>(n))) {
        win32::fail_with(ERROR_FILE_TOO_LARGE);
        return 0;
    }
    while (n > 0) {
        DWORD chunk = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
        DWORD done = 0;
        if (!WriteFile(h, p, chunk, &done, nullptr)) {
            win32::fail_with(GetLastError());
            return 0;
        }
        p += done;
        n -= done;
    }
    return 1;
}

int64_t os_write(os_file f, const void* buf, size_t n)
{
    HANDLE h = handle_of(f);
    const char* p = static_cast<const char*>(buf);
    if (!is_text(h))
        return write_all(h, p, n) ? static_cast<int64_t>(n) : -1;
    std::string out;
    // Leaves room for about one line feed in 16 bytes; more of them just make the string grow.
    out.reserve(n + n / 16 + 2);
    for (size_t i = 0; i < n; i++) {
        // Each line feed gains a CR, whatever stands before it: "a\nb" goes out as 4 bytes while
        // the caller is told 3.
        if (p[i] == '\n')
            out += '\r';
        out += p[i];
    }
    // Callers count the bytes they gave, as the run-time's text mode does.
    return write_all(h, out.data(), out.size()) ? static_cast<int64_t>(n) : -1;
}

int64_t os_seek(os_file f, int64_t offset, int whence)
{
    HANDLE h = handle_of(f);
    DWORD method = whence == 1 ? FILE_CURRENT : whence == 2 ? FILE_END : FILE_BEGIN;
    int64_t here = 0, pos = 0;
    if (os_is_win9x() && method != FILE_BEGIN && !seek_to(h, 0, method, &here)) {
        win32::fail_with(GetLastError());
        return -1;
    }
    if (beyond_9x_limit(here + offset)) {
        win32::fail_with(ERROR_FILE_TOO_LARGE);
        return -1;
    }
    if (!seek_to(h, offset, method, &pos)) {
        win32::fail_with(GetLastError());
        return -1;
    }
    return pos;
}

int os_ftruncate(os_file f, int64_t size)
{
    HANDLE h = handle_of(f);
    if (beyond_9x_limit(size))
        return win32::fail_with(ERROR_FILE_TOO_LARGE);
    int64_t here = 0;
    if (!seek_to(h, 0, FILE_CURRENT, &here))
        return win32::fail_with(GetLastError());
    BOOL ok = seek_to(h, size, FILE_BEGIN, nullptr) && SetEndOfFile(h);
    DWORD err = GetLastError();
    seek_to(h, here, FILE_BEGIN, nullptr);
    return ok ? 1 : win32::fail_with(err);
}

int os_fstat(os_file f, os_stat_info* st)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(f), &info))
        return win32::fail_with(GetLastError());
    if (st) {
        st->is_dir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        st->is_file = !st->is_dir;
        st->size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        st->mtime = win32::filetime_to_unix(info.ftLastWriteTime);
        st->ctime = win32::filetime_to_unix(info.ftCreationTime);
        st->dev = info.dwVolumeSerialNumber;
    }
    return 1;
}

int os_fsync(os_file f)
{
    return FlushFileBuffers(handle_of(f)) ? 1 : win32::fail_with(GetLastError());
}

int os_close(os_file f)
{
    HANDLE h = handle_of(f);
    {
        win32::cs_guard g(g_text_lock);
        g_text_handles.erase(h);
        g_append_handles.erase(h);
    }
    return CloseHandle(h) ? 1 : win32::fail_with(GetLastError());
}

int os_short_path(const char* path, char* buf, size_t size)
{
    DWORD n = GetShortPathNameA(path, buf, static_cast<DWORD>(size));
    if (n == 0)
        return win32::fail_with(GetLastError());
    // As in os_getcwd, a result of size or more is the length needed, not the length written.
    if (n >= size)
        return win32::fail_with(ERROR_INSUFFICIENT_BUFFER);
    return 1;
}

// --- free disk space -----------------------------------------------------

std::string free_space_root(const char* path)
{
    if (!path)
        return std::string();
    // "C:dir\file" gives "C:\"; the backslash is needed because the system expects a root
    // directory.
    if (std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':')
        return std::string(path, 2) + "\\";
    if (path[0] == '\\' && path[1] == '\\') {
        // \\server\share\ : the backslash that ends the share name.
        const char* server_end = std::strchr(path + 2, '\\');
        const char* share_end = server_end ? std::strchr(server_end + 1, '\\') : nullptr;
        if (!share_end)
            return path;
        // Keeps the closing backslash: "\\srv\data\dir" gives "\\srv\data\".
        return std::string(path, static_cast<size_t>(share_end - path) + 1);
    }
    return std::string(); // the current drive
}

// Returns kilobytes rounded down. The 64-bit arguments keep the products from overflowing at 4
// GiB.
int64_t free_space_from_clusters(uint64_t sectors_per_cluster, uint64_t bytes_per_sector,
                                 uint64_t free_clusters)
{
    uint64_t s = bytes_per_sector * sectors_per_cluster;
    // Stops a zero cluster size from reaching the division below.
    if (s == 0)
        return 0;
    // Small clusters are grouped into kilobytes: at 512 bytes, 1024 / 512 = 2 clusters make one,
    // so 5 clusters give 2. At 4096 bytes the line below gives 4 for each cluster.
    if (s < 1024)
        return static_cast<int64_t>(free_clusters / (1024 / s));
    return static_cast<int64_t>((s / 1024) * free_clusters);
}

int64_t free_space_kb(const char* path)
{
    std::string root = free_space_root(path);
    DWORD spc = 0, bps = 0, free_clusters = 0, total = 0;
    // A null root asks about the current drive. Failure gives -1, so it can be told from a full
    // disk.
    if (!GetDiskFreeSpaceA(root.empty() ? nullptr : root.c_str(), &spc, &bps, &free_clusters, &total)) {
        return -1;
    }
    return free_space_from_clusters(spc, bps, free_clusters);
}

// --- directory streams ---------------------------------------------------

namespace {

// Holds the search handle on the heap, so that the stream can carry it as a pointer.
struct find_state {
    intptr_t handle;
};

void copy_name(dir_stream* d, const char* name)
{
    size_t n = std::strlen(name);
    // A name too long for the buffer is cut, and the result is always terminated.
    if (n > sizeof(d->name) - 1)
        n = sizeof(d->name) - 1;
    std::memcpy(d->name, name, n);
    d->name[n] = '\0';
}

} // namespace

dir_stream* dir_open(const char* path)
{
    if (!path || !*path)
        return nullptr;
    char pattern[262];
    size_t n = std::strlen(path);
    // 258 bytes of path, a separator, the star and the terminator make 261, which fits the 262 of
    // pattern.
    if (n > 258)
        n = 258;
    std::memcpy(pattern, path, n);
    if (pattern[n - 1] != '/' && pattern[n - 1] != '\\')
        pattern[n++] = '\\';
    pattern[n++] = '*';
    pattern[n] = '\0';
    struct _finddata_t fd;
    intptr_t h = _findfirst(pattern, &fd);
    if (h == -1)
        return nullptr;
    find_state* fs = new find_state{h};
    dir_stream* d = new dir_stream;
    copy_name(d, fd.name);
    d->handle = fs;
    // _findfirst has already delivered an entry, so the first dir_read must hand it out before
    // asking for another.
    d->first_pending = 1;
    return d;
}

int os_stored_name(const char* path, char* buf, size_t size)
{
    if (!path || !*path || !size || std::strpbrk(path, "*?"))
        return 0;
    struct _finddata_t fd;
    intptr_t h = _findfirst(path, &fd);
    if (h == -1)
        return 0;
    _findclose(h);
    std::snprintf(buf, size, "%s", fd.name);
    return 1;
}

// Returns the same object each time with its name overwritten, so a caller that keeps a name must
// copy it before the next call. A null result means the end or an error alike.
dir_stream* dir_read(dir_stream* d)
{
    if (!d || !d->handle)
        return nullptr;
    if (d->first_pending) {
        d->first_pending = 0;
        return d;
    }
    struct _finddata_t fd;
    if (_findnext(static_cast<find_state*>(d->handle)->handle, &fd) != 0)
        return nullptr;
    copy_name(d, fd.name);
    return d;
}

int dir_close(dir_stream* d)
{
    if (!d)
        return 0;
    int ok = 1;
    if (d->handle) {
        find_state* fs = static_cast<find_state*>(d->handle);
        ok = _findclose(fs->handle) == 0 ? 1 : 0;
        delete fs;
    }
    // The stream is freed even when _findclose fails, so d must not be used again whatever the
    // result.
    delete d;
    return ok;
}

// The embedded runtime's standard error is not captured on Windows: the
// engine reads nothing back and its lines go to the console as they come.
int os_stderr_to_pipe(os_file* read_end)
{
    (void)read_end;
    errno = ENOSYS;
    return 0;
}

// Has nothing to undo, since os_stderr_to_pipe redirects nothing here.
void os_stderr_restore() {}

void os_console_write(const char* text, size_t n)
{
    std::fwrite(text, 1, n, stderr);
    // Flushed at once, so the text isn't held back if standard error has been given a buffer.
    std::fflush(stderr);
}

namespace {

// The 64-bit stream positions of the C library, where it has them (not the
// msvcrt of Windows 9x): looked up once, by name.
using fseek64_fn = int(__cdecl*)(FILE*, long long, int);
using ftell64_fn = long long(__cdecl*)(FILE*);
struct stream_calls {
    fseek64_fn seek = nullptr;
    ftell64_fn tell = nullptr;
    stream_calls()
    {
        void* crt = os_dl_open("msvcrt.dll");
        seek = reinterpret_cast<fseek64_fn>(os_dl_sym(crt, "_fseeki64"));
        tell = reinterpret_cast<ftell64_fn>(os_dl_sym(crt, "_ftelli64"));
        if (!seek || !tell || os_is_win9x()) seek = nullptr, tell = nullptr;
    }
};
const stream_calls& calls()
{
    static const stream_calls c;
    return c;
}

} // namespace

int os_fseek(FILE* f, int64_t offset, int whence)
{
    if (calls().seek) return calls().seek(f, offset, whence) == 0 ? 0 : -1;
    if (offset > W9X_FILE_LIMIT || offset < -W9X_FILE_LIMIT - 1) {
        os_set_errno(OS_EFBIG);
        return -1;
    }
    return std::fseek(f, static_cast<long>(offset), whence) == 0 ? 0 : -1;
}

int64_t os_ftell(FILE* f)
{
    if (calls().tell) return calls().tell(f);
    return std::ftell(f);
}

int64_t os_max_file_size() { return calls().seek ? INT64_MAX : W9X_FILE_LIMIT; }

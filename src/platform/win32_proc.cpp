// Win32 command runner: CreateProcess of the interpreter named by COMSPEC
// with " /C ", waited for or started detached; and the direct start,
// signalling and waiting that a supervisor of the daemon needs.
#include "platform/proc.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "platform/sys.h"
#include "platform/win32_util.h"

namespace {

// Starts programs in two ways: through the command interpreter, or directly from a program and
// argument list. Shell commands are built here and are either waited for by os_run_shell or let go
// by os_start_detached, which keeps no handle. os_spawn instead stores the process handle in
// g_children under its pid, where child_handle finds it for os_signal_process and os_wait_process.
// A successful wait removes and closes that handle, so each spawned child should be waited for in
// the end. Failed Win32 calls pass their error code to win32::fail_with.
std::string shell_command(const char* command)
{
    const char* comspec = std::getenv("COMSPEC");
    std::string line = comspec && *comspec ? comspec : "cmd.exe";
    line += " /C ";
    line += command;
    return line;
}

// The null device as an inheritable handle for a child's standard stream.
HANDLE open_null(bool write)
{
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileA("NUL", write ? GENERIC_WRITE : GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

} // namespace

// Blocks until the interpreter ends. *exit_code is written only with OS_RUN_OK, and the pointer
// must not be null; the other results tell which step failed.
int os_run_shell(const char* command, int* exit_code)
{
    std::string line = shell_command(command);
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // Only the standard streams are inheritable: the program's own files
    // and sockets are made without the flag.
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        win32::fail_with(GetLastError());
        return OS_RUN_CREATE_FAILED;
    }
    CloseHandle(pi.hThread);
    DWORD w = WaitForSingleObject(pi.hProcess, INFINITE);
    if (w != WAIT_OBJECT_0) {
        // The error is read before CloseHandle, which may replace it.
        DWORD err = GetLastError();
        CloseHandle(pi.hProcess);
        win32::fail_with(err);
        return OS_RUN_WAIT_FAILED;
    }
    DWORD code = 0;
    BOOL ok = GetExitCodeProcess(pi.hProcess, &code);
    DWORD err = GetLastError();
    CloseHandle(pi.hProcess);
    if (!ok) {
        win32::fail_with(err);
        return OS_RUN_NO_EXIT_CODE;
    }
    *exit_code = static_cast<int>(code);
    return OS_RUN_OK;
}

int os_start_detached(const char* command, int hidden, const char* title)
{
    std::string line = shell_command(command);
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    DWORD flags = CREATE_NEW_PROCESS_GROUP;
    HANDLE in = INVALID_HANDLE_VALUE, out = INVALID_HANDLE_VALUE;
    BOOL inherit = FALSE;
    if (hidden) {
        // No window and nothing to read or write to. Windows 9x has no
        // windowless console; there the hidden window must do.
        if (!os_is_win9x())
            flags |= CREATE_NO_WINDOW;
        in = open_null(false);
        out = open_null(true);
        si.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        si.wShowWindow = SW_HIDE;
        si.hStdInput = in;
        si.hStdOutput = out;
        si.hStdError = out;
        inherit = TRUE;
    } else {
        // A console of its own, so the daemon's input is never shared.
        flags |= CREATE_NEW_CONSOLE;
        si.lpTitle = const_cast<char*>(title && *title ? title : nullptr);
    }
    PROCESS_INFORMATION pi;
    BOOL ok = CreateProcessA(nullptr, &line[0], nullptr, nullptr, inherit, flags, nullptr, nullptr,
                             &si, &pi);
    DWORD err = GetLastError();
    if (in != INVALID_HANDLE_VALUE)
        CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE)
        CloseHandle(out);
    if (!ok)
        return win32::fail_with(err);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 1;
}

// --- direct start -------------------------------------------------------

namespace {

// Handles of the children started by os_spawn, until they are waited for.
win32::cs_lock g_children_lock;
std::map<int64_t, HANDLE> g_children;

// Tells whether an inherited NAME=value entry is to be left out, either because env has "-NAME" or
// because it supplies a new value with "NAME=value". Names are compared without regard to case, as
// Windows does.
bool env_removed(const char* entry, const std::vector<std::string>& env)
{
    for (const std::string& e : env) {
        if (e.empty())
            continue;
        std::string name = e[0] == '-' ? e.substr(1) : e.substr(0, e.find('='));
        // The "=" test demands a whole name: "PATH" matches "Path=C:\bin" but not "PATHEXT=.EXE",
        // whose fifth character is "E". It runs only after the prefix matched, so the index stays
        // within the entry.
        if (_strnicmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=')
            return true;
    }
    return false;
}

// An empty path discards the output. Otherwise an existing file is emptied, and the sharing flags
// let others read, rename or delete it while the child writes.
HANDLE open_output(const std::string& path)
{
    if (path.empty())
        return open_null(true);
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

HANDLE child_handle(int64_t pid, bool* owned)
{
    {
        win32::cs_guard g(g_children_lock);
        auto it = g_children.find(pid);
        if (it != g_children.end()) {
            *owned = false;
            return it->second;
        }
    }
    *owned = true;
    return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                       static_cast<DWORD>(pid));
}

} // namespace

int64_t os_spawn(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& out_path,
                 const std::string& err_path, const std::string& cwd)
{
    std::string line = win32::quote_arg(program);
    for (const std::string& a : args)
        line += " " + win32::quote_arg(a);

    std::string block;
    char* sys_env = GetEnvironmentStringsA();
    for (const char* e = sys_env; e && *e; e += std::strlen(e) + 1)
        if (!env_removed(e, env)) {
            block += e;
            block += '\0';
        }
    if (sys_env)
        FreeEnvironmentStringsA(sys_env);
    for (const std::string& e : env)
        if (!e.empty() && e[0] != '-') {
            block += e;
            block += '\0';
        }
    block += '\0';

    HANDLE in = open_null(false);
    HANDLE out = open_output(out_path);
    HANDLE err = open_output(err_path);
    if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        DWORD e = GetLastError();
        for (HANDLE h : {in, out, err})
            if (h != INVALID_HANDLE_VALUE)
                CloseHandle(h);
        win32::fail_with(e);
        return -1;
    }
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi;
    // A group of its own, so that a break event can be sent to it alone.
    BOOL ok = CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NEW_PROCESS_GROUP,
                             &block[0], cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    DWORD e = GetLastError();
    CloseHandle(in);
    CloseHandle(out);
    CloseHandle(err);
    if (!ok) {
        win32::fail_with(e);
        return -1;
    }
    CloseHandle(pi.hThread);
    win32::cs_guard g(g_children_lock);
    g_children[pi.dwProcessId] = pi.hProcess;
    return pi.dwProcessId;
}

// Codes 0 and 1 ask the process group to stop, which the program may handle; 2, 6 and 9 end the
// process at once. A spawned child that is ended here remains in g_children until os_wait_process
// collects it.
int os_signal_process(int64_t pid, int code)
{
    // Group 0 would send the console event to all processes sharing the caller's console, the
    // caller included.
    if (pid <= 0)
        return win32::fail_with(ERROR_INVALID_PARAMETER);
    switch (code) {
    case 0:
    case 1:
        // Ctrl+C cannot be aimed at one process group; Ctrl+Break can, and
        // the program treats both alike.
        return GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, static_cast<DWORD>(pid))
                   ? 1
                   : win32::fail_with(GetLastError());
    case 2:
    case 6:
    case 9: {
        // No console event reaches another console's process: these end it.
        bool owned = false;
        HANDLE h = child_handle(pid, &owned);
        if (!h)
            return win32::fail_with(GetLastError());
        // The exit code is 128 plus a number: code 9 gives 137, code 6 gives 143 and code 2 gives
        // 129.
        BOOL ok = TerminateProcess(h, 128 + static_cast<UINT>(code == 9 ? 9 : code == 6 ? 15 : 1));
        DWORD e = GetLastError();
        if (owned)
            CloseHandle(h);
        return ok ? 1 : win32::fail_with(e);
    }
    default:
        return win32::fail_with(ERROR_INVALID_PARAMETER);
    }
}

int os_wait_process(int64_t pid, int timeout_ms, int* exit_code)
{
    bool owned = false;
    HANDLE h = child_handle(pid, &owned);
    if (!h) {
        win32::fail_with(GetLastError());
        return -1;
    }
    DWORD w = WaitForSingleObject(h, timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms));
    int result;
    if (w == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        if (exit_code)
            *exit_code = static_cast<int>(code);
        result = 1;
    } else if (w == WAIT_TIMEOUT) {
        result = 0;
    } else {
        win32::fail_with(GetLastError());
        result = -1;
    }
    if (owned) {
        CloseHandle(h);
    } else if (result == 1) {
        win32::cs_guard g(g_children_lock);
        g_children.erase(pid);
        CloseHandle(h);
    }
    return result;
}

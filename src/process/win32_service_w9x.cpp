// norvd9x pseudo-services: RunServices entries with a "Path" key of their
// own under Software\norvd9x, the hidden control window a running instance
// is found by (and stopped or restarted through with message 1074), the
// -t start/stop/restart/status commands, and the console that this GUI
// program opens for what it has to say.
#include "process/service.h"

#include <winsock2.h>
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/sys.h"
#include "process/options.h"
#include "util/str.h"

namespace {

// Installs, removes, starts, stops and reports on programs listed under RunServices, and gives a
// running instance a hidden window by which other runs reach it. w9x_service_dispatch chooses the
// branch from service_action and either returns an exit code or returns -1 so that the caller goes
// on as a running instance. A service's window class equals its value name in the registry, so one
// name serves both lookups. A stop code travels from the window message through g_stop_code to the
// callback given to w9x_window_start.
const char* const RUNSERVICES_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\RunServices";
const char* const OWN_KEY = "Software\\norvd9x";
const char* const SERVICE_PREFIX = "norvd9x-service";
const char* const PLAIN_CLASS = "norvdWin9xHandler";
const UINT CONTROL_MESSAGE = 1074;

enum service_op { OP_START, OP_STOP, OP_RESTART, OP_STATUS };

// Stays -1 until a window message supplies a code; the window thread reads it after its message
// loop ends.
volatile LONG g_stop_code = -1;
// This pointer and g_class must be set before the window thread is created, since that thread uses
// both without a lock.
void (*g_window_end)(unsigned long) = nullptr;
std::string g_class;

bool is_all(const char* name) { return name && str_icmp(name, "all") == 0; }

bool w9x_is_installed(const char* name)
{
    HKEY k;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RUNSERVICES_KEY, &k) != ERROR_SUCCESS)
        return false;
    bool found = RegQueryValueExA(k, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(k);
    return found;
}

// The stored command line of a service, when it is a string.
bool stored_command(const char* name, std::string* out)
{
    HKEY k;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RUNSERVICES_KEY, &k) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, len = 0;
    // The first query fetches the type and length alone; the second reads the data into a buffer
    // of that size.
    bool ok = RegQueryValueExA(k, name, nullptr, &type, nullptr, &len) == ERROR_SUCCESS &&
              type == REG_SZ;
    if (ok) {
        // The extra zero byte ends the string even when the value was stored without its
        // terminator, and keeps buf.data() valid for a length of 0.
        std::vector<char> buf(len + 1, '\0');
        ok = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &len) ==
             ERROR_SUCCESS;
        if (ok)
            *out = buf.data();
    }
    RegCloseKey(k);
    return ok;
}

bool w9x_start(const char* name)
{
    std::string cmd;
    if (!stored_command(name, &cmd))
        return false;
    STARTUPINFOA si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi;
    // True from here means that the process was created, not that its control window exists yet.
    // The command line is passed as a writable buffer, as the parameter is not const.
    if (!CreateProcessA(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                        nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// Copies the names out before the caller acts on them, so deleting values during an uninstall of
// all services cannot shift the enumeration index.
std::vector<std::string> w9x_service_list()
{
    std::vector<std::string> out;
    HKEY k;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RUNSERVICES_KEY, &k) != ERROR_SUCCESS)
        return out;
    size_t plen = std::strlen(SERVICE_PREFIX);
    for (DWORD i = 0;; i++) {
        char name[256];
        // RegEnumValueA overwrites the length with that of the name it found, so it must be reset
        // to the full buffer on every pass.
        DWORD nlen = sizeof name;
        DWORD type = 0;
        LONG rc = RegEnumValueA(k, i, name, &nlen, nullptr, &type, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA)
            continue; // a name longer than any of ours
        if (rc != ERROR_SUCCESS)
            break;
        if (type != REG_SZ || std::strncmp(name, SERVICE_PREFIX, plen) != 0)
            continue;
        // Accepts the bare prefix or the prefix, a dash and at least one more character:
        // "norvd9x-service" and "norvd9x-service-2" pass, "norvd9x-services" and
        // "norvd9x-service-" do not.
        if (name[plen] == '\0' || (name[plen] == '-' && name[plen + 1] != '\0'))
            out.emplace_back(name);
    }
    RegCloseKey(k);
    std::sort(out.begin(), out.end());
    return out;
}

// Sends the control message to the instance's window and waits a limited
// time for that process to end, so that a restarted instance finds the
// port free.
void send_control(HWND w, WPARAM code)
{
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // The handle is opened before the message goes out, because afterwards the process may be gone
    // and its id no longer usable.
    HANDLE proc = pid ? OpenProcess(SYNCHRONIZE, FALSE, pid) : nullptr;
    // Returns once the window procedure has handled the message, which is before the process has
    // ended; hence the separate wait of at most 15 seconds.
    SendMessageA(w, CONTROL_MESSAGE, code, 0);
    if (proc) {
        WaitForSingleObject(proc, 15000);
        CloseHandle(proc);
    }
}

bool w9x_service_op(const char* name, service_op op, bool silent)
{
    // Searches by window class, not title; w9x_window_start uses the service name as the class
    // when service_action is -4. A null result is taken as "not running".
    HWND w = FindWindowA(name, nullptr);
    // The formats take two strings, the name and a word; messages without a word pass "" to fill
    // the second %s.
    auto say = [&](const char* fmt, const char* what) {
        if (!silent)
            Log(-1, fmt, name, what);
    };
    switch (op) {
    case OP_START:
        if (w) {
            say("'%s': already started\n%s", "");
            return true;
        }
        if (w9x_start(name)) {
            say("'%s': started\n%s", "");
            return true;
        }
        say("'%s': starting failed!\n%s", "");
        return false;
    case OP_STOP:
        if (w) {
            // 254 for a stop and 255 for a restart arrive as the message's wParam and become the
            // stop code the instance hands to its end callback.
            send_control(w, 254);
            say("'%s': %s\n", "stopped");
        } else {
            say("'%s': %s\n", "already stopped");
        }
        return true;
    case OP_RESTART:
        if (!w) {
            say("'%s': already stopped\n%s", "");
            return true;
        }
        send_control(w, 255);
        if (w9x_start(name)) {
            say("'%s': restarted\n%s", "");
            return true;
        }
        say("'%s': restarting failed!\n%s", "");
        return false;
    case OP_STATUS:
        say("'%s': %s\n", w ? "started" : "stopped");
        return true;
    }
    return false;
}

bool w9x_uninstall_one(const char* name, bool silent)
{
    bool ok = false;
    HKEY k;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, RUNSERVICES_KEY, &k) == ERROR_SUCCESS) {
        // This deletion alone decides the result; a missing "Path" key or a service that was not
        // running does not make the uninstall fail.
        ok = RegDeleteValueA(k, name) == ERROR_SUCCESS;
        RegCloseKey(k);
    }
    HKEY own;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, OWN_KEY, &own) == ERROR_SUCCESS) {
        RegDeleteKeyA(own, name);
        // The shared key goes only when nothing is left in it. With two services installed,
        // removing one leaves subkeys at 1 and the key stays. The check matters because
        // RegDeleteKeyA on Windows 9x also deletes subkeys.
        DWORD subkeys = 0, values = 0;
        LONG rc = RegQueryInfoKeyA(own, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(own);
        if (rc == ERROR_SUCCESS && subkeys == 0 && values == 0) {
            HKEY software;
            if (RegOpenKeyA(HKEY_LOCAL_MACHINE, "Software", &software) == ERROR_SUCCESS) {
                RegDeleteKeyA(software, "norvd9x");
                RegCloseKey(software);
            }
        }
    }
    if (!silent)
        Log(-1, "'%s' uninstalled...\n", name);
    // Works after the registry entries are gone, since stopping needs just the window class.
    w9x_service_op(name, OP_STOP, silent);
    return ok;
}

bool set_string(HKEY root, const char* key, const char* value, const std::string& data)
{
    HKEY k;
    if (RegCreateKeyA(root, key, &k) != ERROR_SUCCESS)
        return false;
    // The size includes the terminating zero, as REG_SZ data should: a path of 8 characters is
    // stored as 9 bytes.
    bool ok = RegSetValueExA(k, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                             static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

bool w9x_install(int argc, char** argv)
{
    if (!w9x_running)
        console_open();
    const char* name = service_name;
    bool all = is_all(name);
    // "all" can select services to remove but cannot name a new one.
    if (all && service_action == 1) {
        Log(-1, "Invalid service name!%s", "\n");
        return false;
    }
    if (!all) {
        bool installed = w9x_is_installed(name);
        if ((service_action == 1 && installed) || (service_action == -1 && !installed)) {
            Log(-1, "Service already %sinstalled...\n", service_action == 1 ? "" : "UN");
            return true;
        }
    }
    if (service_action == -1) {
        if (!all)
            return w9x_uninstall_one(name, false);
        std::vector<std::string> list = w9x_service_list();
        if (list.empty()) {
            Log(-1, "No installed services.\n");
            return true;
        }
        bool ok = true;
        // The call stands left of && so that one failed removal does not keep the remaining
        // services from being handled.
        for (const std::string& n : list)
            ok = w9x_uninstall_one(n.c_str(), false) && ok;
        return ok;
    }

    char cwd[MAX_PATH + 1];
    // Returns 0 on failure, or the needed size when the buffer is too small, so both ends of the
    // range are checked before cwd is used.
    DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
    bool stored = n > 0 && n < sizeof cwd &&
                  set_string(HKEY_LOCAL_MACHINE, RUNSERVICES_KEY, name, w9x_command_line(argc, argv)) &&
                  set_string(HKEY_LOCAL_MACHINE, (std::string(OWN_KEY) + "\\" + name).c_str(), "Path",
                             cwd);
    if (!stored) {
        // Takes back whatever part was written, silently; a running instance of that name is told
        // to stop as well.
        w9x_uninstall_one(name, true);
        Log(-1, "Unable to store data in registry...%s", "\n");
        return false;
    }
    // A failed start leaves the registry entries in place, so the service stays installed although
    // the command returns failure.
    if (!w9x_start(name)) {
        Log(-1, "'%s' installed...\n", name);
        Log(-1, "Unable to start service!\n");
        return false;
    }
    Log(-1, "'%s' installed and started...\n", name);
    return true;
}

bool w9x_service_command()
{
    service_op op;
    const char* heading;
    switch (service_action) {
    case 2: op = OP_START; heading = "Starting service(s):\n"; break;
    case -2: op = OP_STOP; heading = "Stopping service(s):\n"; break;
    case 3: op = OP_RESTART; heading = "Restarting service(s):\n"; break;
    default: op = OP_STATUS; heading = "Status of norvd9x service(s):\n"; break;
    }
    if (!w9x_running) {
        console_open();
        Log(-1, "%s", heading);
    }
    if (!is_all(service_name))
        return w9x_service_op(service_name, op, false);
    bool ok = true;
    for (const std::string& n : w9x_service_list())
        ok = w9x_service_op(n.c_str(), op, false) && ok;
    return ok;
}

// The directory a pseudo-service works in: its "Path", else the directory
// of the program as it was invoked.
void enter_service_directory(const char* argv0)
{
    std::string path;
    HKEY k;
    std::string key = std::string(OWN_KEY) + "\\" + service_name;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &k) == ERROR_SUCCESS) {
        char buf[MAX_PATH + 1];
        // One byte is held back for the terminator written below; a longer path makes the query
        // fail and the fallback apply.
        DWORD type = 0, len = sizeof buf - 1;
        if (RegQueryValueExA(k, "Path", nullptr, &type, reinterpret_cast<BYTE*>(buf), &len) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            buf[len < sizeof buf ? len : sizeof buf - 1] = '\0';
            path = buf;
        }
        RegCloseKey(k);
    }
    // Without a usable "Path", takes the part of argv0 in front of its base name; if that is empty
    // too, the current directory stays.
    if (path.empty() && argv0) {
        const char* base = base_name(argv0);
        path.assign(argv0, static_cast<size_t>(base - argv0));
    }
    if (!path.empty())
        SetCurrentDirectoryA(path.c_str());
}

void register_service_process()
{
    HMODULE k32 = LoadLibraryA("KERNEL32.DLL");
    if (!k32)
        return;
    using register_fn = DWORD(WINAPI*)(DWORD, DWORD);
    // Looked up at run time because Windows NT's KERNEL32 does not export it, and a static import
    // would keep the program from loading there.
    register_fn reg = reinterpret_cast<register_fn>(
        reinterpret_cast<void*>(GetProcAddress(k32, "RegisterServiceProcess")));
    if (reg && reg(GetCurrentProcessId(), 1))
        service_registered = 1;
    FreeLibrary(k32);
}

LRESULT CALLBACK w9x_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CLOSE:
        InterlockedExchange(&g_stop_code, 2);
        DestroyWindow(w);
        return 0;
    case WM_ENDSESSION:
        // A zero wParam means the session is not ending after all, so the instance keeps running.
        if (!wp)
            return 0;
        // A registered pseudo-service outlives the user's log-off.
        if ((lp & ENDSESSION_LOGOFF) && service_action == -4 && service_registered)
            return 0;
        // Stores 5 for a log-off and 6 for a shutdown. DestroyWindow then sends WM_DESTROY, whose
        // quit message ends the thread's loop.
        InterlockedExchange(&g_stop_code, (lp & ENDSESSION_LOGOFF) ? 5 : 6);
        DestroyWindow(w);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        if (msg == CONTROL_MESSAGE) {
            InterlockedExchange(&g_stop_code, static_cast<LONG>(wp));
            DestroyWindow(w);
            return 0;
        }
        return DefWindowProcA(w, msg, wp, lp);
    }
}

DWORD WINAPI w9x_window_thread(void*)
{
    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = w9x_window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = g_class.c_str();
    if (!RegisterClassA(&wc))
        return 0;
    // A top-level window without WS_VISIBLE: never shown, yet FindWindowA can find it and
    // end-of-session messages reach it, which a message-only window would not allow.
    HWND w = CreateWindowExA(0, g_class.c_str(), g_class.c_str(), 0, 0, 0, 0, 0, nullptr, nullptr, inst,
                             nullptr);
    if (!w)
        return 0; // no window: the console events remain the only way in
    MSG m;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error; the comparison with 0 ends the loop on
    // both.
    while (GetMessageA(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
    LONG code = g_stop_code;
    g_window_end(code == -1 ? static_cast<unsigned long>(-1) : static_cast<unsigned long>(code));
    return 0;
}

// --- console -------------------------------------------------------------

bool g_console_opened = false;
bool g_console_allocated = false;
int g_saved_out = -1;
int g_saved_err = -1;

bool has_output(DWORD which)
{
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

} // namespace

int w9x_service_dispatch(int argc, char** argv)
{
    // Registered before any branch can open a console, so the key prompt comes at exit;
    // console_close does nothing if none was opened.
    std::atexit(console_close);
    w9x_service_name_fix();
    // Action 0, a plain run, passes on any system; the service actions need Windows 9x.
    if (service_action != 0 && !os_is_win9x()) {
        console_open();
        Log(-1, "Can't operate witn Windows 9x services: incompatible OS type%s", "\n");
        return 1;
    }
    switch (service_action) {
    case 1:
    case -1:
        return w9x_install(argc, argv) ? 0 : 1;
    case 2:
    case -2:
    case 3:
    case 4:
        return w9x_service_command() ? 0 : 1;
    case -4:
        enter_service_directory(argc > 0 ? argv[0] : nullptr);
        register_service_process();
        [[fallthrough]];
    case 0:
        w9x_running = 1;
        return -1;
    default:
        Log(-1, "Unknown service control code (%i)\n", service_action);
        return 1;
    }
}

int w9x_window_start(void (*end)(unsigned long code))
{
    g_window_end = end;
    g_class = service_action == -4 && service_name ? service_name : PLAIN_CLASS;
    HANDLE t = CreateThread(nullptr, 0, w9x_window_thread, nullptr, 0, nullptr);
    if (!t)
        return 0;
    CloseHandle(t);
    return 1;
}

void console_open()
{
    if (g_console_opened)
        return;
    // Set before the outcome is known, so later calls do not try again until console_close clears
    // it.
    g_console_opened = true;
    std::fflush(stdout);
    std::fflush(stderr);
    // Output a script redirected to a file or pipe stays there; only a run
    // without anywhere to write gets a console of its own.
    if (has_output(STD_OUTPUT_HANDLE) && has_output(STD_ERROR_HANDLE))
        return;
    if (!AllocConsole())
        return;
    g_console_allocated = true;
    // Keeps the old descriptors for console_close to put back; a result of -1 means there was none
    // to save.
    g_saved_out = _dup(1);
    g_saved_err = _dup(2);
    std::FILE* f = std::freopen("CONOUT$", "w", stdout);
    std::FILE* g = std::freopen("CONOUT$", "w", stderr);
    if (f)
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (g)
        std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void console_close()
{
    if (!g_console_opened)
        return;
    g_console_opened = false;
    std::fputs("Press any key...\n", stdout);
    std::fflush(stdout);
    // Waits for a key only where one can come: a console to read from. A
    // script's input (a file, a pipe, nothing) ends the wait at once.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        FlushConsoleInputBuffer(in);
        for (;;) {
            INPUT_RECORD rec;
            DWORD got = 0;
            if (!ReadConsoleInputA(in, &rec, 1, &got) || got == 0)
                break;
            // Waits for a key going down, so the release of a key pressed earlier does not end the
            // pause.
            if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown)
                break;
        }
        FlushConsoleInputBuffer(in);
    }
    if (g_console_allocated) {
        std::fflush(stdout);
        std::fflush(stderr);
        // Flushed output has reached the console by now, so descriptors 1 and 2 can return to
        // their former targets before the console is freed.
        if (g_saved_out >= 0) {
            _dup2(g_saved_out, 1);
            _close(g_saved_out);
        }
        if (g_saved_err >= 0) {
            _dup2(g_saved_err, 2);
            _close(g_saved_err);
        }
        FreeConsole();
        g_console_allocated = false;
    }
}

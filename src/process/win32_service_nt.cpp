// norvd as a Windows NT service: install (-i) and uninstall (-u) through
// the service control manager, the dispatcher connection of a process the
// manager started, its control handler and status reports, and the service
// run that reads the stored command line and directory back from the
// registry and runs the normal program start with them.
#include "process/service.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/sys.h"
#include "process/exit.h"
#include "process/options.h"
#include "process/startup.h"
#include "util/mem.h"

namespace {

const char* const SERVICES_KEY = "SYSTEM\\CurrentControlSet\\Services";
const char* const SERVICE_DESCRIPTION = "NorvD: Fidonet TCP/IP mailer uses norvp protocol";

// The service manager's entry points, looked up when first needed: Windows
// 9x has none of them, and the program must still load there. One list
// gives the members, their binding and the check that all were found.
#define SCM_ENTRY_POINTS(X)                                                                   \
    X(OpenSCManagerA) X(CloseServiceHandle) X(GetServiceKeyNameA) X(OpenServiceA)              \
    X(CreateServiceA) X(ControlService) X(QueryServiceStatus) X(DeleteService) X(StartServiceA) \
    X(StartServiceCtrlDispatcherA) X(RegisterServiceCtrlHandlerA) X(SetServiceStatus)

struct scm_api {
#define SCM_MEMBER(name) decltype(&::name) name = nullptr;
    SCM_ENTRY_POINTS(SCM_MEMBER)
#undef SCM_MEMBER
    bool ok = false;
};

template <typename F>
bool bind(F& fn, const char* name)
{
    static void* const advapi = os_dl_open("ADVAPI32.DLL"); // a system DLL: kept loaded
    fn = reinterpret_cast<F>(os_dl_sym(advapi, name));
    return fn != nullptr;
}

const scm_api& sc_api()
{
    static const scm_api api = [] {
        scm_api a;
        a.ok = true;
#define SCM_BIND(name) a.ok = bind(a.name, #name) && a.ok;
        SCM_ENTRY_POINTS(SCM_BIND)
#undef SCM_BIND
        return a;
    }();
    return api;
}

enum control_op { OP_CHECK, OP_QUERY, OP_CREATE, OP_REMOVE, OP_START };

// Passed to CreateServiceA; ntservice_command adds the interactive flag for -T before the install.
DWORD g_service_type = SERVICE_WIN32_OWN_PROCESS;
// Cached by ntservice_state. While it is still 0, ntservice_control reports a failure to open the
// manager only when access was denied; afterwards it logs each such failure.
int g_state = 0;  // 0 unknown, -1 cannot operate, 1 not installed, 2 installed
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status;
// Grows with each pending report, which is how the service manager sees that a slow start or stop
// is still making progress.
DWORD g_checkpoint = 1;
DWORD g_exit_code = 0;
volatile LONG g_stopped_reported = 0;
// Owns the strings of the stored command line; g_argv holds pointers into them, so this list must
// not change while g_argv is in use.
std::vector<std::string> g_args;
std::vector<char*> g_argv;

std::string program_path()
{
    char path[PATH_MAX_CHARS];
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    if (n == 0 || n >= sizeof path)
        return std::string();
    return std::string(path, n);
}

BOOL ntservice_report(DWORD state, DWORD exit_code, DWORD wait_hint)
{
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    g_status.dwWin32ExitCode = exit_code;
    g_status.dwServiceSpecificExitCode = 0;
    if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
        g_status.dwCheckPoint = 0;
    else
        g_status.dwCheckPoint = g_checkpoint++;
    g_status.dwWaitHint = wait_hint;
    return sc_api().SetServiceStatus(g_status_handle, &g_status);
}

// Sends the final stopped report with g_exit_code. The exchange returns the old value, so the
// first caller sees 0 and goes on, and later callers, on whatever thread, see 1 and return.
void ntservice_exit()
{
    // Registered at exit and called by the service main: reported once.
    if (InterlockedExchange(&g_stopped_reported, 1))
        return;
    g_argv.clear();
    g_args.clear();
    ntservice_report(SERVICE_STOPPED, g_exit_code, 3000);
}

// Logs "Interrupted by service stop" and ends the process; the exit
// functions stop the sessions and report the service stopped.
DWORD WINAPI stop_thread(void*)
{
    sig_handler_exit(254);
    return 0;
}

void WINAPI ntservice_handler(DWORD control)
{
    if (control == SERVICE_CONTROL_STOP) {
        ntservice_report(SERVICE_STOP_PENDING, 0, 0);
        // The manager waits for the handler to return before it answers
        // the stop request, so the process ends on a thread of its own.
        HANDLE t = CreateThread(nullptr, 0, stop_thread, nullptr, 0, nullptr);
        if (t)
            CloseHandle(t);
        else
            sig_handler_exit(254);
        return;
    }
    // Any other control, such as an interrogation, is answered by repeating the last reported
    // state.
    ntservice_report(g_status.dwCurrentState, 0, 0);
}

// A fatal line of a service is shown on the desktop too. The box waits for
// a click that may never come on a machine nobody watches, so the process
// waits for it a limited time only.
DWORD WINAPI fatal_box_thread(void* msg)
{
    MessageBoxA(nullptr, static_cast<const char*>(msg), "norvd",
                MB_OK | MB_ICONERROR | MB_SYSTEMMODAL | MB_SERVICE_NOTIFICATION);
    return 0;
}

void service_fatal_notify(const char* msg)
{
    if (!service_mode)
        return;
    // Static because the box thread may still be reading the text after the wait below has run out
    // and this function has returned. Longer messages are cut to 1023 characters.
    static char copy[1024];
    std::snprintf(copy, sizeof copy, "%s", msg);
    HANDLE t = CreateThread(nullptr, 0, fatal_box_thread, copy, 0, nullptr);
    if (t) {
        // At most one minute. Closing the handle afterwards does not end the thread; an unanswered
        // box stays until the process goes.
        WaitForSingleObject(t, 60000);
        CloseHandle(t);
    }
}

void ntservice_run()
{
    std::string key = std::string(SERVICES_KEY) + "\\" + service_key_name + "\\Parameters";
    service_mode = 1;
    std::atexit(ntservice_exit);
    log_set_fatal_notify(service_fatal_notify);

    HKEY hk = nullptr;
    LONG rc = RegOpenKeyA(HKEY_LOCAL_MACHINE, key.c_str(), &hk);
    if (rc == ERROR_SUCCESS) {
        char path[PATH_BUF];
        DWORD type = 0, len = sizeof path;
        rc = RegQueryValueExA(hk, "path", nullptr, &type, reinterpret_cast<BYTE*>(path), &len);
        if (rc == ERROR_SUCCESS) {
            path[len < sizeof path ? len : sizeof path - 1] = '\0';
            SetCurrentDirectoryA(path);
            std::vector<char> args(PATH_BUF);
            len = static_cast<DWORD>(args.size());
            rc = RegQueryValueExA(hk, "args", nullptr, &type, reinterpret_cast<BYTE*>(args.data()), &len);
            if (rc == ERROR_MORE_DATA) {
                args.resize(len);
                rc = RegQueryValueExA(hk, "args", nullptr, &type, reinterpret_cast<BYTE*>(args.data()),
                                      &len);
            }
            if (rc == ERROR_SUCCESS) {
                RegCloseKey(hk);
                hk = nullptr;
                if (ntservice_report(SERVICE_RUNNING, 0, 0)) {
                    // NUL-terminated strings up to the empty one; a value
                    // that lacks its end is ended here.
                    args.resize(len);
                    args.push_back('\0');
                    args.push_back('\0');
                    for (size_t i = 0; i < len && args[i] != '\0';) {
                        size_t n = std::strlen(&args[i]);
                        g_args.emplace_back(&args[i], n);
                        i += n + 1;
                    }
                    for (std::string& a : g_args)
                        g_argv.push_back(&a[0]);
                    if (!g_argv.empty()) {
                        g_argv.push_back(nullptr);
                        norvd_start(static_cast<int>(g_argv.size() - 1), g_argv.data(), BUILD_NORVD);
                    }
                }
            }
        }
    }
    if (rc != ERROR_SUCCESS)
        g_exit_code = static_cast<DWORD>(rc);
    if (hk)
        RegCloseKey(hk);
    ntservice_exit();
}

void WINAPI ntservice_main(DWORD argc, LPSTR* argv)
{
    // The manager names the service it started: its key holds the stored
    // command line, whatever name it was installed under.
    if (argc > 0 && argv && argv[0] && argv[0][0])
        std::snprintf(service_key_name, sizeof service_key_name, "%s", argv[0]);
    g_status_handle = sc_api().RegisterServiceCtrlHandlerA(service_key_name, ntservice_handler);
    if (!g_status_handle)
        exit_process(0);
    if (ntservice_report(SERVICE_START_PENDING, 0, 3000))
        ntservice_run();
    ntservice_exit();
    exit_process(0);
}

int ntservice_control(control_op op)
{
    SC_HANDLE scm = sc_api().OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) {
        DWORD err = GetLastError();
        if (g_state != 0)
            Log(1, "OpenSCManager failed: %s", error_text(static_cast<int>(err)));
        else if (err == ERROR_ACCESS_DENIED)
            Log(service_mode ? 1 : -1, "Access to NT service controls is denied.");
        return 0;
    }
    int ok = 0;
    SC_HANDLE svc = op == OP_CHECK ? nullptr : sc_api().OpenServiceA(scm, service_key_name, SERVICE_ALL_ACCESS);
    switch (op) {
    case OP_CHECK:
        ok = 1;
        break;
    case OP_QUERY:
        ok = svc != nullptr;
        break;
    case OP_CREATE: {
        if (svc) {
            ok = 1;
            break;
        }
        std::string path = program_path();
        if (path.empty()) {
            Log(1, "Error in GetModuleFileName()=%s", error_text(static_cast<int>(GetLastError())));
            break;
        }
        // Quoted, so that a path with a space cannot be read as a shorter
        // program and its arguments.
        if (path.find(' ') != std::string::npos)
            path = "\"" + path + "\"";
        svc = sc_api().CreateServiceA(scm, service_key_name, service_name, SERVICE_ALL_ACCESS, g_service_type,
                             SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr,
                             "Tcpip\0Afd\0", nullptr, nullptr);
        if (!svc) {
            Log(1, "Error in CreateService()=%s", error_text(static_cast<int>(GetLastError())));
            break;
        }
        using change_config2 = BOOL(WINAPI*)(SC_HANDLE, DWORD, LPVOID);
        HMODULE advapi = GetModuleHandleA("ADVAPI32");
        change_config2 set_config =
            advapi ? reinterpret_cast<change_config2>(
                         reinterpret_cast<void*>(GetProcAddress(advapi, "ChangeServiceConfig2A")))
                   : nullptr;
        if (set_config) {
            SERVICE_DESCRIPTIONA d;
            d.lpDescription = const_cast<char*>(SERVICE_DESCRIPTION);
            set_config(svc, SERVICE_CONFIG_DESCRIPTION, &d);
        }
        ok = 1;
        break;
    }
    case OP_REMOVE: {
        if (!svc) {
            ok = 1;
            break;
        }
        SERVICE_STATUS st;
        if (sc_api().ControlService(svc, SERVICE_CONTROL_STOP, &st)) {
            for (int i = 0; i < 30; i++) {
                std::fputc('.', stderr);
                std::fflush(stderr);
                Sleep(300);
                if (!sc_api().QueryServiceStatus(svc, &st))
                    break;
                if (st.dwCurrentState != SERVICE_STOP_PENDING &&
                    (st.dwCurrentState == SERVICE_STOPPED || i + 1 >= 3))
                    break;
            }
            std::fputc('\n', stderr);
            if (st.dwCurrentState != SERVICE_STOPPED)
                Log(1, "Unable to stop service!");
        }
        if (!sc_api().DeleteService(svc)) {
            Log(1, "Error in DeleteService()=%s", error_text(static_cast<int>(GetLastError())));
            break;
        }
        ok = 1;
        break;
    }
    case OP_START: {
        if (!svc) {
            Log(-1, "Service \"%s\" not installed...", service_key_name);
            break;
        }
        if (!sc_api().StartServiceA(svc, 0, nullptr)) {
            Log(1, "Error in StartService()=%s", error_text(static_cast<int>(GetLastError())));
            break;
        }
        SERVICE_STATUS st;
        st.dwCurrentState = SERVICE_START_PENDING;
        int settled = 0;
        for (int i = 0; i < 30; i++) {
            if (!sc_api().QueryServiceStatus(svc, &st))
                break;
            if (st.dwCurrentState != SERVICE_START_PENDING &&
                (i >= 3 || st.dwCurrentState == SERVICE_RUNNING) && ++settled >= 10)
                break;
            std::fputc('.', stderr);
            std::fflush(stderr);
            Sleep(300);
        }
        std::fputc('\n', stderr);
        if (st.dwCurrentState == SERVICE_RUNNING)
            ok = 1;
        else
            Log(-1, "Service not started...");
        break;
    }
    }
    if (svc)
        sc_api().CloseServiceHandle(svc);
    sc_api().CloseServiceHandle(scm);
    return ok;
}

// One NUL-terminated string after another, then an empty one.
std::string nul_list(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& s : items) {
        out += s;
        out += '\0';
    }
    // The items "a" and "-s" give 6 bytes: 2, 3 and this final NUL. ntservice_run splits the list
    // the same way.
    out += '\0';
    return out;
}

} // namespace

static int ntservice_state()
{
    if (g_state != 0)
        return g_state;
    if (os_is_win9x() || !sc_api().ok || !ntservice_control(OP_CHECK))
        g_state = -1;
    else
        g_state = ntservice_control(OP_QUERY) ? 2 : 1;
    return g_state;
}

int tell_start_ntservice()
{
    if (!os_is_nt() || !sc_api().ok)
        return 1;
    SERVICE_TABLE_ENTRYA table[2];
    table[0].lpServiceName = const_cast<char*>("");
    table[0].lpServiceProc = ntservice_main;
    table[1].lpServiceName = nullptr;
    table[1].lpServiceProc = nullptr;
    if (sc_api().StartServiceCtrlDispatcherA(table))
        return 0;
    DWORD err = GetLastError();
    switch (err) {
    case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT:
        return 1;
    case ERROR_INVALID_DATA:
        Log(-1, "Error %u: The specified dispatch table contains entries that are not in the proper format.",
            13u);
        break;
    case ERROR_SERVICE_ALREADY_RUNNING:
        Log(-1, "Error %u: Double call of StartServiceCtrlDispatcher()", 1056u);
        break;
    default:
        Log(-1, "tell_start_ntservice(): %s", error_text(static_cast<int>(err)));
        break;
    }
    return 0;
}

int ntservice_command()
{
    if (!os_is_nt())
        Log(0, "Can't operate witn Windows NT services: incompatible OS type");

    if (service_name) {
        char key[SERVICE_KEY_CHARS];
        DWORD len = sizeof key;
        bool mapped = false;
        SC_HANDLE scm = sc_api().ok ? sc_api().OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE)
                                    : nullptr;
        if (scm) {
            mapped = sc_api().GetServiceKeyNameA(scm, service_name, key, &len) != 0;
            sc_api().CloseServiceHandle(scm);
        }
        if (mapped) {
            std::snprintf(service_key_name, sizeof service_key_name, "%s", key);
        } else {
            std::snprintf(service_key_name, sizeof service_key_name, "%s", service_name);
            for (char* p = service_key_name; *p; ++p)
                if (*p == ' ')
                    *p = '_';
        }
    } else {
        service_name = mem_strdup(service_key_name);
    }

    if (opt_tray) {
        g_service_type |= SERVICE_INTERACTIVE_PROCESS;
        tray_start();
    }

    int state = ntservice_state();
    if (state == -1)
        Log(0, "Can't operate witn Windows NT services...");

    if (service_action == -1) {
        if (state == 2 && !ntservice_control(OP_REMOVE))
            return -1;
        if (state == 1)
            Log(-1, "Service '%s' already uninstalled...", service_key_name);
        else
            Log(-1, "Service '%s' uninstalled.", service_key_name);
        exit_process(0);
    }
    if (service_action != 1)
        return 0;

    if (state == 2) {
        Log(-1, "Service %s already installed...", service_key_name);
        exit_process(0);
    }
    if (!ntservice_control(OP_CREATE)) {
        Log(1, "Unable to install service %s!", service_key_name);
        return -1;
    }
    Log(-1, "Service '%s' installed...", service_key_name);

    std::string own_key = std::string(SERVICES_KEY) + "\\" + service_key_name;
    HKEY hk = nullptr;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, own_key.c_str(), &hk) != ERROR_SUCCESS) {
        Log(1, "Unable to open registry key %s!", service_key_name);
        return -1;
    }

    std::string path = program_path();
    if (path.empty())
        Log(0, "Error in GetModuleFileName()=%s\n", error_text(static_cast<int>(GetLastError())));
    std::string args = nul_list(make_service_args(path.c_str(), __argc, __argv, NORVD_OPTIONS));
    std::vector<std::string> env_items;
    for (char** e = os_environ(); e && *e; ++e)
        env_items.emplace_back(*e);
    env_items.emplace_back("NORVD_RERUN=NTSERVICE");
    std::string env = nul_list(env_items);

    HKEY hp = nullptr;
    bool stored = RegCreateKeyA(hk, "Parameters", &hp) == ERROR_SUCCESS;
    stored = stored && RegSetValueExA(hp, "args", 0, REG_BINARY, reinterpret_cast<const BYTE*>(args.data()),
                                      static_cast<DWORD>(args.size())) == ERROR_SUCCESS;
    stored = stored && RegSetValueExA(hp, "env", 0, REG_BINARY, reinterpret_cast<const BYTE*>(env.data()),
                                      static_cast<DWORD>(env.size())) == ERROR_SUCCESS;
    if (stored) {
        char cwd[PATH_BUF];
        DWORD n = GetCurrentDirectoryA(sizeof cwd, cwd);
        stored = n > 0 && n < sizeof cwd &&
                 RegSetValueExA(hp, "path", 0, REG_SZ, reinterpret_cast<const BYTE*>(cwd), n + 1) ==
                     ERROR_SUCCESS;
    }
    if (!stored)
        Log(1, "Unable to store data in registry...");
    if (hp)
        RegCloseKey(hp);
    RegCloseKey(hk);

    if (!ntservice_control(OP_START)) {
        Log(1, "Unable to start service!");
        return -1;
    }
    Log(-1, "Service '%s' started.", service_key_name);
    exit_process(0);
}

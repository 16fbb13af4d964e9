// The tray thread of norvd -T: finds the program's console window, hides
// it behind a notification-area icon when it is minimised and brings it
// back on a double or right click, and lets Shift with the arrow keys
// resize the console's screen buffer. Under the NT service it opens a
// console of its own first.
#include "process/service.h"

#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "process/win32_tray.h"
#include "process/options.h"

namespace {

// Runs one thread that owns the icon's message window and polls the console. It finds the console
// by giving it a temporary unique title, then loops over console input, window messages and a
// check for minimising. g_tray_state ties the steps together: hiding sets 1, a click on the icon
// sets 2, and the check runs whenever the state is not 1, so the console can be hidden again after
// each restore.
const UINT TRAY_ICON_ID = 1111;
const UINT TRAY_CALLBACK = 1111;

HWND g_console = nullptr;
volatile LONG g_tray_state = 0; // 0 not yet hidden, 1 hidden, 2 restored
NOTIFYICONDATAA g_nid;

HWND find_titled(const char* title)
{
    // A new title can take a while to reach the window, so it looks up to 40 times, 100 ms apart,
    // about 4 seconds. With service_mode set it looks once.
    for (int i = 0; i < 40; i++) {
        HWND w = FindWindowA(nullptr, title);
        if (w)
            return w;
        if (service_mode)
            return nullptr;
        Sleep(100);
    }
    return nullptr;
}

void restore_console()
{
    ShowWindow(g_console, SW_RESTORE);
    SetForegroundWindow(g_console);
    Shell_NotifyIconA(NIM_DELETE, &g_nid);
}

// For an icon of this version, lp carries the mouse message. Returning 1 for everything else also
// lets WM_NCCREATE succeed, without which the window would not be created.
LRESULT CALLBACK tray_window_proc(HWND, UINT, WPARAM, LPARAM lp)
{
    if (lp == WM_LBUTTONDBLCLK || lp == WM_RBUTTONUP) {
        restore_console();
        InterlockedExchange(&g_tray_state, 2);
    }
    return 1;
}

// Runs at exit so that no dead icon remains and a hidden console becomes visible again.
void tray_exit()
{
    Shell_NotifyIconA(NIM_DELETE, &g_nid);
    ShowWindow(g_console, SW_RESTORE);
}

void console_resize_key(WORD key, DWORD control_state)
{
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info))
        return;
    COORD size = info.dwSize;
    if (console_resized(&size, key, control_state))
        SetConsoleScreenBufferSize(out, size);
}

DWORD WINAPI tray_thread(void*)
{
    char tid[32];
    // The thread id in hex serves as a title no other window is likely to have; the old title is
    // put back right after the search.
    std::snprintf(tid, sizeof tid, "%lx", static_cast<unsigned long>(GetCurrentThreadId()));
    char old_title[256] = "";
    GetConsoleTitleA(old_title, sizeof old_title);
    SetConsoleTitleA(tid);
    g_console = find_titled(tid);
    SetConsoleTitleA(old_title);

    char tip[64];
    std::snprintf(tip, sizeof tip, "%s", old_title);
    if (!g_console) {
        if (!AllocConsole()) {
            Log(-1, "unable to find main window... (%s)\n", tid);
            return 0;
        }
        if (std::freopen("CONOUT$", "w", stdout))
            std::setvbuf(stdout, nullptr, _IONBF, 0);
        if (std::freopen("CONOUT$", "w", stderr))
            std::setvbuf(stderr, nullptr, _IONBF, 0);
        std::snprintf(tip, sizeof tip, "%s", service_key_name);
        const char* title = service_name ? service_name : service_key_name;
        SetConsoleTitleA(title);
        g_console = find_titled(title);
        if (!g_console)
            return 0;
        // Fatal lines now have a console to be read on.
        service_mode = 0;
    }

    // Tries the console's small icon, then its big one, then a stock system icon, so the tray
    // entry has something to show.
    HICON icon = reinterpret_cast<HICON>(SendMessageA(g_console, WM_GETICON, ICON_SMALL, 0));
    if (!icon)
        icon = reinterpret_cast<HICON>(SendMessageA(g_console, WM_GETICON, ICON_BIG, 0));
    if (!icon)
        icon = LoadIconA(nullptr, IDI_INFORMATION);

    HINSTANCE inst = GetModuleHandleA(nullptr);
    WNDCLASSA wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = tray_window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = "testclass";
    if (!RegisterClassA(&wc)) {
        Log(-1, "unable to register class...\n");
        return 0;
    }
    HWND w = CreateWindowExA(0, "testclass", "", 0, 0, 0, 0, 0, nullptr, nullptr, inst, nullptr);
    if (!w) {
        Log(-1, "Unable to create message window...\n");
        return 0;
    }

    std::memset(&g_nid, 0, sizeof g_nid);
    // Declares the oldest structure layout, whose tip holds 64 bytes with its terminator; tip is
    // cut to that size above.
    g_nid.cbSize = NOTIFYICONDATAA_V1_SIZE;
    g_nid.hWnd = w;
    g_nid.uID = TRAY_ICON_ID;
    g_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    g_nid.uCallbackMessage = TRAY_CALLBACK;
    g_nid.hIcon = icon;
    std::snprintf(g_nid.szTip, sizeof g_nid.szTip, "%s", tip);
    // Registered only now, because tray_exit uses g_nid and g_console, which must be filled first.
    std::atexit(tray_exit);

    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    for (unsigned pass = 0;; pass++) {
        DWORD pending = 0;
        // Empties the queue without blocking: it reads only while events are pending, and a
        // standard input that is no console makes the count fail and skips the loop.
        while (GetNumberOfConsoleInputEvents(in, &pending) && pending > 0) {
            INPUT_RECORD rec;
            DWORD got = 0;
            if (!ReadConsoleInputA(in, &rec, 1, &got) || got == 0)
                break;
            if (rec.EventType == KEY_EVENT && rec.Event.KeyEvent.bKeyDown)
                console_resize_key(rec.Event.KeyEvent.wVirtualKeyCode,
                                   rec.Event.KeyEvent.dwControlKeyState);
        }
        MSG m;
        while (PeekMessageA(&m, w, 0, 0, PM_REMOVE)) {
            TranslateMessage(&m);
            DispatchMessageA(&m);
        }
        // Passes 0, 11, 22 and so on check for a minimised console without sleeping; the ten
        // between sleep 50 ms each, so the check comes about twice a second.
        if (pass % 11 == 0) {
            if (g_tray_state != 1) {
                WINDOWPLACEMENT wp;
                wp.length = sizeof wp;
                if (GetWindowPlacement(g_console, &wp) && wp.showCmd == SW_SHOWMINIMIZED) {
                    InterlockedExchange(&g_tray_state, 1);
                    Shell_NotifyIconA(NIM_ADD, &g_nid);
                    ShowWindow(g_console, SW_HIDE);
                }
            }
        } else {
            Sleep(50);
        }
    }
    return 0;
}

} // namespace

bool console_resized(COORD* size, WORD key, DWORD control_state)
{
    if (!(control_state & SHIFT_PRESSED))
        return false;
    // Changes one dimension by 10 per key press: from 80 by 25, Shift with Right gives 90 by 25.
    // Other keys leave *size alone.
    switch (key) {
    case VK_LEFT: size->X = static_cast<SHORT>(size->X - 10); return true;
    case VK_RIGHT: size->X = static_cast<SHORT>(size->X + 10); return true;
    case VK_UP: size->Y = static_cast<SHORT>(size->Y - 10); return true;
    case VK_DOWN: size->Y = static_cast<SHORT>(size->Y + 10); return true;
    default: return false;
    }
}

int tray_start()
{
    HANDLE t = CreateThread(nullptr, 0, tray_thread, nullptr, 0, nullptr);
    if (!t)
        return 0;
    // Closing the handle does not stop the thread, and 1 says only that it was created, not that a
    // console was found.
    CloseHandle(t);
    return 1;
}

// The service entry points on a system without the NT service control
// manager or the Win9x registry conventions: the process is never a
// service, NT install and uninstall are refused, and every Win9x service
// switch gets the incompatible-OS line while a normal start goes on.
#include "process/service.h"

#include "log/log.h"
#include "platform/thread.h"
#include "process/options.h"

int tell_start_ntservice() {
    return 1;
}

int ntservice_command() {
    Log(0, "Can't operate witn Windows NT services: incompatible OS type");
    return -1;
}

int w9x_service_dispatch(int argc, char** argv) {
    (void)argc;
    (void)argv;
    w9x_service_name_fix();
    // Without the Win9x registry conventions every service switch, the
    // pseudo-service run included, is refused.
    if (service_action != 0) {
        console_open();
        Log(-1, "Can't operate witn Windows 9x services: incompatible OS type%s", "\n");
        return 1;
    }
    w9x_running = 1;
    return -1;
}

int w9x_window_start(void (*end)(unsigned long code)) {
    (void)end;
    return 0;
}

int tray_start() {
    // No window to hide: the thread would end at once with its line.
    Log(-1, "unable to find main window... (%x)\n", (unsigned)os_thread_id());
    return 0;
}

// The process already has the terminal it was started from.
void console_open() {}
void console_close() {}

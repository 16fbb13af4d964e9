// The command runner: one command line through the system's command
// interpreter, waited for, or started detached when it begins with "@".
#include "exec/exec.h"

#include "log/log.h"
#include "platform/fs.h"
#include "platform/proc.h"

int run_command(const char* command)
{
    Log(3, "executing `%s'", command);
    if (command[0] == '@') {
        bool hidden = command[1] == '@';
        const char* line = command + (hidden ? 2 : 1);
        if (!os_start_detached(line, hidden ? 1 : 0, line))
            Log(1, "Error in CreateProcess()=%ld", (long)os_errno());
        return -1;
    }
    int code = -1;
    switch (os_run_shell(command, &code)) {
    case OS_RUN_OK:
        Log(3, "rc=%i", code);
        return code;
    case OS_RUN_CREATE_FAILED:
        Log(1, "Error in CreateProcess()=%ld", (long)os_errno());
        break;
    case OS_RUN_WAIT_FAILED:
        Log(1, "Error in WaitForSingleObject()=%ld", (long)os_errno());
        break;
    default:
        Log(1, "Error in GetExitCodeProcess()=%ld", (long)os_errno());
        break;
    }
    return -1;
}

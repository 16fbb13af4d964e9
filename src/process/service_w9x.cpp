// Win9x pseudo-services of norvd9x, in the form a system without the Win9x
// registry conventions needs: service switches are refused with the
// incompatible-OS line, a normal start goes on. The service-name rule and
// the stored command line are plain logic used by the registry code.
#include "process/service.h"

#include <cstring>
#include <string>

#include "log/log.h"
#include "process/options.h"
#include "util/mem.h"
#include "util/str.h"

int w9x_running = 0;
int service_registered = 0;

static const char* const W9X_SERVICE_PREFIX = "norvd9x-service";

void w9x_service_name_fix() {
    if (service_name == nullptr) {
        if (service_action != 0) service_name = mem_strdup(W9X_SERVICE_PREFIX);
        return;
    }
    size_t plen = strlen(W9X_SERVICE_PREFIX);
    if (str_icmp(service_name, "all") == 0) return;
    if (strcmp(service_name, W9X_SERVICE_PREFIX) == 0) return;
    if (strncmp(service_name, W9X_SERVICE_PREFIX, plen) == 0 &&
        service_name[plen] == '-' && service_name[plen + 1] != '\0')
        return;
    std::string fixed = std::string(W9X_SERVICE_PREFIX) + "-" + service_name;
    mem_free(service_name);
    service_name = mem_strdup(fixed.c_str());
}

static void append_quoted(std::string& out, const std::string& s) {
    if (s.find(' ') != std::string::npos) out += "\"" + s + "\"";
    else out += s;
}

std::string w9x_command_line(int argc, char* const* argv) {
    std::vector<std::string> args =
        make_service_args(argc > 0 ? argv[0] : "", argc, argv, NORVD9X_OPTIONS);
    std::string line;
    append_quoted(line, args[0]);
    line += " --service";
    for (size_t i = 1; i < args.size(); ++i) {
        line += ' ';
        append_quoted(line, args[i]);
    }
    return line;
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

// The process already has the terminal it was started from.
void console_open() {}
void console_close() {}

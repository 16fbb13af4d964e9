// Win9x pseudo-service logic shared by every backend: the service-name
// rule and the stored command line. The registry, window and console work
// is in win32_service_w9x.cpp; posix_service.cpp answers for a system
// without the Win9x registry conventions.
#include "process/service.h"

#include <cstring>
#include <string>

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

// The start-up switches and the version of the program.
#include "config/switches.h"

int build_kind = BUILD_NORVD;
const char* config_name = nullptr;
int opt_server = 0;
int opt_client = 0;
int opt_poll = 0;
int opt_quiet = 0;
int opt_verbose = 0;
int opt_reload_config = 0;
int opt_no_md5 = 0;
int opt_no_crypt = 0;
int opt_check = 0;
int service_action = 0;
char* service_name = nullptr;
int opt_tray = 0;
std::vector<std::string> poll_list;
int main_pid = 0;

const char* const NORVD_VERSION = "0.9.6a-173";

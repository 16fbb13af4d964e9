// The keyword handlers the table dispatches to. Generic kinds read into the
// row's target field; the others build the configuration's rule lists.
#pragma once
#include "config/keywords.h"

#define CONFIG_HANDLER(name) \
    int name(config* cfg, const keyword_row* row, int argc, const char* const* argv)

// Generic kinds.
CONFIG_HANDLER(handle_text);
CONFIG_HANDLER(handle_path);
CONFIG_HANDLER(handle_dir);
CONFIG_HANDLER(handle_number);
CONFIG_HANDLER(handle_flag);
CONFIG_HANDLER(handle_port);
CONFIG_HANDLER(handle_inboundcase);
CONFIG_HANDLER(handle_masks);

// Rule lists.
CONFIG_HANDLER(handle_ftrans);
CONFIG_HANDLER(handle_akamask);
CONFIG_HANDLER(handle_skip);
CONFIG_HANDLER(handle_check_pkthdr);
CONFIG_HANDLER(handle_flag_exec);
CONFIG_HANDLER(handle_share);

// Files.
CONFIG_HANDLER(handle_include);
CONFIG_HANDLER(handle_passwords);

// Addresses and nodes, passed on to their owners.
CONFIG_HANDLER(handle_domain);
CONFIG_HANDLER(handle_address);
CONFIG_HANDLER(handle_node);

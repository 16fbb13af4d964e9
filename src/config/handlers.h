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
CONFIG_HANDLER(handle_umask);
CONFIG_HANDLER(handle_masks);

// Network endpoints.
CONFIG_HANDLER(handle_bindaddr);
CONFIG_HANDLER(handle_proxy);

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

// The `domain` and `address` keywords; argv holds the words after the
// keyword. 1 to go on, 0 to stop (the message went through config_error).
int keyword_domain(config* cfg, int argc, const char* const* argv);
int keyword_address(config* cfg, int argc, const char* const* argv);

// The `node` (is_default 0) and `defnode` (is_default 1) keyword handlers;
// argv holds the words after the keyword. 1 to go on, 0 to stop.
int keyword_node(config* cfg, int argc, const char* const* argv, int is_default);

// The configuration error reporter shared by every keyword handler.
#pragma once

// Logs "%s: line %d: error in configuration files" (current file and line)
// and then the message, both at level 1. Always returns 0, so handlers can
// `return config_error(...)`.
int config_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

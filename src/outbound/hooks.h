// Where the outbound room calls the script hooks. The hook engine stands
// above it and registers its procedure when it starts; without one the
// outbound does what it does without a script.
#pragma once

struct ftn_addr;

// A failed try against a called node; the result is not used.
using outbound_on_error_fn = int (*)(const ftn_addr* addr, const char* error, int where);
// Registers the on_error hook; nullptr for none.
void outbound_set_on_error(outbound_on_error_fn fn);

// Tells the script of a failed try (every failure, whatever the try
// settings).
void outbound_call_on_error(const ftn_addr* addr, const char* error, int where);

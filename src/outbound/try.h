// Try files (".try"): counters of failed and successful attempts per node;
// `try` failures in a row hold the node for `hold` seconds.
#pragma once
#include "ftn/addr.h"

struct config;

// The text's length is stored in one byte: longer texts are cut to this.
enum { TRY_TEXT_MAX = 255 };

// A failed attempt against a called node; where is the failure class
// (BAD_CALL .. BAD_AUTH of protocol/session.h) and msg may be null.
void try_failed(const ftn_addr* a, const char* msg, int where, config* cfg);

// A successful session; text (the session driver's "CONNECT/BND") is
// stored as the file's text.
void try_succeeded(const ftn_addr* a, const char* text, config* cfg);

// Zone rules read from a compiled zone file (TZif, versions 1 to 4, with the
// rule text of its footer), so that local time can follow the system's zone
// whatever the TZ variable of the environment says. Used by the platform
// layer's local-time conversion; declared here for its tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>

struct tz_rules;

// nullptr when the data is not a valid zone file.
tz_rules* tz_rules_parse(const unsigned char* data, size_t len);
// Reads and parses a zone file; nullptr when it is missing or invalid.
tz_rules* tz_rules_load(const char* path);
// Local time of t by the rules. tm_zone points into the rules, which must
// outlive the result's use of it.
void tz_rules_localtime(const tz_rules* z, int64_t t, struct tm* out);
void tz_rules_free(tz_rules* z);

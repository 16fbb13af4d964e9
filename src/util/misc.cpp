// Random numbers for unique file names and the case conversion of
// received file names.
#include "util/misc.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "log/log.h"
#include "platform/sys.h"
#include "platform/clock.h"

namespace {
std::atomic<bool> seeded{false};
}

// The time alone would give every process started in the same second the
// same sequence, so their packet names would coincide and a receiver could
// take one caller's packet for another's it already has. The process id and
// bytes of the system's secure generator keep the sequences apart.
void random_seed() {
    if (seeded.exchange(true)) return;
    uint32_t extra = 0;
    os_secure_random(&extra, sizeof extra);
    srand((unsigned)time_now() ^ ((unsigned)os_getpid() << 16) ^ extra);
}

int64_t random_number() {
    random_seed();
    return time_now() + rand();
}

std::string random_file_name(const char* ext) {
    char stem[16];
    std::snprintf(stem, sizeof stem, "%08lx.", (unsigned long)((uint64_t)random_number() & 0xffffffffu));
    return stem + std::string(ext);
}

void inbound_name_case(char* name, int inboundcase) {
    switch (inboundcase) {
    case 1:
        for (char* p = name; *p; ++p) *p = (char)toupper((unsigned char)*p);
        Log(8, "uppercase filename");
        break;
    case 2:
        for (char* p = name; *p; ++p) *p = (char)tolower((unsigned char)*p);
        Log(8, "lowercase filename");
        break;
    case 3: {
        bool after_word = false;
        for (char* p = name; *p; ++p) {
            unsigned char c = (unsigned char)*p;
            *p = (char)(after_word ? tolower(c) : toupper(c));
            after_word = isalnum((unsigned char)*p) != 0;
        }
        Log(8, "mixing filename case");
        break;
    }
    default:
        Log(8, "nothing to do with filename case");
        break;
    }
}

void inbound_name_case(std::string& name, int inboundcase) {
    inbound_name_case(name.data(), inboundcase);
}

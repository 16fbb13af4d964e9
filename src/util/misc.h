// Random numbers and the case of received names.
#pragma once
#include <cstdint>
#include <string>

int64_t random_number();   // current time plus the next pseudo-random number
// Eight hex digits of a random number, a dot and ext ("0a1b2c3d.pkt"):
// the names the daemon makes up for files, which tossers take as 8.3.
std::string random_file_name(const char* ext);
void random_seed();        // seed once per process: time, process id, secure bytes
// inboundcase: 0 save, 1 upper, 2 lower, 3 mixed.
void inbound_name_case(char* name, int inboundcase);
void inbound_name_case(std::string& name, int inboundcase);

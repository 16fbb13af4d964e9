// Random numbers and the case of received names.
#pragma once
#include <cstdint>
#include <string>

int64_t random_number();   // current time plus the next pseudo-random number
void random_seed();        // seed once per process: time, process id, secure bytes
// inboundcase: 0 save, 1 upper, 2 lower, 3 mixed.
void inbound_name_case(char* name, int inboundcase);
void inbound_name_case(std::string& name, int inboundcase);

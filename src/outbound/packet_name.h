// The name a queued mail packet goes out under. It is made once, when the
// packet is first offered, and kept beside the packet until the packet has
// been sent, so that a transfer broken off resumes under the same name in
// the next session instead of starting again under a new one (and leaving
// the remote a partial it never finishes).
#pragma once
#include <string>

// The packet's wire name ("xxxxxxxx.pkt"): the one remembered beside it,
// else a new one, remembered from now on. Where it cannot be remembered,
// a new name all the same.
std::string packet_wire_name(const std::string& packet_path);

// Forgets the name once the packet itself is gone.
void packet_name_forget(const std::string& packet_path);

// The file beside a packet that holds its name.
std::string packet_name_path(const std::string& packet_path);

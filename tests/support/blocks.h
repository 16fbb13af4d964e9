// norvp blocks as bytes, for tests on either side of a session: the
// encoder the scripted peers send with, and the decoder of what a session
// under test queued. A block is a two-byte big-endian header (the length
// of what follows, the top bit set for a command), then for a command its
// type byte and its text.
#pragma once
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

struct session_state;

namespace norvp_blocks {

// A block's bytes around body.
std::string encode_block(bool is_cmd, const std::string& body);
// A command block: the type byte and the text.
std::string encode_command(int type, const std::string& text);

// The length a block header gives (the top bit aside), and whether it
// announces a command.
size_t header_length(unsigned char hi, unsigned char lo);
bool header_is_command(unsigned char hi);

} // namespace norvp_blocks

// A decoded command.
struct cmd {
    int type;
    std::string text;
    bool operator==(const cmd& o) const { return type == o.type && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const cmd& c);

// The commands s has queued (in clear: before the cipher is on), each
// block's header checked by the test; with take the queue is emptied.
std::vector<cmd> queued_commands(session_state& s, bool take);

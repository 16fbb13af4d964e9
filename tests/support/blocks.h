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
inline std::string encode_block(bool is_cmd, const std::string& body)
{
    unsigned hdr = unsigned(body.size()) | (is_cmd ? 0x8000u : 0u);
    std::string b;
    b += char(hdr >> 8);
    b += char(hdr & 0xff);
    return b + body;
}
// A command block: the type byte and the text.
inline std::string encode_command(int type, const std::string& text)
{
    return encode_block(true, std::string(1, char(type)) + text);
}

// The length a block header gives (the top bit aside), and whether it
// announces a command.
inline size_t header_length(unsigned char hi, unsigned char lo) { return size_t(hi & 0x7f) << 8 | lo; }
inline bool header_is_command(unsigned char hi) { return (hi & 0x80) != 0; }

} // namespace norvp_blocks

// A decoded command.
struct cmd {
    int type;
    std::string text;
    bool operator==(const cmd& o) const { return type == o.type && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const cmd& c);

// The commands s has queued (blocks.cpp, with the test framework) (in clear: before the cipher is on), each
// block's header checked by the test; with take the queue is emptied.
std::vector<cmd> queued_commands(session_state& s, bool take);

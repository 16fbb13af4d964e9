// The test side's norvp block encoder and decoder.
#include "support/blocks.h"

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/session.h"

namespace norvp_blocks {

std::string encode_block(bool is_cmd, const std::string& body)
{
    unsigned hdr = unsigned(body.size()) | (is_cmd ? 0x8000u : 0u);
    std::string b;
    b += char(hdr >> 8);
    b += char(hdr & 0xff);
    return b + body;
}

std::string encode_command(int type, const std::string& text)
{
    return encode_block(true, std::string(1, char(type)) + text);
}

size_t header_length(unsigned char hi, unsigned char lo) { return size_t(hi & 0x7f) << 8 | lo; }

bool header_is_command(unsigned char hi) { return (hi & 0x80) != 0; }

} // namespace norvp_blocks

std::ostream& operator<<(std::ostream& os, const cmd& c)
{
    return os << msg_names[c.type] << " \"" << c.text << "\"";
}

std::vector<cmd> queued_commands(session_state& s, bool take)
{
    std::vector<cmd> out;
    for (const cmd_entry& e : s.cmd_queue) {
        EXPECT_GE(e.len, 3);
        if (e.len < 3) continue;
        EXPECT_TRUE(norvp_blocks::header_is_command(e.bytes[0]));
        EXPECT_EQ(norvp_blocks::header_length(e.bytes[0], e.bytes[1]) + 2, (size_t)e.len);
        out.push_back({e.bytes[2], std::string((const char*)e.bytes.data() + 3, e.len - 3)});
    }
    if (take) {
        s.cmd_queue.clear();
        s.cmd_queue_len = 0;
    }
    return out;
}

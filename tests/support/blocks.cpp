// The decoder of what a session under test queued.
#include "support/blocks.h"

#include <gtest/gtest.h>

#include "protocol/frame.h"
#include "protocol/session.h"

// Turns a session's queued entries back into type and text, checking each block header with gtest
// expectations on the way.
std::ostream& operator<<(std::ostream& os, const cmd& c)
{
    return os << msg_names[c.type] << " \"" << c.text << "\"";
}

std::vector<cmd> queued_commands(session_state& s, bool take)
{
    std::vector<cmd> out;
    for (const cmd_entry& e : s.frame.cmd_queue) {
        EXPECT_GE(e.len, 3);
        if (e.len < 3) continue;
        EXPECT_TRUE(norvp_blocks::header_is_command(e.bytes[0]));
        // The header leaves out its own two bytes: text "abc" gives a length of 4 and a len of 6.
        EXPECT_EQ(norvp_blocks::header_length(e.bytes[0], e.bytes[1]) + 2, (size_t)e.len);
        out.push_back({e.bytes[2], std::string((const char*)e.bytes.data() + 3, e.len - 3)});
    }
    if (take) s.frame.cmd_queue.clear();
    return out;
}

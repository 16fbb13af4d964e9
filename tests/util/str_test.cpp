// Bounded copies, case helpers, replacement, word splitting, escaping and
// wiping of names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"
#include "util/str.h"

namespace {

// Checks the string helpers with literal inputs and exact outputs. The buffer helpers take the
// full capacity, terminator included, and the escaping tests pair each encoder with str_unescape
// to show that nothing is lost. Wiping is tested on decoded names too, since an escape can hide a
// separator until it is decoded.
TEST(StrCopyN, CutsAndTerminates) {
    char buf[8];
    // Filling the buffer with a non-zero byte means a terminator can only come from the copy
    // itself.
    memset(buf, 'z', sizeof buf);
    str_copy_n(buf, "abcdef", 1);
    EXPECT_STREQ(buf, "");
    str_copy_n(buf, "abcdef", 4);
    EXPECT_STREQ(buf, "abc");
    str_copy_n(buf, "ab", sizeof buf);
    EXPECT_STREQ(buf, "ab");
    buf[0] = 'q';
    // With capacity 0 there is no room even for a terminator, so the buffer must stay untouched.
    str_copy_n(buf, "abc", 0);
    EXPECT_EQ(buf[0], 'q');
}

TEST(StrCatN, AppendsWithinCapacity) {
    char buf[16] = "ab";
    // The 5 is the capacity of the whole buffer, not the number of characters to add: "ab", two
    // more characters and the terminator fill it.
    str_cat_n(buf, "cdef", 5);
    EXPECT_STREQ(buf, "abcd");
    str_cat_n(buf, "xyz", 5);
    EXPECT_STREQ(buf, "abcd");
    // A text already longer than the capacity is left as it is.
    str_cat_n(buf, "xyz", 3);
    EXPECT_STREQ(buf, "abcd");
    str_cat_n(buf, "xyz", sizeof buf);
    EXPECT_STREQ(buf, "abcdxyz");
}

TEST(StrCase, CompareAndConvert) {
    EXPECT_EQ(str_icmp("ABC", "abc"), 0);
    EXPECT_EQ(str_icmp("abc", "ABD"), 'c' - 'd');
    EXPECT_GT(str_icmp("a", ""), 0);
    EXPECT_LT(str_icmp("", "a"), 0);
    char s[] = "MiXeD 1.pkt";
    str_upper(s);
    EXPECT_STREQ(s, "MIXED 1.PKT");
    str_lower(s);
    EXPECT_STREQ(s, "mixed 1.pkt");
}

TEST(StrReplaceAll, AnyCase) {
    EXPECT_EQ(str_replace_all("run *S now *s", "*s", "X"), "run X now X");
    // The replacement contains the pattern, so inserted text must not be searched again, or the
    // loop would never end.
    EXPECT_EQ(str_replace_all("*A*a", "*a", "*a*a"), "*a*a*a*a");
    EXPECT_EQ(str_replace_all("abc", "", "X"), "abc");
    // Matches are taken from the left without overlap: the first two letters become "b" and the
    // last one stays.
    EXPECT_EQ(str_replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(str_replace_all("x*Px", "*p", ""), "xx");
}

TEST(SplitWords, ExactCount) {
    char text[] = "  name 123\t456 ";
    char* w[3];
    ASSERT_EQ(split_words(3, w, text, "M_FILE"), 1);
    EXPECT_STREQ(w[0], "name");
    EXPECT_STREQ(w[1], "123");
    EXPECT_STREQ(w[2], "456");
}

TEST(SplitWords, TooFewWordsLogged) {
    log_capture cap(log_capture::file);
    char text[] = "name 123";
    char* w[4];
    EXPECT_EQ(split_words(4, w, text, "M_GET"), 0);
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].mark, '?');
    EXPECT_EQ(lines[0].text, "M_GET: cannot parse args");
}

// Backslash is escaped whatever the flags. Bit 1 adds control bytes and 0x7f, bit 2 adds space and
// tab, and bytes such as 0xe9 stay as they are even with both.
TEST(StrEscape, Flags) {
    EXPECT_EQ(str_escape("a b\\c\x01\x7f", 0), "a b\\x5cc\x01\x7f");
    EXPECT_EQ(str_escape("a b\\c\x01\x7f", 1), "a b\\x5cc\\x01\\x7f");
    EXPECT_EQ(str_escape("a b\\c\t", 2), "a\\x20b\\x5cc\\x09");
    EXPECT_EQ(str_escape("\xe9t\xe9.txt", 3), "\xe9t\xe9.txt");
}

TEST(StrPrintable, NoByteThatMovesATerminalOrStartsALine) {
    EXPECT_EQ(str_printable("ok \x1b[2J\r\nforged\x7f\x80\xff\\"),
              "ok \\x1b[2J\\x0d\\x0aforged\\x7f\\x80\\xff\\x5c");
    std::string all;
    // Starts at 1 because the text is passed as a C string, which a zero byte would end.
    for (int c = 1; c < 256; ++c) all += (char)c;
    std::string e = str_printable(all.c_str());
    for (char c : e) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << (int)(unsigned char)c;
    EXPECT_EQ(str_unescape(e.c_str()), all);
}

// Cut to the limit with whole escapes only, and marked when cut.
TEST(StrPrintableCut, AtMostTheLimitAndMarked) {
    struct row { std::string text; size_t limit; std::string shown; };
    // The limit counts escaped output and leaves out the marker. "abcdef" plus a four-character
    // escape is exactly 10 and fits; "abcdefgh" plus one would be 12, so the escape is dropped
    // whole.
    const row rows[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"eleven char", 10, "eleven cha...[cut]"},
        {"abcdefgh\x01", 10, "abcdefgh...[cut]"},   // the escape would not fit whole
        {"abcdef\x01", 10, "abcdef\\x01"},
        {"", 10, ""},
    };
    for (const row& r : rows) EXPECT_EQ(str_printable_cut(r.text.c_str(), r.limit), r.shown) << r.text;
    std::string big(40000, 'n');
    std::string shown = str_printable_cut(big.c_str());
    EXPECT_EQ(shown, std::string(REMOTE_TEXT_LOG_MAX, 'n') + "...[cut]");
}

TEST(StrSameSecret, OnlyTheWholeText) {
    EXPECT_TRUE(str_same_secret("secret", "secret"));
    // Covers a prefix, an extension, a case difference, an empty text and a changed last letter.
    for (const char* other : {"secre", "secretx", "Secret", "", "secres", "s"})
        EXPECT_FALSE(str_same_secret(other, "secret")) << other;
    EXPECT_FALSE(str_same_secret("x", ""));
}

TEST(StrUnescape, BothForms) {
    EXPECT_EQ(str_unescape("\\x41\\42\\x2F\\2f"), "AB//");
    EXPECT_EQ(str_unescape("\\xaB"), "\xab");
    // Incomplete escapes are kept literally, and so are an upper-case X and a doubled backslash.
    EXPECT_EQ(str_unescape("\\x4g\\4"), "\\x4g\\4");
    EXPECT_EQ(str_unescape("\\X41 \\\\"), "\\X41 \\\\");
    EXPECT_EQ(str_unescape("plain"), "plain");
}

TEST(StrEscape, RoundTrip) {
    std::string all;
    for (int c = 1; c < 256; ++c) all += (char)c;
    // A text that already looks like an escape, such as "\x41", survives only because its
    // backslash is escaped first; otherwise it would decode to "A".
    const std::string texts[] = {"simple.pkt", "with space.zip", "back\\slash", "\\x41",
                                 "\\41", "tab\there", all};
    for (const std::string& t : texts) {
        std::string e = str_escape(t.c_str(), 3);
        for (char c : e) {
            EXPECT_FALSE((unsigned char)c < 0x20 || c == ' ' || c == 0x7f) << "in " << e;
        }
        EXPECT_EQ(str_unescape(e.c_str()), t);
    }
}

TEST(StrWipe, UnsafeCharacters) {
    // The literal is split because a hex escape would otherwise take the following "e" or "f" as
    // another digit.
    char s[] = "a/b\\c:d\x01" "e\x7f" "f\xe9.";
    str_wipe(s);
    EXPECT_STREQ(s, "a_b_c_d_e_f\xe9.");
    // Decoding comes first, as it turns "\2f" into a real slash. It also yields an embedded zero
    // byte, so the wipe must cover the string's full length rather than stop there.
    std::string u = str_unescape("..\\2f..\\2fetc\\00x");
    str_wipe(u);
    EXPECT_EQ(u, ".._.._etc_x");
}

TEST(Paths, LastSlashAndBaseName) {
    const char* p = "dir/sub\\file.pkt";
    // Either kind of slash counts; here the later one is the backslash at index 7.
    EXPECT_EQ(last_slash(p), p + 7);
    EXPECT_EQ(last_slash("file"), nullptr);
    EXPECT_STREQ(base_name(p), "file.pkt");
    EXPECT_STREQ(base_name("c:file.pkt"), "file.pkt");
    EXPECT_STREQ(base_name("file.pkt"), "file.pkt");
    EXPECT_STREQ(base_name("dir/"), "");
}

} // namespace

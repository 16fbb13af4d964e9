// The manual pages against the program: every keyword of the reader's
// table has its entry in norvd.conf(5), the page documents no keyword the
// reader does not know, and both pages render without a warning.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "config/keywords.h"
#include "support/run_program.h"

namespace {

std::string source_file(const std::string& rel)
{
    std::ifstream in(std::string(NORVD_SOURCE_DIR) + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first word of a tag line such as `.BI pid\-file " file"`, as a
// reader sees it rendered: escapes for the minus sign and fonts undone.
std::string tag_word(const std::string& line)
{
    size_t sp = line.find(' ');
    if (sp == std::string::npos) return "";
    std::string rest = line.substr(sp + 1);
    std::string word;
    for (size_t i = 0; i < rest.size(); i++) {
        char c = rest[i];
        if (c == '\\' && i + 1 < rest.size()) {
            char e = rest[i + 1];
            if (e == '-') {
                word += '-';
                i++;
            } else if (e == 'f' && i + 2 < rest.size()) {
                i += 2;
            } else {
                break;
            }
            continue;
        }
        if (c == '"' && word.empty()) continue;
        if (c == ' ' || c == '"') break;
        word += c;
    }
    return word;
}

// Tag words of the .TP/.TQ entries between the first keyword section and
// the page's FILES section.
std::set<std::string> documented_keywords(const std::string& page)
{
    std::set<std::string> words;
    std::istringstream in(page);
    std::string line;
    bool in_keywords = false, tag_next = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            if (line == ".SH FILES AND LOG") in_keywords = true;
            else if (line == ".SH FILES" || line == ".SH SEE ALSO") in_keywords = false;
            continue;
        }
        if (line == ".TP" || line == ".TQ") {
            tag_next = true;
            continue;
        }
        if (tag_next && in_keywords) {
            std::string w = tag_word(line);
            if (!w.empty()) words.insert(w);
        }
        tag_next = false;
    }
    return words;
}

TEST(ManPage, EveryKeywordOfTheReaderHasItsEntry)
{
    const std::string page = source_file("man/norvd.conf.5");
    ASSERT_FALSE(page.empty());
    std::set<std::string> documented = documented_keywords(page);
    std::set<std::string> known;
    for (const keyword_row* r = keyword_table; r->keyword; r++) {
        known.insert(r->keyword);
        EXPECT_EQ(documented.count(r->keyword), 1u) << r->keyword << " is not in norvd.conf(5)";
    }
    ASSERT_GT(known.size(), 60u);
    for (const std::string& w : documented)
        EXPECT_EQ(known.count(w), 1u) << w << " is documented but not a keyword";
}

TEST(ManPage, TagsAreReadAsTheReaderWouldTypeThem)
{
    EXPECT_EQ(tag_word(".BI pid\\-file \" file\""), "pid-file");
    EXPECT_EQ(tag_word(".B kill\\-dup\\-partial\\-files"), "kill-dup-partial-files");
    EXPECT_EQ(tag_word(".BR inboundcase \" save\" | upper"), "inboundcase");
    EXPECT_EQ(tag_word(".BI \"node \" addr"), "node");
    EXPECT_EQ(tag_word(".B"), "");
}

// A renderer of the pages with its warnings on, or "" when none is here.
std::string renderer()
{
    run_result r = run_program("/bin/sh", {"-c", "command -v groff || command -v man"});
    if (r.exit_code != 0) return "";
    if (r.out.find("groff") != std::string::npos) return "groff";
    return "man";
}

TEST(ManPage, BothPagesRenderWithoutWarnings)
{
    const std::string tool = renderer();
    if (tool.empty()) GTEST_SKIP() << "neither groff nor man is installed: pages not rendered";
    for (const char* page : {"man/norvd.8", "man/norvd.conf.5", "man/norvd-freq.8", "man/norvd-log.1"}) {
        SCOPED_TRACE(page);
        const std::string path = std::string(NORVD_SOURCE_DIR) + "/" + page;
        std::string cmd = tool == "groff" ? "groff -ww -z -man -t \"$1\""
                                          : "MANWIDTH=80 man --warnings -l \"$1\" >/dev/null";
        run_result r = run_program("/bin/sh", {"-c", cmd, "sh", path}, {"LC_ALL=C.UTF-8"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

} // namespace

// A configuration with one domain whose outbound lives in a throw-away
// directory, and helpers to lay files out in it and read node marks back.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "ftn/ftn_test_util.h"
#include "support/log_capture.h"
#include "outbound/queue.h"
#include "util/files.h"

namespace outb_test {

namespace fs = std::filesystem;

class OutboundTest : public ::testing::Test {
protected:
    temp_tree tmp;
    config cfg;
    std::string out;   // the default zone's outbound directory

    void SetUp() override
    {
        out = tmp.file("outbound");
        fs::create_directories(out);
        ASSERT_TRUE(ftn_test::feed_all(&cfg, {"domain fidonet " + out + " 2", "address 2:5020/1"}));
    }

    void nodes(const std::vector<std::string>& lines)
    {
        for (const std::string& l : lines) ASSERT_TRUE(ftn_test::feed(&cfg, "node " + l)) << l;
    }

    ftn_addr addr(const char* text)
    {
        ftn_addr a;
        EXPECT_EQ(addr_parse(text, &a, &cfg), 1) << text;
        addr_complete(&a, &cfg);
        return a;
    }

    // Creates tmp/rel (and its directories) with the text; an age in
    // seconds sets its modification time that far back.
    std::string put(const std::string& rel, const std::string& text = "x", int age = -1)
    {
        std::string path = tmp.file(rel);
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        if (age >= 0) set_file_time(path.c_str(), 1700000000 - age);
        return path;
    }

    ftn_node* find(const char* text)
    {
        ftn_addr a = addr(text);
        for (ftn_node* n : cfg.nodes)
            if (!addr_compare(&n->addr, &a)) return n;
        return nullptr;
    }

    // "mail/files/busy" of a node as letters ('-' for none), or "absent".
    std::string marks(const char* text)
    {
        ftn_node* n = find(text);
        if (!n) return "absent";
        auto l = [](char c) { return c ? c : '-'; };
        return std::string{l(n->mail_flavour), '/', l(n->files_flavour), '/', l(n->busy)};
    }

    static std::vector<queue_item*> items(queue_item* q)
    {
        std::vector<queue_item*> v;
        for (queue_item* p = q; p; p = p->next) v.push_back(p);
        return v;
    }
};

} // namespace outb_test

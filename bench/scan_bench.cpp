// Time of one marking scan over a generated BSO outbound (nodes with mail,
// some with flow files, holds and points) against `find` listing and
// stating every file of the same tree, both with a warm cache; and the
// queue of a session whose remote presents 2,500 of the nodes' addresses.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.h"
#include "config/config.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/sys.h"
#include "platform/sem.h"
#include "util/files.h"

namespace {

// Takes its own copy, so sorting leaves the caller's samples in order. The list must not be empty;
// with the 7 rounds used here the result is element 3, the true middle.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Wall time in whole milliseconds, shell start included. The exit code is fetched but not looked
// at, so a command that fails is timed like one that works.
double run_ms(const std::string& cmd)
{
    uint64_t t0 = os_monotonic_ms();
    int code = 0;
    os_run_shell(cmd.c_str(), &code);
    return (double)(os_monotonic_ms() - t0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: scan_bench work-directory [nodes]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int nodes = argc > 2 ? std::atoi(argv[2]) : 10000;
    const std::string out = dir + "/out";

    std::string conf = "loglevel 1\nconlog 0\nlog " + dir + "/scan.log\n"
                       "domain fidonet " + out + " 2\naddress 2:5020/1@fidonet\n"
                       "sysname b\nsysop b\nlocation b\nnodeinfo b\ninbound " + dir + "/in\n";
    int files = 0;
    char name[64];
    const std::string hold = std::to_string(os_time() + 86400);
    for (int i = 0; i < nodes; i++) {
        // 200 nodes to a net: i = 450 gives net 102, node 51, and so the base name /00660033 in
        // hex.
        int net = 100 + i / 200, node = 1 + i % 200;
        conf += "node 2:" + std::to_string(net) + "/" + std::to_string(node) + " *\n";
        std::snprintf(name, sizeof name, "/%04x%04x", net, node);
        std::string base = out + name;
        put(base + ".out", "mail");
        files++;
        // Every hundredth node gets a hold on top of its flow file, while the point nodes (i = 50,
        // 150, ...) have none. 10,000 nodes make 10000 + 2500 + 100 + 100 = 12,700 files.
        if (i % 4 == 0) { put(base + ".flo", "/nonexistent\n"); files++; }
        if (i % 100 == 0) { put(base + ".hld", hold); files++; }
        if (i % 100 == 50) {
            conf += "node 2:" + std::to_string(net) + "/" + std::to_string(node) + ".1 *\n";
            // The point's mail lies in a directory named after its node, which put() makes on the
            // way.
            put(base + ".pnt/00000001.cut", "mail");
            files++;
        }
    }
    put(dir + "/bench.conf", conf);
    // No file is put into the inbound, so its directory has to be made here.
    make_path((dir + "/in").c_str());

    event_create(thread_end_event);
    event_create(wake_event);
    if (!config_read((dir + "/bench.conf").c_str())) return 1;
    config* cfg = config_acquire();

    const int rounds = 7;
    std::vector<double> scan, find;
    run_ms("find " + out + " > /dev/null"); // warm the cache
    const double shell = run_ms("true");
    for (int r = 0; r < rounds; r++) {
        uint64_t t0 = os_monotonic_ms();
        // Marks left by the round before are dropped first, so each round does the same work; the
        // clearing counts in the scan's time.
        clear_node_marks(cfg);
        outbound_scan_all(cfg);
        scan.push_back((double)(os_monotonic_ms() - t0));
        find.push_back(run_ms("find " + out + " -type f -printf '%s %T@ %p\\n' > /dev/null") - shell);
    }
    // A session whose remote presents the addresses of the first nodes:
    // the queue the answering side builds for them.
    const int presented = std::min(nodes, 2500);
    std::vector<ftn_addr> addrs;
    for (int i = 0; i < presented; i++) {
        ftn_addr a{};
        std::snprintf(a.domain, sizeof a.domain, "fidonet");
        a.zone = 2;
        a.net = 100 + i / 200;
        a.node = 1 + i % 200;
        a.point = 0;
        addrs.push_back(a);
    }
    std::vector<double> session;
    int items = 0;
    for (int r = 0; r < rounds; r++) {
        uint64_t t0 = os_monotonic_ms();
        queue_item* q = outbound_scan_addrs(nullptr, addrs.data(), presented, false, cfg);
        session.push_back((double)(os_monotonic_ms() - t0));
        // Counted after the clock is read and started afresh each round, so the figure printed is
        // the last round's queue, not a sum.
        items = 0;
        for (queue_item* i = q; i; i = i->next) items++;
        queue_free(q);
    }
    int marked = 0;
    for (ftn_node* n : cfg->nodes) marked += n->mail_flavour != 0;
    std::printf("nodes %d, files %d, nodes marked with mail %d\n", nodes, files, marked);
    std::printf("scan %.1f ms (median of %d)\nfind %.1f ms (median, less %.1f ms shell start)\n",
                median(scan), rounds, median(find), shell);
    // Less the shell start, a find on a small tree can come out at zero or below; the floor of 0.1
    // ms keeps the division sound.
    std::printf("scan/find %.2f\n", median(scan) / std::max(median(find), 0.1));
    std::printf("session of %d addresses: queue of %d items in %.1f ms (median), to the scan %.2f\n",
                presented, items, median(session), median(session) / std::max(median(scan), 0.1));
    config_release(cfg);
    return 0;
}

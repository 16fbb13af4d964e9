// Costs of a busy hub that should follow the work and not the size of the
// node, each measured at a small and a large size in the same run and
// printed as the ratio large/small:
//   receive  one 1 KiB file into an empty and into a 100,000-file inbound
//            (no temp-inbound, so the partial area is the inbound);
//   nodes    reading (start) and reading again (reload) 5,000 and 50,000
//            `node` lines;
//   answer   the queue of an answering session for one address with 10
//            and with 50,000 nodes queued in the outbound;
//   box      appending to and taking the next item of a send queue of
//            10,000 and 100,000 box files.
// Sending from a long flow file and the one-file session against the
// empty one need two daemons and are timed by hub_bench.sh. Nothing here
// passes or fails.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_files.h"
#include "config/config.h"
#include "inbound/inbound.h"
#include "outbound/queue.h"
#include "outbound/scan.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/sem.h"
#include "platform/sys.h"
#include "util/files.h"

namespace {

std::string work;

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void row(const char* what, const char* small_label, double small, const char* large_label,
         double large, const char* unit, double target)
{
    std::printf("%-34s %10s %10.4f %s  %10s %10.4f %s  ratio %7.2f  (target %.1f)\n", what,
                small_label, small, unit, large_label, large, unit, large / small, target);
    std::fflush(stdout);
}

std::string base_conf(const std::string& dir, const std::string& extra)
{
    return "loglevel 1\nconlog 0\nlog " + dir + "/bench.log\n"
           "domain fidonet " + dir + "/out 2\naddress 2:5020/1@fidonet\n"
           "sysname b\nsysop b\nlocation b\nnodeinfo b\ninbound " + dir + "/in\n" + extra;
}

// Reads a configuration and makes it current; the previous one goes.
config* load(const std::string& path)
{
    if (!config_read(path.c_str())) std::exit(1);
    return config_current();
}

ftn_addr addr_of(int zone, int net, int node)
{
    ftn_addr a{};
    std::snprintf(a.domain, sizeof a.domain, "fidonet");
    a.zone = zone;
    a.net = net;
    a.node = node;
    a.point = 0;
    return a;
}

// A configuration whose inbound (dir/in) holds `present` other files.
std::string receive_setup(const std::string& dir, int present)
{
    make_path((dir + "/in").c_str());
    make_path((dir + "/out").c_str());
    char name[64];
    for (int i = 0; i < present; i++) {
        std::snprintf(name, sizeof name, "/in/old%06d.tic", i);
        put(dir + name, "");
    }
    put(dir + "/b.conf", base_conf(dir, ""));
    return dir + "/b.conf";
}

// ms per file for `files` files of 1 KiB received through the inbound of
// conf, named from `first` on.
double receive(const std::string& conf, int first, int files)
{
    config* cfg = load(conf);
    ftn_addr remote = addr_of(2, 5020, 2);
    std::string block(1024, 'x');
    char name[64];
    double t0 = now_ms();
    for (int i = first; i < first + files; i++) {
        std::snprintf(name, sizeof name, "%08x.pkt", 0x10000000 + i);
        FILE* f = inbound_open(name, 1024, 1700000000, &remote, 1, cfg->inbound, 1, cfg);
        if (!f) std::exit(1);
        std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
        char final_path[PATH_BUF];
        if (!inbound_finish(name, 1024, 1700000000, &remote, 1, cfg->inbound, final_path, nullptr,
                            cfg))
            std::exit(1);
    }
    return (now_ms() - t0) / files;
}

// The yardstick: the file system's own part of a received file, per file,
// in the inbound of conf: a record and a data file under names of eight
// random hex digits, the data renamed to its final name, the record
// removed.
double fs_alone(const std::string& conf, int first, int files)
{
    config* cfg = load(conf);
    std::string block(1024, 'x');
    char name[64];
    double t0 = now_ms();
    for (int i = first; i < first + files; i++) {
        std::snprintf(name, sizeof name, "/%08x", (unsigned)std::rand() * 2654435761u);
        std::string base = std::string(cfg->inbound) + name;
        put(base + ".hr", "record");
        put(base + ".dt", block);
        os_stat_info st;
        os_stat((base + ".dt").c_str(), &st);
        std::snprintf(name, sizeof name, "/%08x.fin", 0x20000000 + i);
        os_rename((base + ".dt").c_str(), (std::string(cfg->inbound) + name).c_str());
        os_unlink((base + ".hr").c_str());
    }
    return (now_ms() - t0) / files;
}

// Reads the whole directory once, as a busy inbound stays in the cache:
// a cold directory block costs a disk read whatever the program does.
void warm(const std::string& dir)
{
    dir_stream* d = dir_open(dir.c_str());
    while (d && dir_read(d)) {
    }
    dir_close(d);
}

// The median per-file cost of rounds taken in turn from the small and the
// large inbound: the disk's own pace drifts while this runs. The first
// file of each is not counted (it pays the sweep of the partial area).
void receive_both(double* small, double* large, double* fs_small, double* fs_large)
{
    std::string a = receive_setup(work + "/r1", 0);
    std::string b = receive_setup(work + "/r2", 100000);
    receive(a, 0, 1);
    receive(b, 0, 1);
    std::vector<double> va, vb, fa, fb;
    for (int r = 0; r < 9; r++) {
        warm(work + "/r1/in");
        warm(work + "/r2/in");
        va.push_back(receive(a, 1 + r * 100, 100));
        vb.push_back(receive(b, 1 + r * 100, 100));
        fa.push_back(fs_alone(a, r * 100, 100));
        fb.push_back(fs_alone(b, r * 100, 100));
    }
    *small = median(va);
    *large = median(vb);
    *fs_small = median(fa);
    *fs_large = median(fb);
}

// ms to read a configuration with `nodes` node lines, first load and reload.
void nodes(const std::string& dir, int count, double* start, double* reload)
{
    make_path((dir + "/in").c_str());
    make_path((dir + "/out").c_str());
    std::string extra;
    extra.reserve((size_t)count * 40);
    for (int i = 0; i < count; i++)
        extra += "node 2:" + std::to_string(100 + i / 500) + "/" + std::to_string(1 + i % 500) +
                 " n" + std::to_string(i) + ".example.net p" + std::to_string(i) + "\n";
    put(dir + "/b.conf", base_conf(dir, extra));
    double t0 = now_ms();
    load(dir + "/b.conf");
    *start = now_ms() - t0;
    t0 = now_ms();
    load(dir + "/b.conf");
    *reload = now_ms() - t0;
}

// ms for the queue of an answering session of one address with `queued`
// nodes waiting in the outbound.
double answer(const std::string& dir, int queued)
{
    make_path((dir + "/in").c_str());
    char name[64];
    for (int i = 0; i < queued; i++) {
        std::snprintf(name, sizeof name, "/out/%04x%04x.out", 100 + i / 500, 1 + i % 500);
        put(dir + name, "mail");
    }
    put(dir + "/b.conf", base_conf(dir, ""));
    config* cfg = load(dir + "/b.conf");
    ftn_addr a = addr_of(2, 100, 1);
    std::vector<double> t;
    for (int r = 0; r < 21; r++) {
        double t0 = now_ms();
        queue_item* q = outbound_scan_addrs(nullptr, &a, 1, false, cfg);
        t.push_back(now_ms() - t0);
        if (!q) std::exit(1);
        queue_free(q);
    }
    return median(t);
}

// ms per append and per next item on a queue of `size` box files.
void box(int size, double* append, double* next)
{
    ftn_addr a = addr_of(2, 5020, 2);
    config* cfg = config_current();
    queue_item* q = nullptr;
    char path[64];
    for (int i = 0; i < size; i++) {
        std::snprintf(path, sizeof path, "/box/f%06d", i);
        q = queue_add_file(q, path, &a, 'f', 'd', 0, cfg);
    }
    const int ops = 2000;
    double t0 = now_ms();
    for (int i = 0; i < ops; i++) {
        std::snprintf(path, sizeof path, "/box/g%06d", i);
        q = queue_append(q, path, &a, 'h', 'd', 0, cfg);
    }
    *append = (now_ms() - t0) / ops;
    t0 = now_ms();
    for (int i = 0; i < ops; i++)
        if (!queue_next(q, &a, 1)) std::exit(1);
    *next = (now_ms() - t0) / ops;
    queue_free(q);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: hub_bench work-directory [items, e.g. 125; 1257 by default]\n");
        return 2;
    }
    work = argv[1];
    const std::string only = argc > 2 ? argv[2] : "1257";
    auto want = [&](char item) { return only.find(item) != std::string::npos; };
    for (sem_lock l : {netbuf_lock, resolve_lock, log_lock, binlog_lock, vars_lock, config_lock,
                       node_lock, bsy_lock})
        lock_create(l);
    event_create(thread_end_event);
    event_create(wake_event);

    if (want('1')) {
        double small, large, fs_small, fs_large;
        receive_both(&small, &large, &fs_small, &fs_large);
        row("1. receive, per file", "empty", small, "100,000", large, "ms", 1.3);
        row("   yardstick: the file system alone", "empty", fs_small, "100,000", fs_large, "ms", 0);
        row("   receive less the yardstick", "empty", small - fs_small, "100,000",
            large - fs_large, "ms", 1.3);
    }
    if (want('2')) {
        double s5, r5, s50, r50;
        nodes(work + "/n1", 5000, &s5, &r5);
        nodes(work + "/n2", 50000, &s50, &r50);
        row("2. node lines, start", "5,000", s5, "50,000", s50, "ms", 15);
        row("2. node lines, reload", "5,000", r5, "50,000", r50, "ms", 15);
    }
    if (want('5')) {
        double small = answer(work + "/a1", 10);
        double large = answer(work + "/a2", 50000);
        row("5. answering queue, one address", "10", small, "50,000", large, "ms", 1.3);
    }
    if (want('7')) {
        double as, ns, al, nl;
        box(10000, &as, &ns);
        box(100000, &al, &nl);
        row("7. box append", "10,000", as, "100,000", al, "ms", 1.3);
        row("7. box next item", "10,000", ns, "100,000", nl, "ms", 1.3);
    }
    return 0;
}

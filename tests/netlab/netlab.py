#!/usr/bin/env python3
"""A small FidoNet in network namespaces: one hub, twelve nodes, lossy links.

Every host is a network namespace on one bridge, with its own norvd (the
real binary of the build tree), its own configuration and tree, and the
real crashmail as its tosser. Nodes write netmail to every other node
(routed by crashmail through the hub) and file attachments through the hub;
meanwhile links lose packets, a third of the nodes is cut off from the
hub, the hub's norvd is killed in the middle of transfers, and one node's
disk fills up. After a quiet round every message must be in its
destination's netmail area exactly once, every attachment byte-identical
exactly once, and nothing may be left behind.

Run as root: tests/netlab/run BUILD_DIR [options]; see --help.
"""

import argparse
import hashlib
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

PREFIX = "norvlab"
NET = "10.231.77"
ZONE, NETNO = 2, 9999
HUB_NODE = 1
PASSWORD = "lab%02d"


def sh(*args, check=True, **kw):
    return subprocess.run(list(args), check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, **kw)


def log(msg):
    print("netlab: %s %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


class Host:
    def __init__(self, lab, name, number, ip, polls):
        self.lab = lab
        self.name = name
        self.ns = "%s-%s" % (PREFIX, name)
        self.number = number          # FTN node number in 2:9999
        self.ip = ip
        self.polls = polls            # polls the hub instead of being called
        self.root = os.path.join(lab.root, name)
        self.daemon = None
        self.deaths = []              # unexpected ends of the standing daemon
        self.killed = 0
        self.deferred = []            # rounds not written while the disk was full
        self.lock = os.path.join(self.root, "crashmail.lock")

    @property
    def addr(self):
        return "%d:%d/%d" % (ZONE, NETNO, self.number)

    def path(self, *p):
        return os.path.join(self.root, *p)

    def bso(self, number):
        return "%04x%04x" % (NETNO, number)

    def run(self, *args, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns] + list(args), **kw)

    def popen(self, *args, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns] + list(args), **kw)

    # -- the tree and the configurations -----------------------------------

    def make_tree(self):
        for d in ("in", "insecure", "temp", "out", "msg/netmail", "msg/bad",
                  "cm/tmp", "write", "attach", "log"):
            os.makedirs(self.path(d), exist_ok=True)

    def crashmail_prefs(self):
        hub = self.number == HUB_NODE
        lines = [
            'SYSOP "Lab Sysop %d"' % self.number,
            'LOGFILE "%s"' % self.path("log", "crashmail.log"),
            "LOGLEVEL 3",
            'INBOUND "%s"' % self.path("in"),
            'OUTBOUND "%s"' % self.path("out"),
            'PACKETDIR "%s"' % self.path("out"),
            'TEMPDIR "%s"' % self.path("cm", "tmp"),
            'CREATEPKTDIR "%s"' % self.path("cm", "tmp"),
            'STATSFILE "%s"' % self.path("cm", "stats"),
            "AKA %s" % self.addr,
            'DOMAIN "fidonet"',
        ]
        if hub:
            for n in self.lab.nodes:
                lines.append('NODE %s "" ""' % n.addr)
            # The nodes the hub calls get their netmail as crash mail.
            for n in self.lab.nodes:
                if not n.polls:
                    lines.append('CHANGE * %s Crash' % n.addr)
            lines.append('ROUTE "*:*/*.*" "*:*/*.*" %s' % self.addr)
        else:
            lines.append('NODE %s "" ""' % self.lab.hub.addr)
            lines.append('ROUTE "*:*/*.*" "%s" %s' % (self.lab.hub.addr, self.addr))
        lines += [
            'NETMAIL "NETMAIL" %s MSG "%s"' % (self.addr, self.path("msg", "netmail")),
            'AREA "BAD" %s MSG "%s"' % (self.addr, self.path("msg", "bad")),
        ]
        return "\n".join(lines) + "\n"

    def tosser(self, what):
        """The command line that tosses: one crashmail at a time per host.
        crashmail names the packets it writes by the second, so two runs
        in the same second would overwrite each other's packet; the lock
        and the pause keep them apart."""
        return ("flock %s sh -c 'crashmail SETTINGS %s %s >/dev/null; sleep 1'"
                % (self.lock, self.path("crashmail.prefs"), what))

    def norvd_conf(self):
        hub = self.number == HUB_NODE
        lines = [
            "log %s" % self.path("log", "norvd.log"),
            "loglevel 6",
            "conlog 0",
            "pid-file %s" % self.path("norvd.pid"),
            "domain fidonet %s %d" % (self.path("out"), ZONE),
            "address %s@fidonet" % self.addr,
            'sysname "lab %s"' % self.name,
            'sysop "Lab Sysop"',
            'location "Lab"',
            'nodeinfo "TCP,IBN"',
            "iport 24554",
            "oport 24554",
            "rescan-delay 3",
            "call-delay 3",
            "timeout 60",
            "connect-timeout 10",
            "maxservers 40",
            "maxclients 12",
            "try 1000",
            "hold 3",
            "inbound %s" % self.path("in"),
            "inbound-nonsecure %s" % self.path("insecure"),
            "temp-inbound %s" % self.path("temp"),
            "kill-old-bsy 600",
            # A packet that crashmail added to after a broken transfer comes
            # again under its name with another size: the stale partial goes.
            "kill-dup-partial-files",
        ]
        if hub:
            for n in self.lab.nodes:
                hosts = "-" if n.polls else n.ip
                lines.append("node %s %s %s" % (n.addr, hosts, PASSWORD % n.number))
            # Attachments are named for their destination; the hub hands
            # each on to that node's flow file.
            lines.append('exec "python3 %s forward %s *F" %s'
                         % (self.lab.forwarder, self.root, self.path("in", "a-*.bin")))
        else:
            lines.append("node %s %s %s" % (self.lab.hub.addr, self.lab.hub.ip,
                                            PASSWORD % self.number))
        lines.append('exec "%s" %s' % (self.tosser("TOSSFILE *F"), self.path("in", "*.pkt")))
        return "\n".join(lines) + "\n"

    def write_configs(self):
        with open(self.path("crashmail.prefs"), "w") as f:
            f.write(self.crashmail_prefs())
        with open(self.path("norvd.conf"), "w") as f:
            f.write(self.norvd_conf())

    # -- the daemon --------------------------------------------------------

    def start(self):
        self.daemon = self.popen(self.lab.norvd, self.path("norvd.conf"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill(self):
        with self.lab.life_lock:
            if self.daemon and self.daemon.poll() is None:
                self.daemon.send_signal(signal.SIGKILL)
                self.daemon.wait()
                self.killed += 1
            self.daemon = None

    def check_alive(self):
        with self.lab.life_lock:
            if self.daemon and self.daemon.poll() is not None:
                self.deaths.append(self.daemon.returncode)
                self.daemon = None
                return False
        return True

    def stop(self):
        if self.daemon and self.daemon.poll() is None:
            self.daemon.send_signal(signal.SIGTERM)
            try:
                self.daemon.wait(20)
            except subprocess.TimeoutExpired:
                self.deaths.append("did not stop on SIGTERM")
                self.daemon.kill()
                self.daemon.wait()

    def poll_hub(self):
        """What cron does on a polling node: call the hub, send and fetch."""
        try:
            self.run(self.lab.norvd, "-p", "-P", self.lab.hub.addr, self.path("norvd-poll.conf"),
                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
        except subprocess.TimeoutExpired:
            self.lab.problems.append("%s: a poll of the hub did not end in 240 s" % self.name)

    def cron_toss(self):
        subprocess.run(["sh", "-c", self.tosser("TOSS")], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Lab:
    def __init__(self, args):
        self.args = args
        self.norvd = os.path.abspath(os.path.join(args.build, "norvd"))
        self.root = args.root
        self.forwarder = os.path.abspath(__file__)
        self.problems = []
        self.life_lock = threading.Lock()
        self.hub = Host(self, "hub", HUB_NODE, "%s.1" % NET, False)
        self.nodes = []
        for i in range(args.nodes):
            number = 11 + i
            # Half the nodes poll the hub, the hub calls the other half.
            self.nodes.append(Host(self, "n%02d" % number, number, "%s.%d" % (NET, number),
                                   polls=(i % 2 == 1)))
        self.hosts = [self.hub] + self.nodes
        self.sent = {}       # message id -> (source, destination, time written)
        self.attachments = {}  # name -> (destination, sha256, size, time written)
        self.stop_flag = threading.Event()
        self.full = set()
        self.attach_lock = threading.Lock()
        self.rnd = random.Random(args.seed)
        self.kills_mid_transfer = 0
        self.tmpfs_host = self.nodes[4] if args.disk_full else None

    # -- network ------------------------------------------------------------

    def net_up(self):
        self.net_down(quiet=True)
        br = "%s-br" % PREFIX
        sh("ip", "netns", "add", br)
        sh("ip", "-n", br, "link", "add", "br0", "type", "bridge")
        sh("ip", "-n", br, "link", "set", "br0", "up")
        sh("ip", "-n", br, "link", "set", "lo", "up")
        for h in self.hosts:
            sh("ip", "netns", "add", h.ns)
            port = "p-%s" % h.name
            sh("ip", "link", "add", port, "netns", br, "type", "veth", "peer", "name", "eth0",
               "netns", h.ns)
            sh("ip", "-n", br, "link", "set", port, "master", "br0")
            sh("ip", "-n", br, "link", "set", port, "up")
            sh("ip", "-n", h.ns, "addr", "add", "%s/24" % h.ip, "dev", "eth0")
            sh("ip", "-n", h.ns, "link", "set", "eth0", "up")
            sh("ip", "-n", h.ns, "link", "set", "lo", "up")
            # One table of the lab's own per host: the loss rule and the
            # partition rules live in it.
            nft(h, "add table inet lab")
            nft(h, "add chain inet lab input { type filter hook input priority 0 ; }")
            nft(h, "add chain inet lab output { type filter hook output priority 0 ; }")

    def net_down(self, quiet=False):
        out = sh("ip", "netns", "list", check=False).stdout
        for line in out.splitlines():
            name = line.split()[0] if line.split() else ""
            if name.startswith(PREFIX + "-"):
                sh("ip", "netns", "pids", name, check=False)
                pids = sh("ip", "netns", "pids", name, check=False).stdout.split()
                for p in pids:
                    try:
                        os.kill(int(p), signal.SIGKILL)
                    except (ProcessLookupError, ValueError):
                        pass
                sh("ip", "netns", "del", name, check=False)

    def loss(self, on):
        for h in self.hosts:
            if on:
                nft(h, "add rule inet lab input iifname eth0 numgen random mod 100 < %d drop comment \"loss\""
                    % self.args.loss)
            else:
                flush_comment(h, "loss")

    def partition(self, on, cut):
        ips = ", ".join(n.ip for n in cut)
        if on:
            nft(self.hub, "add rule inet lab input ip saddr { %s } drop comment \"partition\"" % ips)
            nft(self.hub, "add rule inet lab output ip daddr { %s } drop comment \"partition\"" % ips)
        else:
            flush_comment(self.hub, "partition")

    # -- trees --------------------------------------------------------------

    def make_trees(self):
        if os.path.isdir(self.root):
            self.unmount()
            shutil.rmtree(self.root)
        os.makedirs(self.root)
        for h in self.hosts:
            os.makedirs(h.root)
            if h is self.tmpfs_host:
                sh("mount", "-t", "tmpfs", "-o", "size=%dm" % self.args.tmpfs_mb, "netlab", h.root)
            h.make_tree()
        for h in self.hosts:
            h.write_configs()
            if h.polls:
                # The polling run must not meet the standing daemon's pid
                # file: polling nodes run no standing daemon, and cron's
                # runs use a configuration of their own.
                with open(h.path("norvd-poll.conf"), "w") as f:
                    f.write(h.norvd_conf().replace(h.path("norvd.pid"), h.path("poll.pid")))

    def unmount(self):
        for h in self.hosts:
            if os.path.ismount(h.root):
                sh("umount", "-l", h.root, check=False)

    # -- traffic ------------------------------------------------------------

    def write_round(self, k, sources=None):
        """Every node writes one netmail to every other node. A node whose
        disk is full writes its share once the disk is freed."""
        for src in sources or self.nodes:
            if src in self.full:
                src.deferred.append(k)
                continue
            batch = src.path("write")
            for dst in self.nodes:
                if dst is src:
                    continue
                mid = "NETLAB-%s-%s-%03d" % (src.number, dst.number, k)
                text = src.path("write", "body.txt")
                with open(text, "w") as f:
                    f.write("Message %s from %s to %s.\n" % (mid, src.addr, dst.addr))
                sh("crashwrite", "DIR", batch, "FROMNAME", "Sysop %d" % src.number,
                   "FROMADDR", src.addr, "TONAME", "Sysop %d" % dst.number, "TOADDR", dst.addr,
                   "SUBJECT", mid, "TEXT", text)
                os.unlink(text)
                self.sent[mid] = (src, dst, time.time())
            # Route the batch: crashmail packs it for the hub.
            subprocess.run(["sh", "-c", src.tosser("TOSSDIR %s NOSECURITY" % batch)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def write_attachments(self):
        sizes = [100 * 1024, 700 * 1024, 2 * 1024 * 1024, 8 * 1024 * 1024, 300 * 1024, 5 * 1024 * 1024]
        for i, size in enumerate(sizes[: self.args.attachments]):
            src = self.nodes[(2 * i) % len(self.nodes)]
            dst = self.nodes[(2 * i + 3) % len(self.nodes)]
            self.write_attachment(src, dst, size)

    def write_attachment(self, src, dst, size):
        with self.attach_lock:
            i = len(self.attachments)
            name = "a-%d-%d-%d.bin" % (src.number, dst.number, i)
            data = self.rnd.randbytes(size)
            p = src.path("attach", name)
            with open(p, "wb") as f:
                f.write(data)
            # Sent to the hub and deleted once it has it.
            with open(src.path("out", "%s.flo" % src.bso(HUB_NODE)), "a") as f:
                f.write("^%s\n" % p)
            self.attachments[name] = (dst, hashlib.sha256(data).hexdigest(), size, time.time())

    # -- the run ------------------------------------------------------------

    def pollers(self):
        def loop(h):
            while not self.stop_flag.is_set():
                h.poll_hub()
                self.stop_flag.wait(self.args.poll_every)
        threads = []
        for h in self.nodes:
            if h.polls:
                t = threading.Thread(target=loop, args=(h,), daemon=True)
                t.start()
                threads.append(t)
        return threads

    def crons(self):
        # crashmail leaves a packet for a busy node in the outbound as
        # *.pkttmp and adds it on a later run: a periodic toss, as cron.
        def loop():
            while not self.stop_flag.is_set():
                for h in self.hosts:
                    h.cron_toss()
                self.stop_flag.wait(10)
        t = threading.Thread(target=loop, daemon=True)
        t.start()
        return t

    def big_packet(self, src, dst, count=150, size=30000):
        """A mail packet large enough to be caught half sent: count
        netmails of size bytes each, in one batch."""
        batch = src.path("write")
        for i in range(count):
            mid = "NETLAB-%s-%s-%03d" % (src.number, dst.number, 900 + len(self.sent) % 100000)
            while mid in self.sent:
                mid += "x"
            text = src.path("write", "body.txt")
            with open(text, "w") as f:
                f.write("Message %s from %s to %s.\n" % (mid, src.addr, dst.addr))
                line = "%s padding line of a long netmail\n" % mid
                f.write(line * (size // len(line)))
            sh("crashwrite", "DIR", batch, "FROMNAME", "Sysop %d" % src.number, "FROMADDR", src.addr,
               "TONAME", "Sysop %d" % dst.number, "TOADDR", dst.addr, "SUBJECT", mid, "TEXT", text)
            os.unlink(text)
            self.sent[mid] = (src, dst, time.time())
        subprocess.run(["sh", "-c", src.tosser("TOSSDIR %s NOSECURITY" % batch)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def kill_hub_mid_transfer(self, what):
        """Queue something large for the hub, then SIGKILL the hub's norvd
        while it is half received."""
        src = self.nodes[len(self.nodes) // 2]   # not among the partitioned third
        dst = self.nodes[-1]
        if what == "packet":
            self.big_packet(src, dst)
        else:
            self.write_attachment(src, dst, 8 * 1024 * 1024)
        def sizes():
            out = {}
            for name in os.listdir(self.hub.path("temp")):
                try:
                    out[name] = os.path.getsize(self.hub.path("temp", name))
                except OSError:
                    pass
            return out
        before = sizes()
        deadline = time.time() + 90
        while time.time() < deadline:
            for name, size in sizes().items():
                # A partial that grew by this much since the strike began is
                # one being received now.
                if size - before.get(name, 0) > 65536:
                    log("killing the hub's norvd (receiving %s, %d bytes so far)" % (name, size))
                    self.hub.kill()
                    self.kills_mid_transfer += 1
                    time.sleep(2)
                    self.hub.start()
                    return
            time.sleep(0.02)
        log("no %s transfer to the hub was seen in 90 s; killing it anyway" % what)
        self.hub.kill()
        time.sleep(2)
        self.hub.start()

    def fill_disk(self, on):
        h = self.tmpfs_host
        filler = h.path("filler")
        if on:
            with open(filler, "wb") as f:
                try:
                    while True:
                        f.write(b"\0" * 65536)
                        f.flush()
                except OSError:
                    pass
            self.full.add(h)
            log("%s: disk full (%s)" % (h.name, shutil.disk_usage(h.root)))
        else:
            os.unlink(filler)
            self.full.discard(h)
            log("%s: disk freed" % h.name)
            rounds, h.deferred = h.deferred, []
            for k in rounds:
                self.write_round(k, [h])

    def queued(self):
        """What still waits to be sent or tossed anywhere."""
        left = []
        for h in self.hosts:
            for name in os.listdir(h.path("out")):
                if re.search(r"\.(out|cut|dut|hut|flo|clo|dlo|hlo|pkttmp)$", name, re.I):
                    left.append("%s/out/%s" % (h.name, name))
            for name in os.listdir(h.path("in")):
                if name.endswith(".pkt"):
                    left.append("%s/in/%s" % (h.name, name))
            for name in os.listdir(h.path("cm", "tmp")):
                left.append("%s/cm/tmp/%s" % (h.name, name))
        return left

    def run(self):
        a = self.args
        t0 = time.time()
        self.net_up()
        self.make_trees()
        if a.loss:
            self.loss(True)
        for h in self.hosts:
            if not h.polls:
                h.start()
        time.sleep(1)
        threads = self.pollers()
        cron = self.crons()
        cut = self.nodes[: len(self.nodes) // 3]
        events = []
        if a.partition:
            events.append((a.traffic * 0.25, "partition on", lambda: self.partition(True, cut)))
            events.append((a.traffic * 0.25 + 30, "partition off", lambda: self.partition(False, cut)))
        if a.disk_full:
            events.append((a.traffic * 0.15, "disk full", lambda: self.fill_disk(True)))
            events.append((a.traffic * 0.15 + 40, "disk freed", lambda: self.fill_disk(False)))
        killer = []
        if a.kill:
            # In a thread of its own: it waits for the moment to strike.
            def strike(what):
                # One at a time: a strike still waiting for its moment
                # finishes before the next begins.
                prev = list(killer)
                def run():
                    for t in prev:
                        t.join()
                    self.kill_hub_mid_transfer(what)
                t = threading.Thread(target=run)
                t.start()
                killer.append(t)
            events.append((a.traffic * 0.35, "kill the hub during a mail packet", lambda: strike("packet")))
            events.append((a.traffic * 0.7, "kill the hub during an attachment", lambda: strike("attachment")))
        events.sort(key=lambda e: e[0])
        rounds = a.messages
        attach_at = 1
        start = time.time()
        k = 0
        while k < rounds or events:
            now = time.time() - start
            if k < rounds and now >= k * a.traffic * 0.8 / rounds:
                self.write_round(k)
                k += 1
                if k == attach_at:
                    self.write_attachments()
                log("round %d of %d written (%d messages)" % (k, rounds, len(self.sent)))
            while events and now >= events[0][0]:
                _, what, action = events.pop(0)
                log(what)
                action()
            for h in self.hosts:
                h.check_alive()
            time.sleep(0.2)
        for t in killer:
            t.join()
        # The quiet round: faults off, polls go on until nothing is left.
        if a.loss:
            self.loss(False)
        log("faults off; waiting for the queues to drain")
        deadline = time.time() + a.drain
        settled = 0
        while time.time() < deadline:
            time.sleep(3)
            for h in self.hosts:
                h.check_alive()
            left = self.queued()
            done = self.delivered_count()
            if not left and done >= len(self.sent):
                settled += 1
                if settled >= 3:
                    break
            else:
                settled = 0
        self.stop_flag.set()
        for t in threads:
            t.join(300)
        cron.join(120)
        # A last poll of each polling node, one at a time, as the first
        # cron round after the network is quiet.
        time.sleep(3)
        for h in self.nodes:
            if h.polls:
                h.poll_hub()
        for h in self.hosts:
            h.check_alive()
            h.stop()
        return self.verdict(time.time() - t0)

    # -- the verdict --------------------------------------------------------

    def messages_of(self, h):
        """Message ids in h's netmail and bad areas, with their times."""
        found = []
        for area in ("netmail", "bad"):
            d = h.path("msg", area)
            for name in os.listdir(d):
                if not name.endswith(".msg"):
                    continue
                p = os.path.join(d, name)
                with open(p, "rb") as f:
                    body = f.read()
                for m in re.finditer(rb"Message (NETLAB-\d+-\d+-\d+) from", body):
                    found.append((m.group(1).decode(), area, os.path.getmtime(p)))
        return found

    def delivered_count(self):
        n = 0
        for h in self.nodes:
            n += len([x for x in self.messages_of(h) if x[1] == "netmail"])
        return n

    def verdict(self, elapsed):
        ok = True
        seen = {}
        bad_area = 0
        for h in self.nodes:
            for mid, area, mtime in self.messages_of(h):
                seen.setdefault(mid, []).append((h, area, mtime))
                if area == "bad":
                    bad_area += 1
        missing = [m for m in self.sent if m not in seen]
        dupes = {m: v for m, v in seen.items() if len(v) > 1}
        wrong = [m for m, v in seen.items()
                 if m in self.sent and any(x[0] is not self.sent[m][1] or x[1] != "netmail" for x in v)]
        latencies = sorted(min(x[2] for x in v) - self.sent[m][2] for m, v in seen.items() if m in self.sent)
        print()
        print("netlab: %d hosts, %d netmails written, %d delivered once, %d missing, %d duplicated, "
              "%d misplaced, %d in a BAD area" % (len(self.hosts), len(self.sent),
                                                 len([m for m in seen if len(seen[m]) == 1]),
                                                 len(missing), len(dupes), len(wrong), bad_area))
        if latencies:
            print("netlab: delivery latency: median %.1f s, worst %.1f s"
                  % (statistics.median(latencies), latencies[-1]))
        for m in missing[:10]:
            print("  missing: %s" % m)
        for m, v in list(dupes.items())[:10]:
            print("  duplicated: %s x%d" % (m, len(v)))
        ok = ok and not missing and not dupes and not wrong
        # Attachments: byte-identical, exactly once, at their destination.
        for name, (dst, digest, size, _) in sorted(self.attachments.items()):
            copies = []
            for h in self.nodes:
                for f in os.listdir(h.path("in")):
                    p = h.path("in", f)
                    if f.startswith(name[:-4]) and os.path.isfile(p):
                        copies.append((h, p))
            good = [c for c in copies if c[0] is dst and sha256_of(c[1]) == digest]
            state = "ok" if len(copies) == 1 and len(good) == 1 else "FAULT"
            print("netlab: attachment %s (%d bytes) to %s: %d copies, %d intact: %s"
                  % (name, size, dst.name, len(copies), len(good), state))
            ok = ok and state == "ok"
        # Nothing left behind.
        leftovers = self.queued()
        for h in self.hosts:
            for d in ("temp", "in", "insecure"):
                for f in os.listdir(h.path(d)):
                    if re.search(r"\.(hr|dt)$", f):
                        leftovers.append("%s/%s/%s" % (h.name, d, f))
            for dirpath, _, files in os.walk(h.path("out")):
                for f in files:
                    p = os.path.join(dirpath, f)
                    if re.search(r"\.(bsy|csy|hld)$", f, re.I):
                        leftovers.append(p[len(self.root) + 1:])
                    elif re.search(r"\.try$", f, re.I):
                        # A try file counts a node's calls; a failed call
                        # whose mail then went out in a session the other
                        # side started leaves its count, and holds nothing.
                        with open(p, "rb") as t:
                            head = t.read(4)
                        if len(head) == 4 and (head[2] | head[3] << 8):
                            print("  note: %s counts %d failed call(s) in a row"
                                  % (p[len(self.root) + 1:], head[2] | head[3] << 8))
        for x in leftovers:
            print("  left behind: %s" % x)
        ok = ok and not leftovers
        for h in self.hosts:
            if h.deaths:
                print("  %s: norvd ended unexpectedly: %s" % (h.name, h.deaths))
                ok = False
        for p in self.problems:
            print("  %s" % p)
            ok = False
        print("netlab: hub killed %d times (%d in the middle of a transfer); run took %.0f s; %s"
              % (self.hub.killed, self.kills_mid_transfer, elapsed, "PASS" if ok else "FAIL"))
        return ok

    def teardown(self):
        self.stop_flag.set()
        for h in self.hosts:
            if h.daemon and h.daemon.poll() is None:
                h.daemon.kill()
        self.net_down()
        self.unmount()


def sha256_of(p):
    h = hashlib.sha256()
    with open(p, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def nft(h, rule):
    sh("ip", "netns", "exec", h.ns, "nft", rule)


def flush_comment(h, comment):
    """Delete every rule of the lab's table that carries comment."""
    out = sh("ip", "netns", "exec", h.ns, "nft", "-a", "list", "table", "inet", "lab").stdout
    chain = None
    for line in out.splitlines():
        m = re.match(r"\s*chain (\S+)", line)
        if m:
            chain = m.group(1)
        m = re.search(r'comment "%s" # handle (\d+)' % comment, line)
        if m and chain:
            sh("ip", "netns", "exec", h.ns, "nft", "delete", "rule", "inet", "lab", chain,
               "handle", m.group(1))


def forward(root, path):
    """The hub's command on receipt of an attachment: put it on the flow
    file of the node its name is addressed to (sent, then deleted)."""
    m = re.match(r"a-(\d+)-(\d+)-\d+", os.path.basename(path))
    if not m:
        return 1
    dst = int(m.group(2))
    out = os.path.join(root, "out")
    bsy = os.path.join(out, "%04x%04x.bsy" % (NETNO, dst))
    # A tosser keeps away from a node whose flag is up, as crashmail does.
    for _ in range(600):
        try:
            fd = os.open(bsy, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
            break
        except FileExistsError:
            time.sleep(0.5)
    else:
        return 2
    try:
        os.write(fd, b"%d\n" % os.getpid())
        os.close(fd)
        with open(os.path.join(out, "%04x%04x.clo" % (NETNO, dst)), "a") as f:
            f.write("^%s\n" % path)
    finally:
        os.unlink(bsy)
    return 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "forward":
        sys.exit(forward(sys.argv[2], sys.argv[3]))
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build", help="build directory holding norvd")
    p.add_argument("--root", default=None, help="where the hosts' trees go")
    p.add_argument("--lab", type=int, default=0,
                   help="number of this lab (0-9): labs of other numbers can run beside it")
    p.add_argument("--nodes", type=int, default=12)
    p.add_argument("--messages", type=int, default=10, help="netmails per ordered pair of nodes")
    p.add_argument("--attachments", type=int, default=4)
    p.add_argument("--traffic", type=float, default=150, help="seconds of traffic and faults")
    p.add_argument("--drain", type=float, default=300, help="seconds at most for the quiet round")
    p.add_argument("--poll-every", type=float, default=4)
    p.add_argument("--loss", type=int, default=5, help="percent of packets lost on each link")
    p.add_argument("--no-loss", dest="loss", action="store_const", const=0)
    p.add_argument("--no-partition", dest="partition", action="store_false")
    p.add_argument("--no-kill", dest="kill", action="store_false")
    p.add_argument("--no-disk-full", dest="disk_full", action="store_false")
    p.add_argument("--tmpfs-mb", type=int, default=48)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--keep", action="store_true", help="leave the trees for a look")
    a = p.parse_args()
    global PREFIX, NET
    if a.lab:
        PREFIX = "norvlab%d" % a.lab
        NET = "10.231.%d" % (77 + a.lab)
    if a.root is None:
        a.root = "/tmp/%s" % PREFIX
    lab = Lab(a)
    try:
        ok = lab.run()
    finally:
        lab.teardown()
        if not a.keep and os.path.isdir(a.root):
            shutil.rmtree(a.root, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

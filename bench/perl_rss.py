#!/usr/bin/env python3
"""Memory of norvd with Perl hooks over many sessions.

Starts the daemon (NORVD, default ../build/norvd beside this script) with a
hook script that defines the session hooks, runs WARMUP sessions, samples
the resident set size (VmRSS), runs SESSIONS more in rounds of CONCURRENT
callers at once, and samples it again after each round. Every session is
a whole one: greeting, password, one small file to the daemon, end of
batch. Nothing here passes or fails; it prints what it measured.

Settings (environment): NORVD, PERL_DLL (libperl.so.5.36), SESSIONS
(500), WARMUP (50), CONCURRENT (10).
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NORVD = os.environ.get("NORVD", os.path.join(HERE, "..", "build", "norvd"))
PERL_DLL = os.environ.get("PERL_DLL", "libperl.so.5.36")
SESSIONS = int(os.environ.get("SESSIONS", "500"))
WARMUP = int(os.environ.get("WARMUP", "50"))
CONCURRENT = int(os.environ.get("CONCURRENT", "10"))

HOOKS = r"""
our $n = 0;
our $want_queue = 1;
sub on_handshake { @me = @addr; 0 }
sub after_handshake { my %seen = map { $_ => 1 } @he; '' }
sub on_recv { $n++ }
sub on_send { $n++ }
sub before_recv { 0 }
sub after_recv { 0 }
sub after_session { Log(5, "messages $n, rc $rc") }
"""

from norvp_frames import M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, command, data, read_block


def session(port, node):
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    buf = bytearray()
    addr = "2:5020/%d@fidonet" % node
    sock.sendall(command(M_NUL, "SYS rss bench") + command(M_ADR, addr) + command(M_PWD, "-"))
    ok = False
    while not ok:
        blk = read_block(sock, buf)
        if blk is None:
            return False
        ok = blk[0] and blk[1][:1] == bytes([M_OK])
    payload = b"x" * 1000
    name = "f%d.txt" % node
    sock.sendall(command(M_FILE, "%s %d 1700000000 0" % (name, len(payload))) + data(payload) +
                 command(M_EOB, ""))
    got = eob = False
    while not (got and eob):
        blk = read_block(sock, buf)
        if blk is None:
            return False
        if blk[0] and blk[1][:1] == bytes([M_GOT]):
            got = True
        if blk[0] and blk[1][:1] == bytes([M_EOB]):
            eob = True
    while read_block(sock, buf) is not None:
        pass
    sock.close()
    return True


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    work = tempfile.mkdtemp(prefix="norvd-rss-")
    port = free_port()
    for sub in ("in", "out"):
        os.makedirs(os.path.join(work, sub))
    with open(os.path.join(work, "hooks.pl"), "w") as f:
        f.write(HOOKS)
    with open(os.path.join(work, "norvd.conf"), "w") as f:
        f.write("log %s/norvd.log\nloglevel 2\nconlog 0\n"
                "domain fidonet %s/out 2\naddress 2:5020/9999@fidonet\n"
                "sysname rss\nsysop bench\nlocation here\nnodeinfo x\n"
                "inbound %s/in\niport %d\nbindaddr 127.0.0.1\nmaxservers 200\n"
                "perl-hooks hooks.pl\nperl-dll %s\nperl-strict\n"
                % (work, work, work, port, PERL_DLL))
    daemon = subprocess.Popen([NORVD, "-s", "norvd.conf"], cwd=work,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
        node = [100]
        failed = [0]
        lock = threading.Lock()

        def run(count):
            def one():
                with lock:
                    node[0] += 1
                    n = node[0]
                try:
                    ok = session(port, n)
                except OSError:
                    ok = False
                if not ok:
                    with lock:
                        failed[0] += 1
            done = 0
            while done < count:
                batch = [threading.Thread(target=one) for _ in range(min(CONCURRENT, count - done))]
                for t in batch:
                    t.start()
                for t in batch:
                    t.join()
                done += len(batch)
                # Files received are not the point: keep the inbound small.
                for name in os.listdir(os.path.join(work, "in")):
                    os.unlink(os.path.join(work, "in", name))

        start = time.time()
        run(WARMUP)
        base = rss_kb(daemon.pid)
        print("after %d warm-up sessions: RSS %d KiB" % (WARMUP, base))
        samples = []
        rounds = 5
        for r in range(rounds):
            run(SESSIONS // rounds)
            samples.append(rss_kb(daemon.pid))
            print("after %d more sessions: RSS %d KiB (%+d KiB)"
                  % ((r + 1) * (SESSIONS // rounds), samples[-1], samples[-1] - base))
        secs = time.time() - start
        print("%d sessions in %.1f s, %d failed; growth over the last %d: %+d KiB"
              % (WARMUP + SESSIONS, secs, failed[0], SESSIONS - SESSIONS // rounds,
                 samples[-1] - samples[0]))
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

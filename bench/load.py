#!/usr/bin/env python3
"""Load on one answering norvd from one process.

  load.py callers PORT N    N callers, all started and waiting before the
                            clock; each connects, sends one small packet and
                            ends the batch. Prints sessions per second, the
                            failed sessions and the slowest connect (a
                            connect of a second or more waited out a SYN
                            retry of the kernel).
  load.py idle PORT N PID   N connections held after the daemon's greeting;
                            prints the resident set size of process PID
                            before and after, and the growth per connection.

Nothing here passes or fails; it prints what it measured.
"""
import socket
import sys
import threading
import time

from norvp_frames import M_NUL, M_ADR, M_PWD, M_FILE, M_OK, M_EOB, M_GOT, command, data, read_block


def wait_for(sock, buf, kinds):
    """Reads blocks until one command of each kind has come: False if the
    connection ended first."""
    seen = set()
    while not kinds <= seen:
        blk = read_block(sock, buf)
        if blk is None:
            return False
        if blk[0] and blk[1]:
            seen.add(blk[1][0])
    return True


def session(port, n, connect_ms):
    t0 = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    connect_ms.append((time.monotonic() - t0) * 1000)
    buf = bytearray()
    try:
        sock.sendall(command(M_NUL, "SYS load") + command(M_ADR, "2:5020/%d@fidonet" % (1000 + n)) +
                     command(M_PWD, "-"))
        if not wait_for(sock, buf, {M_OK}):
            return False
        payload = bytes((n * 7 + i) & 0xFF for i in range(200))
        sock.sendall(command(M_FILE, "%08x.pkt %d 1700000000 0" % (n, len(payload))) +
                     data(payload) + command(M_EOB, ""))
        if not wait_for(sock, buf, {M_GOT, M_EOB}):
            return False
        while read_block(sock, buf) is not None:
            pass
        return True
    finally:
        sock.close()


def callers(port, count):
    start = threading.Barrier(count + 1)
    ok = [0]
    lock = threading.Lock()
    connect_ms = []

    def one(n):
        start.wait()
        try:
            good = session(port, n, connect_ms)
        except OSError:
            good = False
        if good:
            with lock:
                ok[0] += 1

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    t0 = time.monotonic()
    start.wait()
    for t in threads:
        t.join()
    secs = time.monotonic() - t0
    slowest = max(connect_ms) if connect_ms else -1
    print("%d %d %.1f %.0f" % (count, count - ok[0], count / secs, slowest))
    print("callers %d, failed %d, %.1f sessions/s, slowest connect %.0f ms"
          % (count, count - ok[0], count / secs, slowest), file=sys.stderr)


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def idle(port, count, pid):
    before = rss_kb(pid)
    socks = []
    greeted = 0
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=60)
        socks.append(s)
        # The greeting ends with the daemon's addresses.
        if wait_for(s, bytearray(), {M_ADR}):
            greeted += 1
    time.sleep(0.5)  # let the last threads settle before the sample
    after = rss_kb(pid)
    for s in socks:
        s.close()
    print("%d %d %d %d %.1f" % (count, greeted, before, after, (after - before) / max(count, 1)))


def main():
    mode, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    if mode == "callers":
        callers(port, count)
    elif mode == "idle":
        idle(port, count, int(sys.argv[4]))
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())

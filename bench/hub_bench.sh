#!/usr/bin/env bash
# The costs of a busy hub, each at a small and a large size (hub_bench);
# sending with `norvd -p` the files of a flow file of 100 lines and the
# last 5,000 of one of 50,000 lines (the others already done), per file; and the one-file
# session against the empty one: `norvd -p` calling a daemon on loopback
# with nothing to send (a poll) and with one 1 KiB packet, the median of
# BENCH_RUNS (15) calls each, taken in turn.
# Nothing here passes or fails.
# Settings (environment): BENCH_BUILD_DIR (Release build, default
# ../build-bench beside the source tree), BENCH_WORK_DIR (default a fresh
# temporary directory on the disk of /tmp), BENCH_RUNS, BENCH_FLOW_RUNS
# (3: the calls of each flow-file size).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$(dirname "$SRC")/build-bench}
RUNS=${BENCH_RUNS:-15}
FLOW_RUNS=${BENCH_FLOW_RUNS:-3}
W=${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/norvd-hub.XXXXXX")}
mkdir -p "$W"

# The daemons started go (PIDS), and the work directory, at the end.
. "$SRC/bench/common.sh"

echo "== building Release in $BUILD"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNORVD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j6 --target norvd >/dev/null
cmake -S "$SRC/bench" -B "$BUILD/bench" -DNORVD_BUILD_DIR="$BUILD" >/dev/null
cmake --build "$BUILD/bench" -j6 --target hub_bench >/dev/null
NORVD=$BUILD/norvd


median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "== hub_bench"
mkdir -p "$W/in-process"
"$BUILD/bench/hub_bench" "$W/in-process" | tee "$W/hub.txt"

echo "== 6. one-file session against an empty one, $RUNS calls each"
PORT=$(free_port)
node_conf "$W/b" 2:5020/2 "$PORT" "node 2:5020/1 - secret"
node_conf "$W/a" 2:5020/1 "$(free_port)" "node 2:5020/2 127.0.0.1:$PORT secret"
"$NORVD" -s "$W/b/norvd.conf" 2>/dev/null & PIDS+=($!)
wait_listen "$PORT"
head -c 1024 /dev/urandom > "$W/packet"
: > "$W/empty.ms"
: > "$W/one.ms"
for _ in $(seq 1 "$RUNS"); do
    t0=$(date +%s%N)
    "$NORVD" -p -P 2:5020/2 "$W/a/norvd.conf" 2>/dev/null || true
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 )) >> "$W/empty.ms"
    cp "$W/packet" "$W/a/out/139c0002.out"
    t0=$(date +%s%N)
    "$NORVD" -p "$W/a/norvd.conf" 2>/dev/null || true
    t1=$(date +%s%N)
    echo $(( (t1 - t0) / 1000 )) >> "$W/one.ms"
    rm -f "$W/b/in/"*.pkt "$W/a/out/139c0002.out"
done
EMPTY=$(median < "$W/empty.ms")

echo "== 4. sending from a flow file of 100 and of 50,000 lines"
mkdir -p "$W/files"
for i in $(seq 1 5000); do echo "file $i" > "$W/files/f$i.bin"; done
# flow_run lines live: ms per file to send the last `live` lines of a flow
# file of `lines` lines (the others already done), the median of
# BENCH_FLOW_RUNS calls.
flow_run() {
    local lines=$1 live=$2 r t0 t1
    : > "$W/flow.ms"
    for r in $(seq 1 "$FLOW_RUNS"); do
        awk -v n="$lines" -v l="$live" -v w="$W" 'BEGIN {
            for (i = 1; i <= n - l; i++) printf "~%s/files/gone%06d.bin\n", w, i
            for (i = 1; i <= l; i++) printf "%s/files/f%d.bin\n", w, i }' > "$W/a/out/139c0002.flo"
        t0=$(date +%s%N)
        "$NORVD" -p "$W/a/norvd.conf" 2>/dev/null || true
        t1=$(date +%s%N)
        echo $(( (t1 - t0) / live )) >> "$W/flow.ms"
        find "$W/b/in" -name 'f*.bin' -delete
        rm -f "$W/a/out/139c0002.flo"
    done
    median < "$W/flow.ms"
}
FLOW_SMALL=$(flow_run 100 100)
FLOW_LARGE=$(flow_run 50000 5000)
FLOW_SENT=$(grep -c "done (to 2:5020/2@fidonet, OK, S/R: \(100\|5000\)/0" "$W/a/norvd.log" || true)
ONE=$(median < "$W/one.ms")
SENT=$(grep -c "done (to 2:5020/2@fidonet, OK, S/R: 1/0" "$W/a/norvd.log" || true)
awk -v a="$FLOW_SMALL" -v b="$FLOW_LARGE" -v s="$FLOW_SENT" -v n="$FLOW_RUNS" 'BEGIN {
    printf "%-34s %10s %10.4f ms  %10s %10.4f ms  ratio %7.2f  (target 1.3; %d of %d sessions sent all)\n",
        "4. flow file, per file sent", "100", a / 1e6, "50,000", b / 1e6, b / a, s, 2 * n }'
awk -v e="$EMPTY" -v o="$ONE" -v s="$SENT" -v n="$RUNS" 'BEGIN {
    printf "%-34s %10s %10.4f ms  %10s %10.4f ms  ratio %7.2f  (target 3.0; %d of %d files sent)\n",
        "6. norvd -p session", "empty", e / 1000, "one file", o / 1000, o / e, s, n }'

#!/usr/bin/env bash
# Benchmarks of norvd on loopback, printed side by side with their
# yardsticks; nothing here passes or fails.
#   1. one large file between two norvd processes, plain and with CRYPT,
#      against a raw TCP copy of the same file into a file on the same disk
#      (median of three), and the CPU time of both sides per GiB;
#   2. the session cipher alone;
#   3. sessions per second: many callers at once against one answering
#      daemon, each sending one small packet, and how many failed;
#   4. one marking scan of a generated BSO outbound against `find`, and the
#      queue of a session whose remote presents 2,500 of its addresses;
#   5. memory of the answering daemon per idle connection.
# Settings (environment): BENCH_BUILD_DIR (Release build, default
# ../build-bench beside the source tree), BENCH_WORK_DIR (default a fresh
# temporary directory on the disk of /tmp), BENCH_FILE_MB (1024),
# BENCH_CALLERS (100), BENCH_NODES (10000), BENCH_IDLE (800).
set -euo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$(dirname "$SRC")/build-bench}
FILE_MB=${BENCH_FILE_MB:-1024}
CALLERS=${BENCH_CALLERS:-100}
NODES=${BENCH_NODES:-10000}
IDLE=${BENCH_IDLE:-800}
W=${BENCH_WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/norvd-bench.XXXXXX")}
mkdir -p "$W"

# The daemons started go (PIDS), and the work directory, at the end.
. "$SRC/bench/common.sh"

echo "== building Release in $BUILD"
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNORVD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target norvd >/dev/null
cmake -S "$SRC/bench" -B "$BUILD/bench" -DNORVD_BUILD_DIR="$BUILD" >/dev/null
cmake --build "$BUILD/bench" -j"$(nproc)" >/dev/null
NORVD=$BUILD/norvd
B=$BUILD/bench

now_ms() { date +%s%3N; }

# Every caller here comes from 127.0.0.1, standing for many addresses.
ONE_ADDRESS="maxpending-per-ip 0"

mbps() { awk -v b="$1" -v ms="$2" 'BEGIN { printf "%.1f", b / 1e6 / (ms / 1000) }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "== 1. file throughput, ${FILE_MB} MiB"
BIG=$W/big.bin
head -c $((FILE_MB * 1024 * 1024)) /dev/urandom > "$BIG"
BYTES=$(stat -c %s "$BIG")

# cpu_of pid: user and system seconds of a running process so far.
cpu_of() {
    awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.2f", ($12 + $13) / t }' "/proc/$1/stat"
}
# secs_of file: user plus system seconds from a TIMEFORMAT='%U %S' line.
secs_of() { awk '{ printf "%.2f", $1 + $2 }' "$1"; }

# The yardstick is the median of three copies: one alone swings with
# whatever else the machine does.
for i in 1 2 3; do
    ( TIMEFORMAT='%U %S'; time "$B/raw_copy" "$BIG" "$W/raw.out" > "$W/raw$i.txt" ) 2> "$W/raw$i.cpu"
    rm -f "$W/raw.out"
    echo "$(awk '{ print $(NF-1) }' "$W/raw$i.txt") $(secs_of "$W/raw$i.cpu")" >> "$W/raw.all"
done
read -r RAW RAW_CPU < <(sort -n "$W/raw.all" | sed -n 2p)

# One transfer from a (2:5020/1) to b (2:5020/2); switches go to both,
# the configuration lines of $EXTRA too.
EXTRA=""
transfer() {
    local name=$1; shift
    local d=$W/$name port
    port=$(free_port)
    node_conf "$d/b" 2:5020/2 "$port" "node 2:5020/1 - secret
loglevel 3
$EXTRA"
    node_conf "$d/a" 2:5020/1 "$(free_port)" "node 2:5020/2 127.0.0.1:$port secret
$EXTRA"
    echo "$BIG" > "$d/a/out/139c0002.flo"
    "$NORVD" "$@" -s "$d/b/norvd.conf" 2>/dev/null & PIDS+=($!)
    local bpid=$!
    wait_listen "$port"
    wait_log "$d/b/norvd.log" "done (" 1 10 || true   # the probe's session
    local t0 t1 bcpu0 bcpu1
    bcpu0=$(cpu_of "$bpid")
    t0=$(now_ms)
    ( TIMEFORMAT='%U %S'; time "$NORVD" "$@" -p "$d/a/norvd.conf" 2>/dev/null ) 2> "$W/$name.cpu_a" & PIDS+=($!)
    local apid=$!
    wait_log "$d/b/norvd.log" "done (from 2:5020/1@fidonet" 1 600 || echo "   $name: no end of session seen"
    t1=$(now_ms)
    wait "$apid" || true
    bcpu1=$(cpu_of "$bpid")
    kill "$bpid"; wait "$bpid" || true
    awk -v a="$(secs_of "$W/$name.cpu_a")" -v b0="$bcpu0" -v b1="$bcpu1" -v mb="$FILE_MB" \
        'BEGIN { printf "%.2f", (a + b1 - b0) / (mb / 1024) }' > "$W/$name.cpu"
    local intact=no
    cmp -s "$BIG" "$d/b/in/big.bin" && intact=yes
    local mode
    mode=$(grep -c "session in CRYPT mode" "$d/b/norvd.log" || true)
    echo "$(mbps "$BYTES" $((t1 - t0))) $intact $mode" > "$W/$name.txt"
    grep -h "done (" "$d/b/norvd.log" | tail -1 > "$W/$name.done"
    rm -rf "$d"
}
transfer plain -r
transfer crypt
# The same with the largest block a session may send, to show what the
# per-block cost of the default 4096 takes.
EXTRA="oblksize 32767"
transfer plainbig -r
EXTRA=""
read -r PLAIN PLAIN_OK _ < "$W/plain.txt"
read -r CRYPT CRYPT_OK CRYPT_ON < "$W/crypt.txt"
read -r PLAINBIG PLAINBIG_OK _ < "$W/plainbig.txt"
rm -f "$BIG"

echo "== 2. cipher alone"
"$B/cipher_bench" 512 > "$W/cipher.txt"
ENC=$(awk '/encrypt/ { print $2 }' "$W/cipher.txt")
DEC=$(awk '/decrypt/ { print $2 }' "$W/cipher.txt")
SLOWER=$(awk -v a="$ENC" -v b="$DEC" 'BEGIN { print (a < b ? a : b) }')

echo "== 3. sessions, $CALLERS callers at once"
S=$W/sessions
SPORT=$(free_port)
node_conf "$S/b" 2:5020/2 "$SPORT" "loglevel 2
$ONE_ADDRESS"
"$NORVD" -s "$S/b/norvd.conf" 2>/dev/null & PIDS+=($!)
SB=$!
wait_listen "$SPORT"
wait_log "$S/b/norvd.log" "done (" 1 10 || true
PROBES=$(grep -c "done (" "$S/b/norvd.log" || true)
for i in $(seq 1 "$CALLERS"); do
    node_conf "$S/c$i" "2:5020/$((1000 + i))" "$(free_port)" "node 2:5020/2 127.0.0.1:$SPORT"
    head -c 200 /dev/urandom > "$S/c$i/out/139c0002.out"
done
T0=$(now_ms)
CPIDS=()
for i in $(seq 1 "$CALLERS"); do
    "$NORVD" -p "$S/c$i/norvd.conf" 2>/dev/null & CPIDS+=($!)
done
wait_log "$S/b/norvd.log" "done (" $((PROBES + CALLERS)) 300 || true
T1=$(now_ms)
for p in "${CPIDS[@]}"; do wait "$p" || true; done
kill "$SB"; wait "$SB" || true
OK_B=$(grep -c "done (from 2:5020/[0-9]*@fidonet, OK, S/R: 0/1 " "$S/b/norvd.log" || true)
OK_C=0
for i in $(seq 1 "$CALLERS"); do
    grep -q "done (to 2:5020/2@fidonet, OK, S/R: 1/0 " "$S/c$i/norvd.log" && OK_C=$((OK_C + 1))
done
PKTS=$(find "$S/b/insec" -name '*.pkt' | wc -l)
BUSY=$(grep -c "too many servers" "$S/b/norvd.log" || true)
# A packet refused as one the inbound already has is lost to its sender.
HAVE=$(grep -c "already have" "$S/b/norvd.log" || true)
rm -rf "$S"

# The same burst from one process whose callers all wait, connected to
# nothing yet, until the clock starts: the daemon's figure without the
# start-up of a hundred processes.
echo "== 3b. sessions, $CALLERS callers from one load process"
S=$W/load
SPORT=$(free_port)
node_conf "$S/b" 2:5020/2 "$SPORT" "loglevel 2
$ONE_ADDRESS"
"$NORVD" -s "$S/b/norvd.conf" 2>/dev/null & PIDS+=($!)
SB=$!
wait_listen "$SPORT"
read -r _ LOAD_FAILED LOAD_RATE LOAD_SLOWEST < <(python3 "$SRC/bench/load.py" callers "$SPORT" "$CALLERS" 2>/dev/null)
LOAD_PKTS=$(find "$S/b/insec" -name '*.pkt' | wc -l)
kill "$SB"; wait "$SB" || true
rm -rf "$S"

echo "== 5. memory per idle connection, $IDLE held after the greeting"
S=$W/idle
SPORT=$(free_port)
node_conf "$S/b" 2:5020/2 "$SPORT" "maxservers $((IDLE + 10))
$ONE_ADDRESS"
"$NORVD" -s "$S/b/norvd.conf" 2>/dev/null & PIDS+=($!)
SB=$!
wait_listen "$SPORT"
wait_log "$S/b/norvd.log" "done (" 1 10 || true
read -r _ IDLE_GREETED IDLE_BEFORE IDLE_AFTER IDLE_EACH < <(python3 "$SRC/bench/load.py" idle "$SPORT" "$IDLE" "$SB")
kill "$SB"; wait "$SB" || true
rm -rf "$S"

echo "== 4. marking scan, $NODES nodes"
mkdir -p "$W/scan"
"$B/scan_bench" "$W/scan" "$NODES" > "$W/scan.txt"
rm -rf "$W/scan"

echo
echo "================ figures ================"
printf "%-44s %10s MB/s   (median of 3)\n" "raw TCP copy into a file" "$RAW"
printf "%-44s %10s MB/s   ratio to raw %s   intact %s\n" "norvd plain" "$PLAIN" "$(ratio "$PLAIN" "$RAW")" "$PLAIN_OK"
printf "%-44s %10s MB/s   ratio to raw %s   intact %s\n" "norvd plain, oblksize 32767" "$PLAINBIG" "$(ratio "$PLAINBIG" "$RAW")" "$PLAINBIG_OK"
printf "%-44s %10s MB/s   ratio to raw %s   intact %s   CRYPT sessions %s\n" "norvd CRYPT" "$CRYPT" "$(ratio "$CRYPT" "$RAW")" "$CRYPT_OK" "$CRYPT_ON"
printf "%-44s %10s s      (norvd plain, both daemons; raw copy's two sides %s s)\n" "CPU per GiB" \
    "$(cat "$W/plain.cpu")" "$(awk -v c="$RAW_CPU" -v mb="$FILE_MB" 'BEGIN { printf "%.2f", c / (mb / 1024) }')"
printf "%-44s %10s s      (CRYPT %s s)\n" "CPU per GiB, oblksize 32767" "$(cat "$W/plainbig.cpu")" "$(cat "$W/crypt.cpu")"
printf "%-44s %10s MB/s   decrypt %s MB/s\n" "cipher alone, encrypt" "$ENC" "$DEC"
printf "%-44s %10s        (to encrypt alone %s; the receiver decrypts, the slower direction)\n" \
    "norvd CRYPT / cipher alone, decrypt" "$(ratio "$CRYPT" "$SLOWER")" "$(ratio "$CRYPT" "$ENC")"
printf "%-44s %10s /s     (%s sessions in %s ms)\n" "sessions, $CALLERS callers at once" \
    "$(awk -v n="$CALLERS" -v ms=$((T1 - T0)) 'BEGIN { printf "%.1f", n / (ms / 1000) }')" "$CALLERS" $((T1 - T0))
printf "%-44s %10s        (answerer OK %s, callers OK %s, packets stored %s, too many servers %s, \"already have\" %s)\n" \
    "failed sessions" $((CALLERS - (OK_B < OK_C ? OK_B : OK_C))) "$OK_B" "$OK_C" "$PKTS" "$BUSY" "$HAVE"
printf "%-44s %10s /s     (failed %s, packets stored %s, slowest connect %s ms)\n" \
    "sessions, $CALLERS callers from one process" "$LOAD_RATE" "$LOAD_FAILED" "$LOAD_PKTS" "$LOAD_SLOWEST"
sed 's/^/  /' "$W/scan.txt"
printf "%-44s %10s KiB   (%s greeted; RSS %s KiB before, %s KiB after)\n" \
    "memory per idle connection, $IDLE held" "$IDLE_EACH" "$IDLE_GREETED" "$IDLE_BEFORE" "$IDLE_AFTER"
echo "  last session lines: $(cat "$W/plain.done") | $(cat "$W/crypt.done")"

#!/usr/bin/env bash
# The soak benchmark (not a test): 10,000 sessions from 50 concurrent
# callers against one answering norvd, its memory and descriptors sampled
# every 1,000 sessions, then 1,000 idle connections held at once while a
# real session is served. Settings (environment): BENCH_BUILD_DIR (Release
# build, default ../build-bench beside the source tree), SOAK_SESSIONS
# (10000), SOAK_CALLERS (50), SOAK_IDLE (1000).
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BENCH_BUILD_DIR:-$(dirname "$SRC")/build-bench}
W=$(mktemp -d "${TMPDIR:-/tmp}/norvd-soak.XXXXXX")
trap 'rm -rf "$W"' EXIT
cmake -S "$SRC" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DNORVD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target norvd >/dev/null
cmake -S "$SRC/bench" -B "$BUILD/bench" -DNORVD_BUILD_DIR="$BUILD" >/dev/null
cmake --build "$BUILD/bench" -j"$(nproc)" --target soak >/dev/null
# Both ends hold a descriptor per idle connection.
ulimit -n 8192 2>/dev/null || true
"$BUILD/bench/soak" "$BUILD/norvd" "$W" "${SOAK_SESSIONS:-10000}" "${SOAK_CALLERS:-50}" "${SOAK_IDLE:-1000}"

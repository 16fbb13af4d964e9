#!/usr/bin/env bash
# A sysop's build on a machine without GoogleTest: the README's first
# command must configure the programs without the test suite (CMake is
# told GoogleTest cannot be found), and asking for the tests then fails
# loudly instead of building nothing.
#
# usage: build_without_gtest.sh <source dir>
set -euo pipefail
src=$(cd "$1" && pwd)
dir=$(mktemp -d "${TMPDIR:-/tmp}/norvd-nogtest-XXXXXX")
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake -S "$src" -B "$dir/plain" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON > "$dir/plain.log" 2>&1 ||
  { cat "$dir/plain.log"; fail "the programs do not configure without GoogleTest"; }
grep -q "GoogleTest not found, building the programs only" "$dir/plain.log" || fail "no word about the tests"
targets=$(cmake --build "$dir/plain" --target help)
for t in norvd norvd9x norvd-freq norvd-log; do
  grep -Eq "(^|[ .])$t($|[ :])" <<< "$targets" || fail "no target $t"
done
grep -q "test_e2e" <<< "$targets" && fail "test targets without GoogleTest"

if cmake -S "$src" -B "$dir/insist" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DNORVD_TESTS=ON \
     > "$dir/insist.log" 2>&1; then
  fail "-DNORVD_TESTS=ON configured without GoogleTest"
fi
echo "build without GoogleTest: OK"

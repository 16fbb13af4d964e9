#!/usr/bin/env bash
# Follows the guide's install steps into a scratch root: the blocks after
# the guide's "tested by tests/install/install_steps.sh" markers are run as
# written, except that "sudo" is dropped, the user and group options and
# the steps that need the real system (useradd, systemctl) are left out,
# and every absolute path of the install lands below the scratch root.
# Then it checks what a sysop relies on: the programs are there and
# stripped, the manual pages, the example files and hooks.pl are there,
# the installed configuration has absolute paths only, and the daemon's
# check (-n) passes on it once its paths are moved below the root too.
#
# usage: install_steps.sh <source dir> <build dir>
set -euo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/norvd-install-XXXXXX")
trap 'rm -rf "$root"' EXIT
# What every systemd machine has before the steps begin.
mkdir -p "$root/etc/systemd/system"
fail() { echo "FAIL: $*" >&2; exit 1; }

# The indented block after the marker "<!-- tested by ...: name -->".
block() {
  awk -v name="$1" '
    index($0, "<!-- tested by tests/install/install_steps.sh: " name " -->") { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; seen = 1; next }
    on && seen && !/^[[:space:]]*$/ { exit }
  ' "$src/docs/guide.md"
}

# One step of the guide as it runs in the scratch root.
rewrite() {
  sed -E \
    -e 's/^sudo (-u [a-z]+ )?//' \
    -e 's/ -o [a-z]+//g; s/ -g [a-z]+//g' \
    -e "s#(^| )/(etc|var|usr/local|run)/#\\1$root/\\2/#g" \
    -e "s#^cmake --install build#cmake --install \"$build\" --prefix \"$root/usr/local\"#"
}

run_block() {
  local name=$1 text
  text=$(block "$name")
  [ -n "$text" ] || fail "the guide has no block \"$name\""
  while IFS= read -r line; do
    case "$line" in
      ''|'#'*) continue ;;
      "cmake -S "*) continue ;;                      # built already: the build dir is given
      "sudo useradd "*|"sudo systemctl "*) echo "skip: $line"; continue ;;
    esac
    cmd=$(printf '%s\n' "$line" | rewrite)
    echo "+ $cmd"
    (cd "$src" && bash -c "$cmd") || fail "step failed: $line"
  done <<< "$text"
}

# The check step of the systemd block reads the installed configuration,
# whose paths must first be moved below the root: run the block in two
# parts around that.
text=$(block systemd)
[ -n "$text" ] || fail "the guide has no block \"systemd\""
run_block install

doc="$root/usr/local/share/doc/norvd"
for f in sbin/norvd sbin/norvd9x sbin/norvd-freq bin/norvd-log; do
  [ -x "$root/usr/local/$f" ] || fail "$f not installed"
  readelf -S "$root/usr/local/$f" | grep -q '\.symtab' && fail "$f is not stripped"
done
for f in share/man/man8/norvd.8 share/man/man5/norvd.conf.5 share/man/man8/norvd-freq.8 \
         share/man/man1/norvd-log.1; do
  [ -f "$root/usr/local/$f" ] || fail "$f not installed"
done
for f in norvd.conf passwords norvd.service hooks.pl guide.md LICENSE; do
  [ -f "$doc/$f" ] || fail "share/doc/norvd/$f not installed"
done
# Every path-valued keyword line of the installed example is absolute.
if grep -En '^#?(log|binlog|fdinhist|fdouthist|pid-file|include|passwords|inbound|inbound-nonsecure|temp-inbound|filebox|brakebox|perl-hooks|status-file) +[^/ ]' "$doc/norvd.conf"; then
  fail "relative paths in the installed norvd.conf"
fi
grep -Eq '^domain [a-z]+ /' "$doc/norvd.conf" || fail "the installed domain line is not absolute"

# The systemd block up to and including the check, with the installed
# configuration's paths moved below the root once it has been copied.
while IFS= read -r line; do
  case "$line" in
    "sudo useradd "*|"sudo systemctl "*) echo "skip: $line"; continue ;;
  esac
  if [[ "$line" == *" -n "* ]]; then
    sed -i -E "s#(^|[ \"])/(etc|var|run|usr/local)/#\\1$root/\\2/#g" "$root/etc/norvd/norvd.conf"
    mkdir -p "$root/run/norvd"
  fi
  cmd=$(printf '%s\n' "$line" | rewrite)
  echo "+ $cmd"
  (cd / && bash -c "$cmd") || fail "step failed: $line"
done <<< "$text"
[ -f "$root/etc/systemd/system/norvd.service" ] || fail "the unit was not installed"
echo "install steps: OK"

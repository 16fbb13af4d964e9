# Shell helpers of the benchmark scripts, sourced once the work directory
# W is known: the clean-up of the daemons started (PIDS) and of W at the
# end, a free port, the configuration of one loopback node, and waits for
# a log line or a listening port.

PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$W"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# node_conf dir address iport extra-lines: a configuration for one node.
node_conf() {
    local d=$1 addr=$2 port=$3 extra=$4
    mkdir -p "$d/in" "$d/insec" "$d/out"
    cat > "$d/norvd.conf" <<CONF
log $d/norvd.log
loglevel 2
conlog 0
domain fidonet $d/out 2
address $addr@fidonet
sysname "bench"
sysop "bench"
location "loopback"
nodeinfo "TCP,IBN"
inbound $d/in
inbound-nonsecure $d/insec
iport $port
bindaddr 127.0.0.1
timeout 60
rescan-delay 1
$extra
CONF
}

# wait_log file pattern count seconds: 0 once the log has count matching
# lines, 1 at the deadline.
wait_log() {
    local deadline=$(( $(date +%s) + $4 ))
    while [ "$(grep -c -- "$2" "$1" 2>/dev/null || true)" -lt "$3" ]; do
        [ "$(date +%s)" -ge "$deadline" ] && return 1
        sleep 0.01
    done
}

# wait_listen port: until something answers on the port.
wait_listen() {
    for _ in $(seq 1 500); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        sleep 0.01
    done
    return 1
}


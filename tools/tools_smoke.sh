#!/bin/sh
# End to end: tavro-send and tavro-dump against tavro-sim on its pty.
#   tools_smoke.sh TAVRO_SIM TAVRO_SEND TAVRO_DUMP
set -u
sim_bin=$1 send_bin=$2 dump_bin=$3
work=$(mktemp -d) || exit 1
sim_pid=

# Stops the simulator (TERM, then KILL after 10 s); its exit status.
# (timeout passes the TERM on and returns the simulator's status.)
stop_sim() {
    [ -n "$sim_pid" ] || return 0
    kill -TERM "$sim_pid" 2>/dev/null
    i=0
    while kill -0 "$sim_pid" 2>/dev/null && [ $i -lt 100 ]; do
        sleep 0.1
        i=$((i + 1))
    done
    kill -0 "$sim_pid" 2>/dev/null && kill -KILL "$sim_pid" 2>/dev/null
    wait "$sim_pid"
    status=$?
    sim_pid=
    return $status
}
trap 'stop_sim; rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM

fail() {
    echo "tools_smoke: $*" >&2
    for f in "$work"/*; do
        echo "--- $(basename "$f")" >&2
        cat "$f" >&2
    done
    exit 1
}

# wait_for TEXT FILE: up to 20 s for the text to show in the file.
wait_for() {
    i=0
    while ! grep -qF -- "$1" "$2"; do
        [ $i -ge 200 ] && return 1
        sleep 0.1
        i=$((i + 1))
    done
}

# Under timeout, so that the simulator ends even if this script is killed.
timeout -k 5 90 "$sim_bin" --no-tcp -g 7FF#AABB -r 50 >"$work/sim.out" 2>"$work/sim.err" &
sim_pid=$!
wait_for "pty: " "$work/sim.out" || fail "the simulator printed no pty name"
pty=$(sed -n 's/^pty: //p' "$work/sim.out")

"$send_bin" "$pty" 123#112 2>"$work/bad.err"
[ $? -eq 2 ] || fail "a bad frame did not give exit code 2"

timeout 10 "$send_bin" "$pty" 123#1122 >"$work/send.out" 2>&1 || fail "tavro-send failed"
wait_for "[0] t12321122" "$work/sim.out" || fail "the simulator did not see t12321122"

timeout 10 "$dump_bin" -n 1 "$pty" >"$work/dump.out" 2>&1 || fail "tavro-dump failed"
grep -qF " 7FF   [2]  AA BB" "$work/dump.out" || fail "tavro-dump did not print the frame"

stop_sim || fail "the simulator did not end cleanly"
exit 0

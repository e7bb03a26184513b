#!/bin/sh
# The main road's two timings, on a machine whose KVM boots Linux: `box start` until the guest
# agent is ready (the command returns then), and the round trip of `true` through the command
# line, the daemon, the VMM and the guest agent, against `bash -c true` on the same machine.
# Prints the median of each over the rounds and the ratio of the exec to the local run.
#
#   bench/road_timing.sh TAVROK [START_ROUNDS [EXEC_ROUNDS]]
#   scripts/kvm-machine --put "$PWD/build/src/bin/tavrok/tavrok" --put "$PWD/bench/road_timing.sh" \
#       --put /usr/bin/bash -- "$PWD/bench/road_timing.sh" "$PWD/build/src/bin/tavrok/tavrok"
#
# Inside scripts/kvm-machine everything is emulated: only the ratio means anything there. The
# clock is /proc/uptime (hundredths of a second): the local `bash -c true` runs in batches of 50.
set -eu

TAVROK=$1
START_ROUNDS=${2:-3}
EXEC_ROUNDS=${3:-9}
BATCH=50
LOCAL_SHELL=$(command -v bash || echo /bin/sh)  # the machine has bash only when it is put in

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrok-bench-XXXXXX")
export TAVROK_STATE_DIR="$work/state"
export TAVROK_CONFIG="$work/config.json"
unset TAVROK_ENDPOINT
trap '"$TAVROK" quit >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

now() { cut -d' ' -f1 /proc/uptime; }
# elapsed START END: milliseconds between two readings of now.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$TAVROK" start >/dev/null
BOX_ID=$("$TAVROK" box new | grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' | head -n 1)

: >"$work/start"
round=0
while [ "$round" -lt "$START_ROUNDS" ]; do
    begin=$(now)
    "$TAVROK" box start "$BOX_ID" >/dev/null
    end=$(now)
    elapsed "$begin" "$end" >>"$work/start"
    round=$((round + 1))
    [ "$round" -lt "$START_ROUNDS" ] && "$TAVROK" box stop "$BOX_ID" >/dev/null
done

"$TAVROK" box exec "$BOX_ID" bash true  # the first exec's one-time costs stay out of the figures
: >"$work/exec"
: >"$work/local"
round=0
while [ "$round" -lt "$EXEC_ROUNDS" ]; do
    begin=$(now)
    "$TAVROK" box exec "$BOX_ID" bash true
    end=$(now)
    elapsed "$begin" "$end" >>"$work/exec"
    begin=$(now)
    i=0
    while [ "$i" -lt "$BATCH" ]; do
        "$LOCAL_SHELL" -c true
        i=$((i + 1))
    done
    end=$(now)
    awk -v ms="$(elapsed "$begin" "$end")" -v n="$BATCH" 'BEGIN { printf "%.2f\n", ms / n }' >>"$work/local"
    round=$((round + 1))
done
"$TAVROK" box stop "$BOX_ID" >/dev/null

start_ms=$(median <"$work/start")
exec_ms=$(median <"$work/exec")
local_ms=$(median <"$work/local")
echo "box start to agent ready: median ${start_ms} ms over $START_ROUNDS rounds"
echo "exec of true (CLI, daemon, VMM, agent): median ${exec_ms} ms over $EXEC_ROUNDS rounds"
echo "$LOCAL_SHELL -c true on this machine: median ${local_ms} ms (batches of $BATCH)"
awk -v e="$exec_ms" -v l="$local_ms" -v s="$start_ms" 'BEGIN {
    if (l > 0) printf "ratio exec / local: %.1f; box start / exec: %.1f\n", e / l, s / e }'

#!/bin/sh
# The main road's timings, on a machine whose KVM boots Linux: `box start` until the guest agent
# is ready (the command returns then); the round trip of `true` through the command line, the
# daemon, the VMM and the guest agent, against `bash -c true` on the same machine; and 16 MiB
# through exec output, `box fs upload` and `box fs download`, each against the time the guest
# itself takes to read and base64-encode the same file (the least that carrying it as base64 in
# JSON costs the guest). Prints the median of each over the rounds and the ratios.
#
#   bench/road_timing.sh TAVROK [START_ROUNDS [EXEC_ROUNDS [DATA_ROUNDS]]]
#   scripts/kvm-machine --put "$PWD/build/src/bin/tavrok/tavrok" --put "$PWD/bench/road_timing.sh" \
#       --put /usr/bin/bash -- "$PWD/bench/road_timing.sh" "$PWD/build/src/bin/tavrok/tavrok"
#
# Inside scripts/kvm-machine everything is emulated: only the ratios mean anything there. The
# host's clock is /proc/uptime (hundredths of a second): the local `bash -c true` runs in batches
# of 50; the guest's base64 is timed by the guest's own clock.
set -eu

TAVROK=$1
START_ROUNDS=${2:-3}
EXEC_ROUNDS=${3:-9}
DATA_ROUNDS=${4:-3}
DATA_BYTES=16777216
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
# timed FILE COMMAND...: runs COMMAND, appends its milliseconds to FILE.
timed() {
    into=$1
    shift
    begin=$(now)
    "$@"
    end=$(now)
    elapsed "$begin" "$end" >>"$into"
}
head -c "$DATA_BYTES" /dev/urandom >"$work/data.bin"
"$TAVROK" box fs "$BOX_ID" upload "$work/data.bin" /workspace/data.bin
for name in guest output upload download; do : >"$work/$name"; done
round=0
while [ "$round" -lt "$DATA_ROUNDS" ]; do
    "$TAVROK" box exec "$BOX_ID" bash \
        'a=$(date +%s%N); base64 data.bin >/dev/null; b=$(date +%s%N); echo $(((b - a) / 1000000))' >>"$work/guest"
    timed "$work/output" sh -c '"$1" box exec "$2" bash "cat data.bin" >"$3"' sh "$TAVROK" "$BOX_ID" "$work/out.bin"
    cmp -s "$work/data.bin" "$work/out.bin" || { echo "exec output differs" >&2; exit 1; }
    timed "$work/upload" "$TAVROK" box fs "$BOX_ID" upload "$work/data.bin" /workspace/up.bin
    timed "$work/download" "$TAVROK" box fs "$BOX_ID" download /workspace/data.bin "$work/back.bin"
    cmp -s "$work/data.bin" "$work/back.bin" || { echo "download differs" >&2; exit 1; }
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
guest_ms=$(median <"$work/guest")
echo "16 MiB through the road, median of $DATA_ROUNDS rounds; the guest's base64 of the file: ${guest_ms} ms"
for name in output upload download; do
    label=$name
    [ "$name" = output ] && label="exec output"
    awk -v n="$label" -v ms="$(median <"$work/$name")" -v g="$guest_ms" 'BEGIN {
        printf "  %-15s %s ms, %.1f x the guest'"'"'s base64\n", n, ms, (g > 0 ? ms / g : 0) }'
done

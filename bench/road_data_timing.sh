#!/bin/sh
# Moving 16 MiB through the road on a machine whose KVM boots Linux: exec output, `box fs upload`
# and `box fs download` of one file, each timed on the host, against the time the guest itself
# takes to read and base64-encode the same file (the least that carrying it as base64 in JSON
# costs the guest). Prints the median of each over the rounds and each one's ratio to the guest's.
#
#   bench/road_data_timing.sh TAVROK [ROUNDS]
#   scripts/kvm-machine --put "$PWD/build/src/bin/tavrok/tavrok" --put "$PWD/bench/road_data_timing.sh" \
#       -- "$PWD/bench/road_data_timing.sh" "$PWD/build/src/bin/tavrok/tavrok"
#
# Inside scripts/kvm-machine everything is emulated: only the ratios mean anything there. Host
# times come from /proc/uptime (hundredths of a second), the guest's from its own clock.
set -eu

TAVROK=$1
ROUNDS=${2:-3}
BYTES=16777216

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrok-bench-XXXXXX")
export TAVROK_STATE_DIR="$work/state"
export TAVROK_CONFIG="$work/config.json"
unset TAVROK_ENDPOINT
trap '"$TAVROK" quit >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

now() { cut -d' ' -f1 /proc/uptime; }
# elapsed START END: milliseconds between two readings of now.
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.0f\n", (b - a) * 1000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# timed FILE COMMAND...: runs COMMAND, appends its milliseconds to FILE.
timed() {
    out=$1
    shift
    begin=$(now)
    "$@"
    end=$(now)
    elapsed "$begin" "$end" >>"$out"
}

"$TAVROK" start >/dev/null
BOX_ID=$("$TAVROK" box new | grep -oE '[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}' | head -n 1)
"$TAVROK" box start "$BOX_ID" >/dev/null
head -c "$BYTES" /dev/urandom >"$work/data.bin"
"$TAVROK" box fs "$BOX_ID" upload "$work/data.bin" /workspace/data.bin

for name in guest exec upload download; do : >"$work/$name"; done
round=0
while [ "$round" -lt "$ROUNDS" ]; do
    "$TAVROK" box exec "$BOX_ID" bash \
        'a=$(date +%s%N); base64 data.bin >/dev/null; b=$(date +%s%N); echo $(((b - a) / 1000000))' >>"$work/guest"
    timed "$work/exec" sh -c '"$1" box exec "$2" bash "cat data.bin" >"$3"' sh "$TAVROK" "$BOX_ID" "$work/out.bin"
    cmp -s "$work/data.bin" "$work/out.bin" || { echo "exec output differs" >&2; exit 1; }
    timed "$work/upload" "$TAVROK" box fs "$BOX_ID" upload "$work/data.bin" /workspace/up.bin
    timed "$work/download" "$TAVROK" box fs "$BOX_ID" download /workspace/data.bin "$work/back.bin"
    cmp -s "$work/data.bin" "$work/back.bin" || { echo "download differs" >&2; exit 1; }
    round=$((round + 1))
done
"$TAVROK" box stop "$BOX_ID" >/dev/null

guest_ms=$(median <"$work/guest")
echo "16 MiB through the road, median of $ROUNDS rounds:"
echo "  guest base64 of the file    ${guest_ms} ms"
for name in exec upload download; do
    ms=$(median <"$work/$name")
    awk -v n="$name" -v ms="$ms" -v g="$guest_ms" 'BEGIN {
        printf "  %-27s %s ms  (%.1f x the guest'"'"'s base64)\n", n, ms, (g > 0 ? ms / g : 0) }'
done

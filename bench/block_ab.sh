#!/bin/sh
# Two builds of block_bench (say, before and after a change) run in turns on the same machine, so
# that both see the same load; prints per pattern the median over the rounds of each build's
# ratio to pread/pwrite, of its worker CPU time per request, and of that CPU time against the
# direct loop's. On a shared machine single runs swing widely: only the medians of interleaved
# rounds compare, and the CPU figures less than the rates.
#
#   bench/block_ab.sh BEFORE AFTER [ROUNDS [IMAGE_MIB]]
set -eu

BEFORE=$1
AFTER=$2
ROUNDS=${3:-7}
IMAGE_MIB=${4:-256}

out=$(mktemp "${TMPDIR:-/tmp}/block-ab-XXXXXX")
trap 'rm -f "$out"' EXIT

round=1
while [ "$round" -le "$ROUNDS" ]; do
    # Each build goes first in every other round: the second run of a round may find the
    # machine in another state (writeback, caches) than the first.
    if [ $((round % 2)) -eq 1 ]; then order="before after"; else order="after before"; fi
    for build in $order; do
        if [ "$build" = before ]; then binary=$BEFORE; else binary=$AFTER; fi
        # Rows look like: "4 KiB random read  <device> <direct> <ratio>% <driver CPU> <worker CPU>
        # <direct loop CPU> <worker ready> <sleeps>".
        "$binary" "$IMAGE_MIB" | awk -v build="$build" '
            / (read|write) / {
                name = $1 " " $2 " " $3 " " $4
                ratio = $7; sub("%", "", ratio)
                print build "|" name "|" ratio "|" $9 "|" ($10 > 0 ? $9 / $10 : 0)
            }' >>"$out"
    done
    round=$((round + 1))
done

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-24s %13s %13s %17s %17s %16s %16s\n' "pattern ($ROUNDS rounds)" "ratio before" "ratio after" \
    "worker us before" "worker us after" "CPU ratio before" "CPU ratio after"
cut -d'|' -f2 "$out" | awk '!seen[$0]++' | while read -r name; do
    rb=$(grep "^before|$name|" "$out" | cut -d'|' -f3 | median)
    ra=$(grep "^after|$name|" "$out" | cut -d'|' -f3 | median)
    wb=$(grep "^before|$name|" "$out" | cut -d'|' -f4 | median)
    wa=$(grep "^after|$name|" "$out" | cut -d'|' -f4 | median)
    cb=$(grep "^before|$name|" "$out" | cut -d'|' -f5 | median)
    ca=$(grep "^after|$name|" "$out" | cut -d'|' -f5 | median)
    printf '%-24s %12s%% %12s%% %17s %17s %16.2f %16.2f\n' "$name" "$rb" "$ra" "$wb" "$wa" "$cb" "$ca"
done

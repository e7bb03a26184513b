#!/usr/bin/env bash
# The guest artefact cache (guest/cache.sh): one build per key however many
# builds ask at once, failed builds leave nothing behind, rebuilds on request,
# and pruning spares entries in use.
#   guest_cache_test.sh GUEST_SOURCE_DIR
set -euo pipefail

CACHE_SH=$1/cache.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TAVROK_GUEST_CACHE=$work/cache

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# Runs one "build" in a separate process, as two real builds would be:
#   build_once KEY MODE   (MODE: ok, slow or broken)
# and prints the entry's directory. Every builder run appends to runs.log.
build_once() {
    bash -c '
        set -euo pipefail
        GUEST_SCRIPT=cache-test
        source "$1"
        key=$2 mode=$3 log=$4
        builder() {
            echo "$key" >>"$log"
            [[ $mode == slow ]] && sleep 2
            [[ $mode == broken ]] && return 1
            echo "content of $key" >"$1/artefact"
        }
        cache_entry kind "$key" builder
        echo "$CACHE_ENTRY_DIR"
    ' cache-test "$CACHE_SH" "$1" "$2" "$work/runs.log" 2>>"$work/stderr.log"
}

runs_of() {
    grep -cx "$1" "$work/runs.log" || true
}

# Two builds of one key at the same time: one builds, the other waits and reuses.
build_once alpha slow >"$work/first" &
first=$!
sleep 0.3
build_once alpha ok >"$work/second" &
second=$!
wait "$first" || fail "first concurrent build failed"
wait "$second" || fail "second concurrent build failed"
[[ $(runs_of alpha) == 1 ]] || fail "alpha was built $(runs_of alpha) times, not once"
for out in "$work/first" "$work/second"; do
    dir=$(cat "$out")
    [[ $(cat "$dir/artefact" 2>/dev/null) == "content of alpha" ]] || fail "$out names no complete entry ($dir)"
done

# A later build reuses the entry without running the builder.
build_once alpha ok >/dev/null || fail "reusing alpha failed"
[[ $(runs_of alpha) == 1 ]] || fail "alpha was rebuilt although cached"

# A failing builder: the call fails and leaves neither entry nor temporary directory.
if build_once beta broken >/dev/null; then
    fail "a failing builder was reported as success"
fi
[[ ! -e $TAVROK_GUEST_CACHE/kind/beta && ! -e $TAVROK_GUEST_CACHE/kind/beta.tmp ]] ||
    fail "a failed build left files behind"
build_once beta ok >/dev/null || fail "building beta after a failure failed"
[[ $(runs_of beta) == 2 ]] || fail "beta was not built again after its failure"

# TAVROK_GUEST_REBUILD=1 builds again even when cached.
TAVROK_GUEST_REBUILD=1 build_once alpha ok >/dev/null || fail "rebuilding alpha failed"
[[ $(runs_of alpha) == 2 ]] || fail "TAVROK_GUEST_REBUILD=1 did not rebuild alpha"

# Pruning keeps the newest entries, and never one that another build holds.
export TAVROK_GUEST_CACHE_KEEP=2
exec {held}>"$TAVROK_GUEST_CACHE/kind/beta.lock"
flock -s "$held"
sleep 1.1 # distinct modification times for the least-recently-used order
build_once gamma ok >/dev/null || fail "building gamma failed"
sleep 1.1
build_once delta ok >/dev/null || fail "building delta failed"
exec {held}>&-
[[ -f $TAVROK_GUEST_CACHE/kind/delta/.complete ]] || fail "the entry just built was pruned"
[[ -f $TAVROK_GUEST_CACHE/kind/gamma/.complete ]] || fail "the newest other entry was pruned"
[[ ! -e $TAVROK_GUEST_CACHE/kind/alpha ]] || fail "the least recently used entry survived the prune"
[[ -f $TAVROK_GUEST_CACHE/kind/beta/.complete ]] || fail "an entry held by another build was pruned"

if ((failures)); then
    echo "--- cache log"
    cat "$work/stderr.log"
    exit 1
fi
echo "guest cache OK"

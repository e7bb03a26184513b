# Shared by guest/kernel/build and guest/rootfs/build (sourced, not run).
#
# The heavy guest artefacts live in a cache outside the work tree, one entry
# per hash of their inputs:
#   ${TAVROK_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrok/guest}/<kind>/<key>/
# An entry is built in "<key>.tmp" and renamed into place only when complete,
# under an flock on "<key>.lock", so concurrent builds of the same entry wait
# for one another instead of writing the same files; a build killed halfway
# leaves only a ".tmp" directory that the next build removes.

guest_cache_root() {
    printf '%s\n' "${TAVROK_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/tavrok/guest}"
}

# How many entries of one kind survive a prune (the newest by last use).
GUEST_CACHE_KEEP=${TAVROK_GUEST_CACHE_KEEP:-3}

die() {
    echo "$GUEST_SCRIPT: $*" >&2
    exit 1
}

log() {
    printf '%s: [%s] %s\n' "$GUEST_SCRIPT" "$(date +%H:%M:%S)" "$*" >&2
}

# Hash of everything written to standard input.
input_hash() {
    sha256sum | cut -c1-32
}

# cache_entry KIND KEY BUILDER: makes sure the entry exists, running
# `BUILDER DIR` into a fresh directory when it does not (or when
# TAVROK_GUEST_REBUILD=1), and sets CACHE_ENTRY_DIR to the entry's directory.
# BUILDER runs with the entry's lock held exclusively and with `set -e`; when
# it fails, its partial entry is discarded. The caller keeps a shared lock on
# the entry until it exits, so no prune removes an entry that is being copied.
cache_entry() {
    local kind=$1 key=$2 builder=$3
    local root dir fd rebuild=0
    root=$(guest_cache_root)/$kind
    dir=$root/$key
    [[ ${TAVROK_GUEST_REBUILD:-0} == 1 && -z ${GUEST_REBUILT[$kind]:-} ]] && rebuild=1
    mkdir -p "$root" || die "cannot create cache directory $root"
    exec {fd}>"$root/$key.lock" || die "cannot open cache lock $root/$key.lock"
    while :; do
        # A shared lock waits out a build in progress.
        flock -s "$fd" || die "cannot lock $root/$key.lock"
        if [[ -f $dir/.complete ]] && ((!rebuild)); then
            log "reusing cached $kind/$key"
            touch "$dir/.complete"
            break
        fi
        if flock -n -x "$fd"; then
            # No one else holds the entry now: anything there is stale or to be rebuilt.
            rm -rf "$dir" "$dir.tmp"
            mkdir -p "$dir.tmp"
            local started=$SECONDS
            # Run in the background and wait, so that `set -e` holds inside the
            # builder (it is suspended for anything run as an `if` condition).
            "$builder" "$dir.tmp" &
            if ! wait $!; then
                rm -rf "$dir.tmp"
                die "building $kind/$key failed"
            fi
            touch "$dir.tmp/.complete"
            mv "$dir.tmp" "$dir"
            log "built $kind/$key in $((SECONDS - started))s"
            GUEST_REBUILT[$kind]=1
            flock -s "$fd" || die "cannot lock $root/$key.lock"
            break
        fi
        # Another build holds the entry: let go so that it can build, then
        # look again (at random moments, so two waiters do not keep meeting).
        log "waiting for another build of $kind/$key"
        flock -u "$fd"
        sleep "0.$((RANDOM % 9 + 1))"
        rebuild=0
    done
    prune_cache "$kind" "$key"
    CACHE_ENTRY_DIR=$dir
}
declare -A GUEST_REBUILT=()

# Drops the least recently used entries of KIND beyond GUEST_CACHE_KEEP,
# never KEEP_KEY and never one that another build holds a lock on. Lock files
# stay: removing one could hand the same entry to two builds.
prune_cache() {
    local kind=$1 keep_key=$2 root entry key fd count=0
    root=$(guest_cache_root)/$kind
    while read -r entry; do
        key=$(basename "$(dirname "$entry")")
        [[ $key == "$keep_key" ]] && continue
        count=$((count + 1))
        ((count < GUEST_CACHE_KEEP)) && continue
        exec {fd}>"$root/$key.lock" || continue
        if flock -n -x "$fd"; then
            rm -rf "${root:?}/$key"
            log "pruned cached $kind/$key"
        fi
        exec {fd}>&-
    done < <(ls -t "$root"/*/.complete 2>/dev/null)
}

# publish SRC DEST: copies a cached file into the build tree, replacing DEST
# in one rename so that a reader never sees half a file.
publish() {
    local src=$1 dest=$2
    mkdir -p "$(dirname "$dest")"
    cp --sparse=always --reflink=auto "$src" "$dest.tmp.$$" || die "cannot copy $src to $dest"
    mv -f "$dest.tmp.$$" "$dest"
}

#!/usr/bin/env bash
# Checks the guest root image in the build tree:
#   root_image_test.sh IMAGE [AGENT]
# IMAGE must be a clean 256 MiB ext4 file system with 4 KiB blocks and no
# journal, holding bash, python3 with its json module and /workspace; with
# AGENT, /usr/local/bin/tavrok-guest-agent must be that file, mode 0755.
# Exits 77 (skipped) when the image was not built.
set -euo pipefail

image=$1
agent=${2:-}
if [[ ! -f $image ]]; then
    echo "SKIPPED: $image was not built (configure with -DTAVROK_GUEST_IMAGES=ON)"
    exit 77
fi

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

size=$(stat -c %s "$image")
[[ $size == 268435456 ]] || fail "image is $size bytes, not 256 MiB"

if ! e2fsck -fn "$image" >/tmp/root_image_test.$$ 2>&1; then
    cat /tmp/root_image_test.$$
    fail "e2fsck -fn found problems"
fi
rm -f /tmp/root_image_test.$$

header=$(dumpe2fs -h "$image" 2>/dev/null)
grep -qE '^Block size: +4096$' <<<"$header" || fail "block size is not 4096"
features=$(sed -n 's/^Filesystem features: *//p' <<<"$header")
[[ " $features " != *" has_journal "* ]] || fail "the image has a journal ($features)"
[[ " $features " == *" extent "* ]] || fail "not an ext4 image ($features)"

# "stat" of one path inside the image, through debugfs (which exits 0 even
# when the path is missing, so its text is what counts).
inode_stat() {
    debugfs -R "stat \"$1\"" "$image" 2>&1
}

# path, wanted type, wanted permission bits (empty: any)
while read -r path type perms; do
    info=$(inode_stat "$path")
    if ! grep -q "Type: $type" <<<"$info"; then
        fail "$path is not a $type in the image"
        continue
    fi
    if [[ -n $perms ]] && ! grep -qE "Mode: +0?$perms " <<<"$info"; then
        fail "$path does not have mode $perms: $(grep -oE 'Mode: +[0-7]+' <<<"$info")"
    fi
done <<'CHECKS'
/usr/bin/bash regular 0755
/usr/bin/python3 symlink
/usr/lib/python3.11/json/__init__.py regular
/workspace directory 0755
CHECKS

# Stripped from the tree: documentation, manuals and translations.
for path in /usr/share/doc /usr/share/man /usr/share/locale; do
    inode_stat "$path" | grep -q 'File not found' || fail "$path is still in the image"
done

if [[ -n $agent ]]; then
    info=$(inode_stat /usr/local/bin/tavrok-guest-agent)
    if ! grep -qE 'Mode: +0?0?755 ' <<<"$info"; then
        fail "/usr/local/bin/tavrok-guest-agent is missing or not mode 0755"
    else
        copy=$(mktemp)
        debugfs -R "dump /usr/local/bin/tavrok-guest-agent $copy" "$image" >/dev/null 2>&1
        cmp -s "$copy" "$agent" || fail "/usr/local/bin/tavrok-guest-agent differs from $agent"
        rm -f "$copy"
    fi
fi

if ((failures)); then
    echo "$failures check(s) failed on $image"
    exit 1
fi
echo "root image OK: $image"

#!/usr/bin/env bash
# The guest kernel build refuses a configuration in which an option of
# guest/kernel/guest.config did not survive, naming each lost option:
#   kernel_config_test.sh GUEST_SOURCE_DIR [BUILT_KERNEL_CONFIG]
# With the .config of a built kernel, that one must pass too.
set -euo pipefail

build=$1/kernel/build
fragment=$1/kernel/guest.config
built=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# A configuration that holds exactly what the fragment asks.
grep -E '^(CONFIG_|# CONFIG_.* is not set$)' "$fragment" >"$work/good.config"
"$build" --check-config "$work/good.config" 2>"$work/good.err" || fail "a matching configuration was refused: $(cat "$work/good.err")"

# One option dropped, one value changed, one unwanted option switched on.
sed -e 's/^CONFIG_VIRTIO_MMIO=y$/# CONFIG_VIRTIO_MMIO is not set/' \
    -e 's/^CONFIG_PHYSICAL_START=.*/CONFIG_PHYSICAL_START=0x200000/' \
    -e 's/^# CONFIG_RELOCATABLE is not set$/CONFIG_RELOCATABLE=y/' \
    "$work/good.config" >"$work/bad.config"
if "$build" --check-config "$work/bad.config" 2>"$work/bad.err"; then
    fail "a configuration with lost options was accepted"
fi
cat >"$work/expected.err" <<'LOST'
guest/kernel/build: option lost after olddefconfig: CONFIG_PHYSICAL_START: wanted 0x1000000, got 0x200000
guest/kernel/build: option lost after olddefconfig: CONFIG_RELOCATABLE: wanted n, got y
guest/kernel/build: option lost after olddefconfig: CONFIG_VIRTIO_MMIO: wanted y, got n
LOST
diff -u "$work/expected.err" <(sort "$work/bad.err") || fail "the lost options were not listed exactly"

if [[ -n $built && -f $built ]]; then
    "$build" --check-config "$built" || fail "the built kernel's configuration lost options"
else
    echo "no built kernel configuration to check (configure with -DTAVROK_GUEST_IMAGES=ON)"
fi

if ((failures)); then
    exit 1
fi
echo "kernel configuration checks OK"

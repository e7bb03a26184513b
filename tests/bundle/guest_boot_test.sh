#!/usr/bin/env bash
# Boots the built guest kernel and root image under qemu's software emulation
# (a micro-VM with virtio-MMIO devices, entered through the kernel's PVH note)
# and checks from inside the guest what BOXes rely on:
#   guest_boot_test.sh VMLINUX ROOT_IMAGE
# A copy of the root image, with the probe script added as /probe.sh (run as
# init), is attached read-only as /dev/vda, as in a real launch; a small
# empty ext4 disk plays the workspace (/dev/vdb). The probe cannot come by the
# command line: qemu appends its virtio_mmio.device entries at the end, which
# would turn them into init arguments after a "--".
# Exits 77 (skipped) without the images or without qemu.
set -euo pipefail

vmlinux=$1
image=$2
for file in "$vmlinux" "$image"; do
    if [[ ! -f $file ]]; then
        echo "SKIPPED: $file was not built (configure with -DTAVROK_GUEST_IMAGES=ON)"
        exit 77
    fi
done
if ! command -v qemu-system-x86_64 >/dev/null; then
    echo "SKIPPED: qemu-system-x86_64 is not installed (scripts/setup installs qemu-system-x86)"
    exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/probe.sh" <<'PROBE'
#!/usr/bin/bash
mount -t ext4 /dev/vdb /workspace
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
mount -t cgroup2 cgroup2 /sys/fs/cgroup
echo "probe: controllers $(cat /sys/fs/cgroup/cgroup.controllers)"
for dev in /dev/vda /dev/vdb /dev/hvc0 /dev/hwrng /dev/ptmx; do
    [[ -e $dev ]] && echo "probe: device $dev"
done
echo "probe: filesystems $(awk '{ print $NF }' /proc/filesystems | tr '\n' ' ')"
echo "probe: bash $BASH_VERSION"
python3 - <<'PY'
import json, os, pty, socket
socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM).close()
leader, follower = pty.openpty()
print("probe: python", json.dumps({"random": len(os.urandom(16)), "pty": os.isatty(follower), "vsock": True}))
PY
touch /workspace/written && echo "probe: workspace writable"
echo "probe: done"
PROBE
cp --sparse=always "$image" "$work/root.raw"
debugfs -w -R "write $work/probe.sh probe.sh" "$work/root.raw" >/dev/null 2>&1
debugfs -w -R "set_inode_field probe.sh mode 0100755" "$work/root.raw" >/dev/null 2>&1
mke2fs -q -F -t ext4 "$work/workspace.raw" 16M >/dev/null

# panic=-1 and -no-reboot end qemu when the probe (the init) exits. no_timer_check: under
# emulation on a busy host the kernel's check of the IO-APIC timer can miss its window and panic
# the boot before the console exists; the timer works, it is only slow.
status=0
timeout 300 qemu-system-x86_64 -M microvm,acpi=off,rtc=off -accel tcg -m 512 -smp 2 \
    -nodefaults -no-user-config -nographic -no-reboot -serial none -monitor none \
    -global virtio-mmio.force-legacy=false \
    -kernel "$vmlinux" \
    -append "console=hvc0 root=/dev/vda ro rootfstype=ext4 panic=-1 no_timer_check init=/probe.sh" \
    -drive id=root,file="$work/root.raw",format=raw,if=none,readonly=on -device virtio-blk-device,drive=root \
    -drive id=workspace,file="$work/workspace.raw",format=raw,if=none -device virtio-blk-device,drive=workspace \
    -device virtio-serial-device -chardev stdio,id=console,signal=off -device virtconsole,chardev=console \
    -device virtio-rng-device -device virtio-balloon-device \
    </dev/null >"$work/console.log" 2>&1 || status=$?

failures=0
expect() {
    if ! grep -qE "$1" "$work/console.log"; then
        echo "FAIL: the guest did not report: $1"
        failures=$((failures + 1))
    fi
}
expect '^probe: controllers .*cpu.*memory.*pids'
for dev in vda vdb hvc0 hwrng ptmx; do
    expect "^probe: device /dev/$dev"
done
for fs in ext4 tmpfs devtmpfs devpts cgroup2 virtiofs; do
    expect "^probe: filesystems .* $fs "
done
expect '^probe: bash 5\.'
expect '^probe: python \{"random": 16, "pty": true, "vsock": true\}'
expect '^probe: workspace writable'
expect '^probe: done'
if ((failures)); then
    echo "qemu exited with status $status; guest console:"
    cat "$work/console.log"
    exit 1
fi
grep '^probe:' "$work/console.log"
echo "guest boot OK"

#!/usr/bin/env bash
# Makes the seed corpus of disk_image_fuzz in fuzz/corpus/disk_image/: small images that qemu-img
# makes, each behind the control byte and the operations the target reads first.
# Run from the repository root; needs qemu-img (qemu-utils).
set -euo pipefail

OUT=fuzz/corpus/disk_image
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$OUT"

# A 64 KiB raw disk with data in a few sectors and zeros elsewhere (converted with -S 512, so
# that only those sectors get clusters).
head -c 65536 /dev/zero >"$WORK/data.raw"
for at in 0 9 40 100; do
    printf 'tavrok seed data %03d ' $(seq 1 20) | dd of="$WORK/data.raw" bs=512 seek="$at" conv=notrunc status=none
done

# Six operations (kind, shape, length / 2, sector): read 4 KiB at 0; write 1 KiB at sector 8 in
# two buffers; discard 1 KiB at sector 4; zero 512 bytes at sector 16, unmapping; write 512
# bytes at sector 100; flush.
ops='\x00\x80\x00\x08\x00\x00\x00\x00'
ops+='\x02\xa5\x00\x02\x08\x00\x00\x00'
ops+='\x03\x80\x10\x00\x04\x00\x00\x00'
ops+='\x04\x81\x08\x00\x10\x00\x00\x00'
ops+='\x02\x80\x00\x01\x64\x00\x00\x00'
ops+='\x05\x80\x00\x00\x00\x00\x00\x00'

# seed NAME CONTROL IMAGE [BYTES]: the control byte (format, 4 = writable) and the operations in
# front of the image's first BYTES bytes (all of it by default).
seed() {
    local name=$1 control=$2 image=$3 bytes=${4:-}
    {
        printf "\\x$control$ops"
        if [[ -n $bytes ]]; then head -c "$bytes" "$image"; else cat "$image"; fi
    } >"$OUT/$name"
}

seed raw 04 "$WORK/data.raw" 8192

qemu-img convert -S 512 -f raw -O qcow2 -o compat=1.1,cluster_size=512 "$WORK/data.raw" "$WORK/v3.qcow2"
seed qcow2_v3 05 "$WORK/v3.qcow2"
qemu-img convert -S 512 -f raw -O qcow2 -o compat=0.10,cluster_size=512 "$WORK/data.raw" "$WORK/v2.qcow2"
seed qcow2_v2 05 "$WORK/v2.qcow2"
qemu-img convert -S 512 -f raw -O qcow2 -o cluster_size=1024,refcount_bits=1 "$WORK/data.raw" "$WORK/bits1.qcow2"
seed qcow2_1k_clusters_1bit_refcounts 05 "$WORK/bits1.qcow2"
qemu-img create -q -f qcow2 -o cluster_size=512,refcount_bits=64 "$WORK/empty.qcow2" 1M
seed qcow2_empty_64bit_refcounts 05 "$WORK/empty.qcow2"
seed qcow2_read_only 01 "$WORK/v3.qcow2"

# A sparse vmdk's grains start 64 KiB in: the seed keeps its header, descriptor and tables, the
# rest reads as zeros.
qemu-img create -q -f vmdk "$WORK/empty.vmdk" 1M
seed vmdk_empty 02 "$WORK/empty.vmdk" 15872
qemu-img convert -f raw -O vmdk "$WORK/data.raw" "$WORK/data.vmdk"
seed vmdk_tables 02 "$WORK/data.vmdk" 15872
qemu-img create -q -f vmdk -o zeroed_grain=on "$WORK/zeroed.vmdk" 1M
seed vmdk_zeroed_grains 02 "$WORK/zeroed.vmdk" 15872
ls -l "$OUT"

/* The guest images inside the program, as symbol pairs NAME_start/NAME_end.
 * Paths come from the build as string macros; a slot whose macro is not
 * defined gets an empty pair:
 *   TAVROK_ASSET_KERNEL     zstd-compressed kernel ("vmlinuz-virt")
 *   TAVROK_ASSET_ROOTFS     zstd-compressed root image ("rootfs.raw")
 *   TAVROK_BUILTIN_KERNEL   flat kernel image run in place; without it, a
 *                           zero-filled area of the same size that costs no
 *                           file space
 *   TAVROK_INIT_PROGRAM     the guest init program ("init.zerp")
 * .incbin keeps the bytes out of the compiler: no multi-megabyte C arrays. */

#include "images/guest_kernel_layout.hpp"

#define BLOB(symbol, path)    \
    .balign 16;               \
    .globl symbol##_start;    \
    .globl symbol##_end;      \
    symbol##_start:           \
    .incbin path;             \
    symbol##_end:

#define NO_BLOB(symbol)       \
    .globl symbol##_start;    \
    .globl symbol##_end;      \
    symbol##_start:           \
    symbol##_end:

    .section .rodata.tavrok_guest_assets, "a", @progbits
#ifdef TAVROK_ASSET_KERNEL
    BLOB(tavrok_asset_kernel, TAVROK_ASSET_KERNEL)
#else
    NO_BLOB(tavrok_asset_kernel)
#endif
#ifdef TAVROK_ASSET_ROOTFS
    BLOB(tavrok_asset_rootfs, TAVROK_ASSET_ROOTFS)
#else
    NO_BLOB(tavrok_asset_rootfs)
#endif
#ifdef TAVROK_INIT_PROGRAM
    BLOB(tavrok_init_program, TAVROK_INIT_PROGRAM)
#else
    NO_BLOB(tavrok_init_program)
#endif

/* The guest writes its kernel's data and bss in place, and guest memory is
 * mapped in whole pages: writable and page-aligned. */
#ifdef TAVROK_BUILTIN_KERNEL
    .section .data.tavrok_builtin_kernel, "aw", @progbits
    .balign 4096
    BLOB(tavrok_builtin_kernel, TAVROK_BUILTIN_KERNEL)
    .if tavrok_builtin_kernel_end - tavrok_builtin_kernel_start - TAVROK_GUEST_KERNEL_SIZE
    .error "the built-in kernel image does not match TAVROK_GUEST_KERNEL_SIZE"
    .endif
#else
    .section .bss.tavrok_builtin_kernel, "aw", @nobits
    .balign 4096
    .globl tavrok_builtin_kernel_start
    .globl tavrok_builtin_kernel_end
tavrok_builtin_kernel_start:
    .skip TAVROK_GUEST_KERNEL_SIZE
tavrok_builtin_kernel_end:
#endif

    .section .note.GNU-stack, "", @progbits

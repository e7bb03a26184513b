/* The VMM's API header compiled as C, and its calls made from C: exits 0 when every answer is as
 * the header promises, or the number of the first wrong one. */
#include <errno.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "vmm/zerp.h"

/* Drives one context of the C API through its life: creation, configuration, refused settings, a
   failed start and the errors that follow it. EXPECT evaluates its call once, prints a mismatch
   and returns the check's number from main, so the first wrong answer ends the run. The steps
   share state and must keep their order, since later answers depend on which ids were handed out
   and on what was configured before. */
#define EXPECT(n, call, want)                                                             \
    do {                                                                                  \
        int32_t got = (call);                                                             \
        if (got != (want)) {                                                              \
            fprintf(stderr, "check %d: %s answered %d, not %d\n", n, #call, got, (want)); \
            return n;                                                                     \
        }                                                                                 \
    } while (0)

int main(void) {
    const char* argv[] = {"/usr/local/bin/tavrok-guest-agent", NULL};
    const char* envp[] = {"TAVROK_GUEST_VSOCK_PORT=11000", NULL};
    /* The start at check 21 must leave this 77 alone; a write to it ends the run with 25. */
    int32_t exit_code = 77;
    int32_t ctx;

    EXPECT(1, zerp_init_log(2, 1, 2, 1), 0);
    /* The first context of a process is 0, the next 1; a released id is never handed out again. */
    EXPECT(2, zerp_create_ctx(), 0);
    EXPECT(3, zerp_create_ctx(), 1);
    EXPECT(4, zerp_release_ctx(0), 0);
    ctx = zerp_create_ctx();
    EXPECT(5, ctx, 2);
    EXPECT(6, zerp_set_vm_config(ctx, 2, 512), 0);
    EXPECT(7, zerp_set_vm_config(ctx, 0, 512), -EINVAL);
    EXPECT(8, zerp_set_console_output(ctx, "/tmp/c-check-console.log"), 0);
    EXPECT(9, zerp_set_kernel_console(ctx, "hvc0"), 0);
    /* This is refused with -EEXIST until the implicit vsock is disabled; the same call then
       answers 0 at check 18. */
    EXPECT(10, zerp_add_vsock(ctx, 0), -EEXIST);
    EXPECT(11, zerp_disable_implicit_vsock(ctx), 0);
    EXPECT(12, zerp_add_disk3(ctx, "rootfs", "/images/rootfs.raw", ZERP_DISK_FORMAT_RAW, true, false, 1), 0);
    EXPECT(13, zerp_set_kernel(ctx, "/images/k.gz", ZERP_KERNEL_FORMAT_IMAGE_GZ, NULL, "console=hvc0"), 0);
    EXPECT(14, zerp_set_kernel(ctx, "/images/k", 6, NULL, NULL), -EINVAL);
    EXPECT(15, zerp_set_firmware(ctx, "/images/fw.bin"), 0);
    EXPECT(16, zerp_set_workdir(ctx, "/"), 0);
    EXPECT(17, zerp_set_exec(ctx, argv[0], argv, envp), 0);
    EXPECT(18, zerp_add_vsock(ctx, 0), 0);
    EXPECT(19, zerp_add_vsock_port2(ctx, 11000, "/nonexistent/c-check/bridge.sock", true), 0);
    /* A context that exists answers -EINVAL here, and -ENOENT at check 24 once it is gone. */
    EXPECT(20, zerp_get_shutdown_eventfd(ctx), -EINVAL);
    EXPECT(21, zerp_start_run(ctx, &exit_code), -EINVAL);
    if (exit_code != 77) return 25;
    /* The failed start has already used up the context, so its id is unknown to release. */
    EXPECT(22, zerp_release_ctx(ctx), -ENOENT);
    EXPECT(23, zerp_start_enter(ctx), -ENOENT);
    EXPECT(24, zerp_get_shutdown_eventfd(ctx), -ENOENT);
    return 0;
}

/*
 * The VMM's C API: a process-wide table of VM configuration contexts, filled through setter calls
 * and handed to a start call that builds and runs the VM on the calling thread.
 *
 * Every call returns 0 (or a context id, or a descriptor) on success and a negated errno on
 * failure: -22 (EINVAL) bad argument or resource, or a VM that cannot be built, -2 (ENOENT) no
 * such context, -17 (EEXIST) already configured, -19 (ENODEV) socket device disabled. Strings are
 * NUL-terminated UTF-8 and copied; only the pointers marked nullable may be NULL.
 */
#ifndef TAVROK_VMM_ZERP_H
#define TAVROK_VMM_ZERP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Kernel formats of zerp_set_kernel. */
enum {
    ZERP_KERNEL_FORMAT_RAW = 0,
    ZERP_KERNEL_FORMAT_ELF = 1,
    ZERP_KERNEL_FORMAT_PE_GZ = 2,
    ZERP_KERNEL_FORMAT_IMAGE_BZ2 = 3,
    ZERP_KERNEL_FORMAT_IMAGE_GZ = 4,
    ZERP_KERNEL_FORMAT_IMAGE_ZSTD = 5
};

/* Disk formats of zerp_add_disk3. */
enum { ZERP_DISK_FORMAT_RAW = 0, ZERP_DISK_FORMAT_QCOW2 = 1, ZERP_DISK_FORMAT_VMDK = 2 };

/* Installs the process-wide logger. target_fd: -1 or 2 standard error, 1 standard output, 3 or
 * more that descriptor (taken over); 0 and below -1 are refused. level: 0 off, 1 error, 2 warn,
 * 3 info, 4 debug, larger trace. style: 0 auto, 1 always, 2 never coloured. options: 0 lets
 * ZERP_LOG (filter) and ZERP_LOG_STYLE (colour) override level and style, 1 ignores them. */
int32_t zerp_init_log(int target_fd, uint32_t level, uint32_t style, uint32_t options);

/* A new context with the defaults: one vCPU, 128 MiB, the built-in kernel, no firmware, the
 * implicit socket device. Returns its id (0 or more); ids are never reused. */
int32_t zerp_create_ctx(void);

/* Removes a context and frees what it holds; -2 when it is not in the table. */
int32_t zerp_release_ctx(int32_t ctx);

int32_t zerp_set_vm_config(int32_t ctx, uint8_t num_vcpus, uint32_t ram_mib);

/* The guest console's output file, created when the VM is built (mode 0600, whatever the umask; an
 * existing file is truncated). Can be set once. */
int32_t zerp_set_console_output(int32_t ctx, const char* path);

/* The device named by the guest's "console=" setting. */
int32_t zerp_set_kernel_console(int32_t ctx, const char* name);

/* Working directory of the program that the guest's init starts. */
int32_t zerp_set_workdir(int32_t ctx, const char* path);

/* The program that the guest's init starts, with exactly these arguments and this environment
 * (NULL-terminated arrays, at most 4096 entries read). argv NULL: no arguments; envp NULL: the
 * process's own environment. */
int32_t zerp_set_exec(int32_t ctx, const char* exec_path, const char* const* argv, const char* const* envp);

/* A firmware file as the VM's payload. */
int32_t zerp_set_firmware(int32_t ctx, const char* path);

/* A kernel file instead of the built-in kernel. Raw (0) maps the whole file now, copy-on-write (the
 * guest's writes stay in the VM), so its size must be a multiple of the page size; it is placed and
 * entered at 0x80000000, beyond the first GiB that the boot page tables map, so building the VM
 * refuses it. Formats 1 to 5 are loaded at start. initramfs and cmdline are nullable and ignored
 * for Raw. */
int32_t zerp_set_kernel(int32_t ctx, const char* kernel_path, uint32_t kernel_format,
                        const char* initramfs_path, const char* cmdline);

/* The guest boots on an empty shared root and its init remounts `device` as the root. fstype
 * ("auto" means none) and options are nullable. Needs a disk added before; can be set once. The
 * empty root is a new directory "zerp-empty-root-XXXXXX" in the temporary directory, served as the
 * virtio-fs tag "/dev/root" with "init.zerp" in it; the guest may have it removed, and the VMM
 * removes it when the VM ends. */
int32_t zerp_set_root_disk_remount(int32_t ctx, const char* device, const char* fstype, const char* options);

/* Appends a virtio block device; devices appear in the guest in the order added. sync_mode 0 to
 * 2. */
int32_t zerp_add_disk3(int32_t ctx, const char* block_id, const char* disk_path, uint32_t disk_format,
                       bool read_only, bool direct_io, uint32_t sync_mode);

/* No socket device unless zerp_add_vsock follows. */
int32_t zerp_disable_implicit_vsock(int32_t ctx);

/* An explicit socket device with these impersonation bits (at most 3); needs
 * zerp_disable_implicit_vsock first, -17 otherwise. */
int32_t zerp_add_vsock(int32_t ctx, uint32_t tsi_features);

/* Maps a guest vsock port to a host unix socket. listen: the VMM listens on `path` (which must
 * not exist yet) and joins each accepted connection to the port. */
int32_t zerp_add_vsock_port2(int32_t ctx, uint32_t port, const char* path, bool listen);

/* The context's shutdown event descriptor; no context has one, so -22 for every known context. */
int32_t zerp_get_shutdown_eventfd(int32_t ctx);

/* Takes the context out of the table, builds the VM and runs it on the calling thread; the end
 * of the VM ends the process with the VM's exit code. Returns only on failure: -2 for an unknown
 * context, -22 (after a log line naming the cause) when the VM cannot be built or its event loop
 * fails. A context that asks for a device this build does not have yet (the socket device:
 * implicit or from zerp_add_vsock) cannot be built, and neither can one whose command-line values hold a
 * blank or a double quote where the guest kernel would split them (exec path, workdir, root device, fstype
 * and options; a double quote in an argument or environment entry). */
int32_t zerp_start_enter(int32_t ctx);

/* As zerp_start_enter, for a VM run on a thread of a longer-lived process: when the guest ends, the
 * VM's threads are stopped and joined, its memory unmapped, its descriptors closed and what it
 * changed in the process given back (terminal mode and signal handlers, once no other VM of the
 * process holds them); then the call returns 0 with the VM's exit code in *exit_code (nullable).
 * Failures answer as zerp_start_enter's, with nothing of the VM left behind. A guest that never
 * ends keeps the call (and its VM) running: nothing on the host side can stop it. */
int32_t zerp_start_run(int32_t ctx, int32_t* exit_code);

#ifdef __cplusplus
}
#endif

#endif /* TAVROK_VMM_ZERP_H */

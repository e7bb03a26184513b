/*
 * Puts a pass-through layer in front of a VMM API object: each override sends its arguments on
 * unchanged and returns the target's answer unchanged. A derived class overrides single calls and
 * reaches the wrapped object through the shared reference, so a call it leaves alone behaves as if
 * the layer were not there. The layer holds no state besides that reference, so context numbers
 * and the order of calls remain the target's business.
 */
#pragma once

// A VMM API that hands every call on to another one; tests derive from it and replace only the
// calls they watch or change.

#include "backend/libzerp/loader.hpp"

namespace tavrok::backend::libzerp {

// A virtual call added to ZerpApi needs a forwarder here as well, since nothing else would pass it
// to the target.
class ForwardingZerp : public ZerpApi {
public:
    // Keeps a reference and not a copy, so the target must outlive this object.
    explicit ForwardingZerp(ZerpApi& target) : target_(target) {}

    std::int32_t init_log(int fd, std::uint32_t level, std::uint32_t style, std::uint32_t options) override {
        return target_.init_log(fd, level, style, options);
    }
    std::int32_t create_ctx() override { return target_.create_ctx(); }
    std::int32_t release_ctx(std::int32_t ctx) override { return target_.release_ctx(ctx); }
    std::int32_t set_vm_config(std::int32_t ctx, std::uint8_t vcpus, std::uint32_t ram_mib) override {
        return target_.set_vm_config(ctx, vcpus, ram_mib);
    }
    std::int32_t set_console_output(std::int32_t ctx, const char* path) override {
        return target_.set_console_output(ctx, path);
    }
    std::int32_t set_kernel_console(std::int32_t ctx, const char* name) override {
        return target_.set_kernel_console(ctx, name);
    }
    std::int32_t disable_implicit_vsock(std::int32_t ctx) override {
        return target_.disable_implicit_vsock(ctx);
    }
    std::int32_t set_firmware(std::int32_t ctx, const char* path) override {
        return target_.set_firmware(ctx, path);
    }
    std::int32_t set_kernel(std::int32_t ctx, const char* path, std::uint32_t format, const char* initramfs,
                            const char* cmdline) override {
        return target_.set_kernel(ctx, path, format, initramfs, cmdline);
    }
    std::int32_t add_disk3(std::int32_t ctx, const char* id, const char* path, std::uint32_t format,
                           bool read_only, bool direct_io, std::uint32_t sync_mode) override {
        return target_.add_disk3(ctx, id, path, format, read_only, direct_io, sync_mode);
    }
    std::int32_t set_root_disk_remount(std::int32_t ctx, const char* device, const char* fstype,
                                       const char* options) override {
        return target_.set_root_disk_remount(ctx, device, fstype, options);
    }
    std::int32_t set_workdir(std::int32_t ctx, const char* path) override {
        return target_.set_workdir(ctx, path);
    }
    // The two arrays go on as bare pointers without being copied, so they must stay alive for as
    // long as the target uses them.
    std::int32_t set_exec(std::int32_t ctx, const char* path, const char* const* argv,
                          const char* const* envp) override {
        return target_.set_exec(ctx, path, argv, envp);
    }
    std::int32_t add_vsock(std::int32_t ctx, std::uint32_t tsi) override {
        return target_.add_vsock(ctx, tsi);
    }
    std::int32_t add_vsock_port2(std::int32_t ctx, std::uint32_t port, const char* path,
                                 bool listen) override {
        return target_.add_vsock_port2(ctx, port, path, listen);
    }
    std::int32_t get_shutdown_eventfd(std::int32_t ctx) override { return target_.get_shutdown_eventfd(ctx); }
    std::int32_t start_enter(std::int32_t ctx) override { return target_.start_enter(ctx); }
    // The caller's pointer is passed as it is; whatever the target stores there reaches the caller
    // directly.
    std::int32_t start_run(std::int32_t ctx, std::int32_t* exit_code) override {
        return target_.start_run(ctx, exit_code);
    }

protected:
    // Protected so that an override can inspect or change a call and still pass it on through this
    // reference. Calling its own method by name instead would recurse.
    ZerpApi& target_;
};

}  // namespace tavrok::backend::libzerp

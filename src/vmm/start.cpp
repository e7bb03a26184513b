// VM start: the context is taken out of the table, turned into the builder's input and built into
// a running VM, and the calling thread becomes the VM's event loop.

#include "vmm/start.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/kvm_kind.hpp"
#include "vmm/builder/builder.hpp"
#include "vmm/builder/builtin_kernel.hpp"
#include "vmm/device_manager/block.hpp"
#include "vmm/internal.hpp"
#include "vmm/zerp.h"
#include "vmm_base/logging.hpp"

namespace vmm {
namespace {

constexpr std::string_view kTarget = "zerp";

std::int32_t build_failed(const builder::MicrovmStartError& error) {
    log_error(kTarget, "Building the microVM failed: {}", error.text());
    return -EINVAL;
}

// The default payload: a private view of the kernel the program carries.
std::expected<void, builder::MicrovmStartError> use_builtin_kernel(ZerpContext& context) {
    KernelBundle bundle;
    bundle.host_addr = builder::builtin_kernel_bundle(&bundle.guest_addr, &bundle.entry_addr, &bundle.size);
    if (bundle.host_addr == 0) {
        return std::unexpected(
            builder::MicrovmStartError{.kind = builder::MicrovmStartError::Kind::InvalidKernelBundle,
                                       .detail = "the built-in kernel: " + os_error_text(errno)});
    }
    bundle.view = own_mapping(reinterpret_cast<void*>(bundle.host_addr), bundle.size);
    if (!check_kernel_bundle(bundle)) {
        return std::unexpected(
            builder::MicrovmStartError{.kind = builder::MicrovmStartError::Kind::InvalidKernelBundle,
                                       .detail = "the built-in kernel's addresses"});
    }
    context.resources.kernel_bundle = std::move(bundle);
    return {};
}

void complete_resources(ZerpContext& context) {
    auto& resources = context.resources;
    const auto pieces = kernel_cmdline_pieces(context);
    resources.kernel_cmdline_prolog = pieces.prolog;
    resources.kernel_cmdline_env = pieces.env;
    resources.kernel_cmdline_epilog = pieces.epilog;
    switch (context.vsock_mode) {
        case VsockMode::Implicit:
            resources.vsock = VsockDeviceConfig{
                .vsock_id = "vsock0", .guest_cid = 3, .tsi_features = 1, .port_map = context.port_map};
            break;
        case VsockMode::Explicit:
            resources.vsock = VsockDeviceConfig{.vsock_id = "vsock0",
                                                .guest_cid = 3,
                                                .tsi_features = context.tsi_features.value_or(0),
                                                .port_map = context.port_map};
            break;
        case VsockMode::Disabled:
            break;
    }
    if (context.console_output) resources.console_output = context.console_output;
}

// What a contained fatal() throws, to be caught by run_contained alone.
struct ContainedFault {
    std::string message;
};

[[noreturn]] void throw_contained_fault(std::string_view message) {
    throw ContainedFault{std::string(message)};
}

bool has_blank(std::string_view text) { return text.find_first_of(" \t\n\v\f\r") != std::string_view::npos; }

}  // namespace

void name_vm_thread() {
    std::string name = "libzerp VM";
    if (const char* hostname = std::getenv("HOSTNAME"); hostname != nullptr && !utf8_error(hostname)) {
        name = std::string("VM:") + hostname;
    }
    // The kernel keeps 15 bytes and the NUL.
    if (name.size() > 15) name.resize(15);
    ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

std::optional<std::string> refused_cmdline_value(const ZerpContext& context) {
    struct Key {
        std::string_view name;
        const std::optional<std::string>* value;
    };
    const std::optional<std::string> none;
    const bool block_root = context.block_root_device.has_value();
    const Key keys[] = {
        {"ZERP_INIT", &context.exec_path},
        {"ZERP_WORKDIR", &context.workdir},
        {"ZERP_BLOCK_ROOT_DEVICE", &context.block_root_device},
        {"ZERP_BLOCK_ROOT_FSTYPE", block_root ? &context.block_root_fstype : &none},
        {"ZERP_BLOCK_ROOT_OPTIONS", block_root ? &context.block_root_options : &none},
    };
    // Key values go on the line as they are: a blank would split the item, a quote would open
    // one that swallows what follows.
    for (const auto& key : keys) {
        if (!*key.value) continue;
        const std::string& value = **key.value;
        if (has_blank(value)) return fmt::format("the {} value \"{}\" holds a blank", key.name, value);
        if (value.find('"') != std::string::npos)
            return fmt::format("the {} value \"{}\" holds a double quote", key.name, value);
    }
    // Entries are quoted, so blanks inside them stay; a quote would end the quoting early.
    if (context.exec_entry_with_quote) {
        return fmt::format("the guest program's argument or environment entry \"{}\" holds a double quote",
                           *context.exec_entry_with_quote);
    }
    return std::nullopt;
}

std::expected<utils::Locked<Vmm>, std::int32_t> build_vm(std::int32_t ctx,
                                                         event_manager::EventManager& manager) {
    auto context = take_context(ctx);
    if (!context) return std::unexpected(-ENOENT);
    auto failed = [&](std::int32_t code) {
        discard_context(*context);
        return std::unexpected(code);
    };

    if (!context->resources.external_kernel && !context->resources.kernel_bundle &&
        !context->resources.firmware_path) {
        if (auto used = use_builtin_kernel(*context); !used) return failed(build_failed(used.error()));
    }

    device_manager::BlockList blocks;
    for (const auto& config : context->block_configs) {
        if (!device_manager::create_block_device(blocks, config)) {
            log_error(kTarget, "Error configuring virtio-blk for block");
            return failed(-EINVAL);
        }
    }

    if (auto refused = refused_cmdline_value(*context)) {
        return failed(build_failed(builder::MicrovmStartError{
            .kind = builder::MicrovmStartError::Kind::KernelCmdline, .detail = *refused}));
    }
    complete_resources(*context);

    auto vmm = builder::build_microvm(context->resources, std::move(blocks), manager, std::nullopt,
                                      base::detect_kvm_kind());
    if (!vmm) return failed(build_failed(vmm.error()));
    // The kernel view is one of the guest memory's regions now, which keeps it mapped; the empty
    // root stays for the VM, whose end removes it.
    return std::move(*vmm);
}

std::int32_t run_contained(const std::function<std::int32_t()>& body) {
    set_thread_fatal_hook(&throw_contained_fault);
    struct HookBack {
        ~HookBack() { set_thread_fatal_hook(nullptr); }
    } hook_back;
    try {
        return body();
    } catch (const ContainedFault& fault) {
        log_error(kTarget, "The VM failed: {}", fault.message);
        return -EINVAL;
    }
}

std::int32_t run_event_loop(event_manager::EventManager& manager) {
    while (!manager.stopped()) {
        if (auto ran = manager.run(); !ran) {
            log_error(kTarget, "Error in EventManager loop: {}", ran.error().text());
            return -EINVAL;
        }
    }
    return 0;
}

KernelCmdlinePieces kernel_cmdline_pieces(const ZerpContext& context) {
    const std::string init_key = context.exec_path ? "ZERP_INIT=" + *context.exec_path : std::string();
    const std::string workdir_key = context.workdir ? "ZERP_WORKDIR=" + *context.workdir : std::string();
    std::string block_root;
    if (context.block_root_device) {
        block_root = "ZERP_BLOCK_ROOT_DEVICE=" + *context.block_root_device;
        if (context.block_root_fstype) block_root += " ZERP_BLOCK_ROOT_FSTYPE=" + *context.block_root_fstype;
        if (context.block_root_options)
            block_root += " ZERP_BLOCK_ROOT_OPTIONS=" + *context.block_root_options;
    }
    const std::string env = context.env.value_or("");
    return KernelCmdlinePieces{
        .prolog = std::string(kDefaultKernelCmdline) + " init=" + kGuestInitPath,
        .env = " " + init_key + " " + workdir_key + " " + block_root + " " + "" + " " + env,
        .epilog = " -- " + context.args.value_or(""),
    };
}

namespace {

// How many rounds of pending events the devices get once the guest has ended.
constexpr int kFinalRuns = 16;

// zerp_start_run's VM, from the build to the teardown.
std::int32_t run_vm(std::int32_t ctx, std::int32_t* exit_code) {
    auto manager = event_manager::EventManager::create();
    if (!manager) {
        log_error(kTarget, "Unable to create EventManager: {}", manager.error().text());
        return -EINVAL;
    }
    auto built = build_vm(ctx, *manager);
    if (!built) return built.error();
    return run_built_vm(std::move(*built), std::move(*manager), exit_code);
}

}  // namespace

std::int32_t run_built_vm(utils::Locked<Vmm> vm, event_manager::EventManager manager_value,
                          std::int32_t* exit_code) {
    std::optional<event_manager::EventManager> manager(std::move(manager_value));
    vm.lock()->set_exit_mode(Vmm::ExitMode::EventLoop);
    // The teardown: the vCPU threads first, then the exit observers once the devices have done
    // what the guest asked for before it ended (the event that ended it may have come in the
    // same wait as its last console output), then the event manager's hold on the handlers, then
    // the Vmm with the rest of the VM (in the order the Vmm keeps). The observers hear of every
    // end, once: a loop that failed or a broken invariant met on this thread leaves no temporary
    // root or raw terminal behind either.
    std::optional<std::int32_t> code;
    const auto tell_observers = [&] {
        auto stopping = vm.lock();
        stopping->stop_vcpus();
        stopping->stop(code.value_or(0));
    };
    std::int32_t ran = -EINVAL;
    try {
        ran = run_event_loop(*manager);
        vm.lock()->stop_vcpus();
        if (ran == 0) {
            for (int run = 0; run < kFinalRuns && manager->run_with_timeout(0).value_or(0) > 0; ++run) {
            }
            code = vm.lock()->ended_code();
        }
    } catch (...) {
        tell_observers();
        throw;
    }
    tell_observers();
    manager.reset();
    vm = {};
    if (ran != 0) return ran;
    if (exit_code != nullptr) *exit_code = code.value_or(0);
    return 0;
}

}  // namespace vmm

extern "C" int32_t zerp_start_enter(int32_t ctx) {
    vmm::name_vm_thread();
    auto manager = vmm::event_manager::EventManager::create();
    if (!manager) {
        vmm::log_error(vmm::kTarget, "Unable to create EventManager: {}", manager.error().text());
        return -EINVAL;
    }
    auto vm = vmm::build_vm(ctx, *manager);
    if (!vm) return vm.error();
    // The guest's end ends the process from the loop (Vmm::stop).
    return vmm::run_event_loop(*manager);
}

extern "C" int32_t zerp_start_run(int32_t ctx, int32_t* exit_code) {
    // The calling thread is the VM's event loop while the VM runs, and its own again afterwards.
    std::array<char, 16> caller_name{};
    ::prctl(PR_GET_NAME, caller_name.data(), 0, 0, 0);
    struct NameBack {
        const char* name;
        ~NameBack() { ::prctl(PR_SET_NAME, name, 0, 0, 0); }
    } name_back{caller_name.data()};
    vmm::name_vm_thread();
    // This process outlives its VMs: a broken invariant on a vCPU thread or on this one ends the
    // VM, not the process.
    vmm::vstate::contain_vcpu_faults();
    return vmm::run_contained([ctx, exit_code] { return vmm::run_vm(ctx, exit_code); });
}

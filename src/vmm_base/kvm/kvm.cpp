/*
 * Turns typed requests into KVM ioctls, at most one per wrapper, and keeps no state between calls.
 * Two private helpers carry the traffic: one hands back the ioctl's non-negative result, the other
 * drops it and reports success or errno. Descriptors chain the wrappers together: create_vm yields
 * the one the VM wrappers take, and create_vcpu the one for the vCPU wrappers. Variable-length
 * lists travel in a temporary buffer, a count header with the entries right behind it, which is
 * freed when the wrapper returns.
 */
#include "vmm_base/kvm/kvm.hpp"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vmm::kvm {
namespace {

// ioctl with its argument; the call's result, or errno.
template <typename Arg>
Result<int> call(int fd, unsigned long request, Arg arg) {
    // A result above zero is data (a descriptor, a size, a count), so only a negative one is an
    // error. EINTR is not retried but handed to the caller.
    const int result = ::ioctl(fd, request, arg);
    if (result < 0) return std::unexpected(errno);
    return result;
}

// The pointer is const so that read-only inputs fit too; the get wrappers pass structures that KVM
// fills through it.
Result<void> call_void(int fd, unsigned long request, const void* arg) {
    if (::ioctl(fd, request, arg) < 0) return std::unexpected(errno);
    return {};
}

}  // namespace

Result<int> get_api_version(int kvm_fd) { return call(kvm_fd, kGetApiVersion, 0); }

// An unsupported capability comes back as the value 0, not as an error, so callers must test the
// value as well.
Result<int> check_extension(int fd, unsigned capability) {
    return call(fd, kCheckExtension, static_cast<unsigned long>(capability));
}

Result<int> create_vm(int kvm_fd) { return call(kvm_fd, kCreateVm, 0UL); }

Result<std::size_t> get_vcpu_mmap_size(int kvm_fd) {
    auto size = call(kvm_fd, kGetVcpuMmapSize, 0);
    if (!size) return std::unexpected(size.error());
    return static_cast<std::size_t>(*size);
}

Result<std::vector<kvm_cpuid_entry2>> get_supported_cpuid(int kvm_fd) {
    auto buffer = std::make_unique<CpuidBuffer<kMaxCpuidEntries>>();
    std::memset(buffer.get(), 0, sizeof(*buffer));
    // In: the room in the array. Out: the number of entries KVM filled. A longer list fails with
    // E2BIG.
    buffer->header.nent = kMaxCpuidEntries;
    if (auto result = call(kvm_fd, kGetSupportedCpuid, buffer.get()); !result) {
        return std::unexpected(result.error());
    }
    const std::size_t count = std::min<std::size_t>(buffer->header.nent, kMaxCpuidEntries);
    return std::vector<kvm_cpuid_entry2>(buffer->entries, buffer->entries + count);
}

Result<std::vector<std::uint32_t>> get_msr_index_list(int kvm_fd) {
    // The header followed by the indices, as KVM reads and writes it.
    std::vector<std::uint32_t> buffer(1 + kMaxMsrIndices, 0);
    buffer[0] = kMaxMsrIndices;
    if (auto result = call(kvm_fd, kGetMsrIndexList, buffer.data()); !result) {
        return std::unexpected(result.error());
    }
    const std::size_t count = std::min<std::size_t>(buffer[0], kMaxMsrIndices);
    // Element 0 holds the count, so a count of 3 copies elements 1 to 3.
    return std::vector<std::uint32_t>(buffer.begin() + 1, buffer.begin() + 1 + static_cast<long>(count));
}

Result<void> set_user_memory_region(int vm_fd, const kvm_userspace_memory_region& region) {
    return call_void(vm_fd, kSetUserMemoryRegion, &region);
}

Result<void> set_tss_address(int vm_fd, std::uint64_t address) {
    if (auto result = call(vm_fd, kSetTssAddr, static_cast<unsigned long>(address)); !result) {
        return std::unexpected(result.error());
    }
    return {};
}

Result<int> create_vcpu(int vm_fd, unsigned index) {
    return call(vm_fd, kCreateVcpu, static_cast<unsigned long>(index));
}

// Must precede create_vcpu: on x86, KVM refuses an in-kernel irqchip once a vCPU exists.
// create_pit2 in turn needs the irqchip.
Result<void> create_irqchip(int vm_fd) {
    if (auto result = call(vm_fd, kCreateIrqchip, 0UL); !result) return std::unexpected(result.error());
    return {};
}

Result<void> create_pit2(int vm_fd, std::uint32_t flags) {
    kvm_pit_config config{};
    config.flags = flags;
    return call_void(vm_fd, kCreatePit2, &config);
}

Result<void> enable_cap(int vm_fd, std::uint32_t capability, std::uint64_t arg0) {
    kvm_enable_cap cap{};
    cap.cap = capability;
    cap.args[0] = arg0;
    return call_void(vm_fd, kEnableCap, &cap);
}

Result<void> set_gsi_routing(int vm_fd, std::span<const kvm_irq_routing_entry> entries) {
    constexpr std::size_t kMaxRoutes = 1024;
    // Keeps the copy below inside the fixed array: 1024 entries pass, 1025 give EINVAL without
    // reaching KVM.
    if (entries.size() > kMaxRoutes) return std::unexpected(EINVAL);
    auto table = std::make_unique<IrqRoutingBuffer<kMaxRoutes>>();
    table->header.nr = static_cast<std::uint32_t>(entries.size());
    table->header.flags = 0;
    std::copy(entries.begin(), entries.end(), table->entries);
    return call_void(vm_fd, kSetGsiRouting, table.get());
}

Result<void> register_irqfd(int vm_fd, int event_fd, std::uint32_t gsi) {
    // Flags stay zero, which asks KVM to assign the binding; removing one would need a flag.
    kvm_irqfd irqfd{};
    irqfd.fd = static_cast<std::uint32_t>(event_fd);
    irqfd.gsi = gsi;
    return call_void(vm_fd, kIrqfd, &irqfd);
}

Result<void> register_ioeventfd(int vm_fd, int event_fd, std::uint64_t address, std::uint32_t length,
                                std::optional<std::uint64_t> data) {
    kvm_ioeventfd ioeventfd{};
    ioeventfd.addr = address;
    ioeventfd.len = length;
    ioeventfd.fd = event_fd;
    // Tests presence, not value: a match on 0 still sets the flag, while no data lets any written
    // value signal.
    if (data) {
        ioeventfd.flags = KVM_IOEVENTFD_FLAG_DATAMATCH;
        ioeventfd.datamatch = *data;
    }
    return call_void(vm_fd, kIoeventfd, &ioeventfd);
}

// Success means only that the vCPU left guest mode; the exit reason is in the vCPU's mapped
// kvm_run area.
Result<void> run(int vcpu_fd) {
    if (auto result = call(vcpu_fd, kRun, 0UL); !result) return std::unexpected(result.error());
    return {};
}

Result<void> set_cpuid2(int vcpu_fd, std::span<const kvm_cpuid_entry2> entries) {
    if (entries.size() > kMaxCpuidEntries) return std::unexpected(E2BIG);
    auto buffer = std::make_unique<CpuidBuffer<kMaxCpuidEntries>>();
    std::memset(buffer.get(), 0, sizeof(*buffer));
    buffer->header.nent = static_cast<std::uint32_t>(entries.size());
    std::memcpy(buffer->entries, entries.data(), entries.size_bytes());
    return call_void(vcpu_fd, kSetCpuid2, buffer.get());
}

Result<std::size_t> set_msrs(int vcpu_fd, std::span<const kvm_msr_entry> entries) {
    std::vector<std::byte> buffer(sizeof(MsrsHeader) + entries.size_bytes());
    const MsrsHeader header{.nmsrs = static_cast<std::uint32_t>(entries.size()), .pad = 0};
    std::memcpy(buffer.data(), &header, sizeof(header));
    if (!entries.empty()) std::memcpy(buffer.data() + sizeof(header), entries.data(), entries.size_bytes());
    auto result = call(vcpu_fd, kSetMsrs, buffer.data());
    if (!result) return std::unexpected(result.error());
    // KVM stops at the first MSR it refuses and still reports success: 2 for three entries means
    // the third failed, so compare with entries.size().
    return static_cast<std::size_t>(*result);
}

Result<kvm_regs> get_regs(int vcpu_fd) {
    kvm_regs regs{};
    if (auto result = call_void(vcpu_fd, kGetRegs, &regs); !result) return std::unexpected(result.error());
    return regs;
}

Result<void> set_regs(int vcpu_fd, const kvm_regs& regs) { return call_void(vcpu_fd, kSetRegs, &regs); }

Result<kvm_sregs> get_sregs(int vcpu_fd) {
    kvm_sregs sregs{};
    if (auto result = call_void(vcpu_fd, kGetSregs, &sregs); !result) return std::unexpected(result.error());
    return sregs;
}

// Replaces the whole set, so a partial change starts from get_sregs.
Result<void> set_sregs(int vcpu_fd, const kvm_sregs& sregs) { return call_void(vcpu_fd, kSetSregs, &sregs); }

Result<void> set_fpu(int vcpu_fd, const kvm_fpu& fpu) { return call_void(vcpu_fd, kSetFpu, &fpu); }

// Works only with the in-kernel irqchip, which holds the local APIC state.
Result<kvm_lapic_state> get_lapic(int vcpu_fd) {
    kvm_lapic_state lapic{};
    if (auto result = call_void(vcpu_fd, kGetLapic, &lapic); !result) return std::unexpected(result.error());
    return lapic;
}

Result<void> set_lapic(int vcpu_fd, const kvm_lapic_state& lapic) {
    return call_void(vcpu_fd, kSetLapic, &lapic);
}

}  // namespace vmm::kvm

#pragma once

// The KVM interface as this VMM uses it: C layouts for the structures that end in a flexible
// array, every ioctl number checked against the value a C compiler gives it, and one thin wrapper
// per ioctl. The wrappers take descriptors they do not own and report failures as errno values.
//
// Why our own layouts: in C++, <linux/kvm.h>'s kvm_cpuid2, kvm_msrs, kvm_msr_list and
// kvm_irq_routing are larger than in C (their flexible arrays get padding), so _IOW() built from
// them yields numbers that KVM rejects with EINVAL.

#include <linux/kvm.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

namespace vmm::kvm {

// The C layout of the fixed part of each structure; the entries follow it in memory.
struct CpuidHeader {
    std::uint32_t nent;
    std::uint32_t padding;
};
struct MsrsHeader {
    std::uint32_t nmsrs;
    std::uint32_t pad;
};
struct MsrListHeader {
    std::uint32_t nmsrs;
};
struct IrqRoutingHeader {
    std::uint32_t nr;
    std::uint32_t flags;
};
static_assert(sizeof(CpuidHeader) == 8 && sizeof(MsrsHeader) == 8 && sizeof(MsrListHeader) == 4 &&
              sizeof(IrqRoutingHeader) == 8);
static_assert(sizeof(kvm_cpuid_entry2) == 40 && sizeof(kvm_msr_entry) == 16 &&
              sizeof(kvm_irq_routing_entry) == 48);

// The most entries a CPUID list holds.
inline constexpr std::size_t kMaxCpuidEntries = 256;
// Room for the MSR index list that KVM reports.
inline constexpr std::size_t kMaxMsrIndices = 1024;

template <std::size_t N>
struct CpuidBuffer {
    CpuidHeader header;
    kvm_cpuid_entry2 entries[N];
};
template <std::size_t N>
struct MsrsBuffer {
    MsrsHeader header;
    kvm_msr_entry entries[N];
};
template <std::size_t N>
struct MsrListBuffer {
    MsrListHeader header;
    std::uint32_t indices[N];
};
template <std::size_t N>
struct IrqRoutingBuffer {
    IrqRoutingHeader header;
    kvm_irq_routing_entry entries[N];
};
static_assert(offsetof(CpuidBuffer<1>, entries) == 8 && offsetof(MsrsBuffer<1>, entries) == 8 &&
              offsetof(MsrListBuffer<1>, indices) == 4 && offsetof(IrqRoutingBuffer<1>, entries) == 8);

// System, VM and vCPU ioctls.
inline constexpr unsigned long kGetApiVersion = _IO(KVMIO, 0x00);
inline constexpr unsigned long kCreateVm = _IO(KVMIO, 0x01);
inline constexpr unsigned long kGetMsrIndexList = _IOWR(KVMIO, 0x02, MsrListHeader);
inline constexpr unsigned long kCheckExtension = _IO(KVMIO, 0x03);
inline constexpr unsigned long kGetVcpuMmapSize = _IO(KVMIO, 0x04);
inline constexpr unsigned long kGetSupportedCpuid = _IOWR(KVMIO, 0x05, CpuidHeader);
inline constexpr unsigned long kCreateVcpu = _IO(KVMIO, 0x41);
inline constexpr unsigned long kSetUserMemoryRegion = _IOW(KVMIO, 0x46, kvm_userspace_memory_region);
inline constexpr unsigned long kSetTssAddr = _IO(KVMIO, 0x47);
inline constexpr unsigned long kCreateIrqchip = _IO(KVMIO, 0x60);
inline constexpr unsigned long kSetGsiRouting = _IOW(KVMIO, 0x6a, IrqRoutingHeader);
inline constexpr unsigned long kIrqfd = _IOW(KVMIO, 0x76, kvm_irqfd);
inline constexpr unsigned long kEnableCap = _IOW(KVMIO, 0xa3, kvm_enable_cap);
inline constexpr unsigned long kCreatePit2 = _IOW(KVMIO, 0x77, kvm_pit_config);
inline constexpr unsigned long kIoeventfd = _IOW(KVMIO, 0x79, kvm_ioeventfd);
inline constexpr unsigned long kRun = _IO(KVMIO, 0x80);
inline constexpr unsigned long kGetRegs = _IOR(KVMIO, 0x81, kvm_regs);
inline constexpr unsigned long kSetRegs = _IOW(KVMIO, 0x82, kvm_regs);
inline constexpr unsigned long kGetSregs = _IOR(KVMIO, 0x83, kvm_sregs);
inline constexpr unsigned long kSetSregs = _IOW(KVMIO, 0x84, kvm_sregs);
inline constexpr unsigned long kGetMsrs = _IOWR(KVMIO, 0x88, MsrsHeader);
inline constexpr unsigned long kSetMsrs = _IOW(KVMIO, 0x89, MsrsHeader);
inline constexpr unsigned long kGetFpu = _IOR(KVMIO, 0x8c, kvm_fpu);
inline constexpr unsigned long kSetFpu = _IOW(KVMIO, 0x8d, kvm_fpu);
inline constexpr unsigned long kGetLapic = _IOR(KVMIO, 0x8e, kvm_lapic_state);
inline constexpr unsigned long kSetLapic = _IOW(KVMIO, 0x8f, kvm_lapic_state);
inline constexpr unsigned long kSetCpuid2 = _IOW(KVMIO, 0x90, CpuidHeader);
inline constexpr unsigned long kGetCpuid2 = _IOWR(KVMIO, 0x91, CpuidHeader);

// The values a C compiler computes from <linux/kvm.h> on x86-64.
static_assert(kGetApiVersion == 0xae00 && kCreateVm == 0xae01 && kCheckExtension == 0xae03 &&
              kGetVcpuMmapSize == 0xae04);
static_assert(kGetMsrIndexList == 0xc004ae02);
static_assert(kGetSupportedCpuid == 0xc008ae05);
static_assert(kCreateVcpu == 0xae41 && kSetTssAddr == 0xae47 && kCreateIrqchip == 0xae60 && kRun == 0xae80);
static_assert(kSetUserMemoryRegion == 0x4020ae46);
static_assert(kSetGsiRouting == 0x4008ae6a);
static_assert(kEnableCap == 0x4068aea3 && kEnableCap == KVM_ENABLE_CAP);
static_assert(kIrqfd == 0x4020ae76 && kCreatePit2 == 0x4040ae77 && kIoeventfd == 0x4040ae79);
static_assert(kGetRegs == 0x8090ae81 && kSetRegs == 0x4090ae82);
static_assert(kGetSregs == 0x8138ae83 && kSetSregs == 0x4138ae84);
static_assert(kGetMsrs == 0xc008ae88 && kSetMsrs == 0x4008ae89);
static_assert(kGetFpu == 0x81a0ae8c && kSetFpu == 0x41a0ae8d);
static_assert(kGetLapic == 0x8400ae8e && kSetLapic == 0x4400ae8f);
static_assert(kSetCpuid2 == 0x4008ae90 && kGetCpuid2 == 0xc008ae91);
// The numbers <linux/kvm.h> gives C++ for the fixed-size structures are right.
static_assert(kSetRegs == KVM_SET_REGS && kSetSregs == KVM_SET_SREGS && kSetFpu == KVM_SET_FPU &&
              kSetLapic == KVM_SET_LAPIC && kSetUserMemoryRegion == KVM_SET_USER_MEMORY_REGION &&
              kIrqfd == KVM_IRQFD && kIoeventfd == KVM_IOEVENTFD && kCreatePit2 == KVM_CREATE_PIT2);

inline constexpr int kApiVersion = 12;

// Capabilities asked of KVM.
inline constexpr unsigned kCapIrqchip = KVM_CAP_IRQCHIP;          // 0
inline constexpr unsigned kCapUserMemory = KVM_CAP_USER_MEMORY;   // 3
inline constexpr unsigned kCapSetTssAddr = KVM_CAP_SET_TSS_ADDR;  // 4
inline constexpr unsigned kCapNrMemslots = KVM_CAP_NR_MEMSLOTS;   // 10
inline constexpr unsigned kCapIrqfd = KVM_CAP_IRQFD;              // 32
inline constexpr unsigned kCapIoeventfd = KVM_CAP_IOEVENTFD;      // 36
static_assert(kCapIrqchip == 0 && kCapUserMemory == 3 && kCapSetTssAddr == 4 && kCapNrMemslots == 10 &&
              kCapIrqfd == 32 && kCapIoeventfd == 36);

// Result of a wrapper: the value, or the errno of the failed call.
template <typename T>
using Result = std::expected<T, int>;

// System ioctls (on the /dev/kvm descriptor).
Result<int> get_api_version(int kvm_fd);
Result<int> check_extension(int fd, unsigned capability);
Result<int> create_vm(int kvm_fd);
Result<std::size_t> get_vcpu_mmap_size(int kvm_fd);
// At most kMaxCpuidEntries entries.
Result<std::vector<kvm_cpuid_entry2>> get_supported_cpuid(int kvm_fd);
Result<std::vector<std::uint32_t>> get_msr_index_list(int kvm_fd);

// VM ioctls.
Result<void> set_user_memory_region(int vm_fd, const kvm_userspace_memory_region& region);
Result<void> set_tss_address(int vm_fd, std::uint64_t address);
Result<int> create_vcpu(int vm_fd, unsigned index);
Result<void> create_irqchip(int vm_fd);
Result<void> create_pit2(int vm_fd, std::uint32_t flags);
// Enables a VM capability with its first argument.
Result<void> enable_cap(int vm_fd, std::uint32_t capability, std::uint64_t arg0);
// Replaces the VM's whole GSI routing table (at most 1024 entries).
Result<void> set_gsi_routing(int vm_fd, std::span<const kvm_irq_routing_entry> entries);
// Binds `event_fd` to the interrupt line `gsi`.
Result<void> register_irqfd(int vm_fd, int event_fd, std::uint32_t gsi);
// A guest write of `length` bytes at `address` signals `event_fd` inside KVM; with a data match,
// only when the written value equals `data`.
Result<void> register_ioeventfd(int vm_fd, int event_fd, std::uint64_t address, std::uint32_t length,
                                std::optional<std::uint64_t> data);

// vCPU ioctls. `run` returns the errno of an interrupted or failed entry (EINTR, EAGAIN, ...).
Result<void> run(int vcpu_fd);
Result<void> set_cpuid2(int vcpu_fd, std::span<const kvm_cpuid_entry2> entries);
// The number of MSRs that KVM set.
Result<std::size_t> set_msrs(int vcpu_fd, std::span<const kvm_msr_entry> entries);
Result<kvm_regs> get_regs(int vcpu_fd);
Result<void> set_regs(int vcpu_fd, const kvm_regs& regs);
Result<kvm_sregs> get_sregs(int vcpu_fd);
Result<void> set_sregs(int vcpu_fd, const kvm_sregs& sregs);
Result<void> set_fpu(int vcpu_fd, const kvm_fpu& fpu);
Result<kvm_lapic_state> get_lapic(int vcpu_fd);
Result<void> set_lapic(int vcpu_fd, const kvm_lapic_state& lapic);

}  // namespace vmm::kvm

#pragma once

// The guest's CPUID table: KVM's supported list rewritten for one vCPU (its APIC id, the VM's CPU
// count and cache sharing, the hypervisor bit, hidden host features, a brand string of our own).
// The host's own CPUID is read through an injectable reader so the rewrite runs anywhere.

#include <linux/kvm.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vmm::cpuid {

struct CpuidRegisters {
    std::uint32_t eax = 0;
    std::uint32_t ebx = 0;
    std::uint32_t ecx = 0;
    std::uint32_t edx = 0;
    bool operator==(const CpuidRegisters&) const = default;
};

// The CPUID instruction of the host (or a recording of one).
class HostCpuid {
public:
    virtual ~HostCpuid() = default;
    virtual CpuidRegisters query(std::uint32_t function, std::uint32_t index) const = 0;
};
// This machine's CPUID instruction.
const HostCpuid& native_host_cpuid();

struct CpuidError {
    enum class Kind : std::uint8_t { InvalidParameters, NotSupported };
    Kind kind;
    std::string message{};

    std::string text() const;
};

// The host's (function, index) after checking that its range goes that far ("Function not
// supported: 0x{}") and that the answer is not four zero registers ("Invalid count: {}").
std::expected<CpuidRegisters, CpuidError> read_host(const HostCpuid& host, std::uint32_t function,
                                                    std::uint32_t index);

inline constexpr std::size_t kBrandStringBytes = 48;
inline constexpr std::string_view kIntelVendor = "GenuineIntel";
inline constexpr std::string_view kAmdVendor = "AuthenticAMD";
inline constexpr std::string_view kIntelBrand = "Intel(R) Xeon(R) Processor";
inline constexpr std::string_view kAmdBrand = "AMD EPYC";

// The facts of one vCPU that the rewrite needs.
struct VmSpec {
    std::array<char, 12> vendor{};
    std::array<std::uint8_t, kBrandStringBytes> brand{};
    std::size_t brand_length = 0;
    std::uint8_t cpu_index = 0;
    std::uint8_t cpu_count = 0;
    // Bits that enumerate the threads of one core: 1 with SMT, else 0.
    std::uint8_t cpu_bits = 0;
    bool nested_enabled = false;

    static std::expected<VmSpec, CpuidError> create(const HostCpuid& host, std::uint8_t cpu_index,
                                                    std::uint8_t cpu_count, bool ht_enabled,
                                                    bool nested_enabled);
    std::string_view vendor_id() const { return {vendor.data(), vendor.size()}; }
    std::string_view brand_string() const {
        return {reinterpret_cast<const char*>(brand.data()), brand_length};
    }
    // Register `i` (0 to 11) of the brand string, little-endian.
    std::uint32_t brand_register(std::size_t i) const;
};

// The guest brand on an Intel host whose brand string is these 48 bytes: the Xeon text, then
// " @ " and the frequency found in it when there is one and it fits.
std::string intel_brand_string(const std::array<std::uint8_t, kBrandStringBytes>& host_brand,
                               bool host_has_brand);

struct TransformError {
    enum class Kind : std::uint8_t {
        // A host CPUID read failed (carries it).
        InternalError,
        // The list would exceed 256 entries.
        FamError,
        // More vCPUs than the guest's CPUID can describe: above 128, or above 64 on Intel
        // (leaf 4 counts cores sharing a package in 6 bits).
        VcpuCountOverflow,
    };
    Kind kind;
    CpuidError cpuid{};

    std::string text() const;
};

using CpuidList = std::vector<kvm_cpuid_entry2>;

// Rewrites `entries` for the vCPU of `spec`: the Intel or AMD transformer by the host vendor,
// unchanged on any other vendor.
std::expected<void, TransformError> filter_cpuid(CpuidList& entries, const VmSpec& spec,
                                                 const HostCpuid& host);

}  // namespace vmm::cpuid

/*
 * Rewrites a list of CPUID entries in place for one vCPU. VmSpec::create runs first: it reads the
 * host's vendor and brand and gathers the facts of that vCPU. filter_cpuid then picks the Intel or
 * AMD path by the vendor, and apply passes the entries one by one to an update function that
 * switches on the leaf number and leaves unlisted leaves alone. The AMD path first swaps in the
 * host's cache topology leaves, because the update then edits them. Host values come through
 * HostCpuid, so a recorded host works as well as the real one.
 */
#include "vmm/cpuid/cpuid.hpp"

#include <cpuid.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vmm::cpuid {
namespace {

constexpr std::uint32_t kExtendedBase = 0x80000000;
constexpr std::uint32_t kBrandFirst = 0x80000002;
constexpr std::uint32_t kBrandLast = 0x80000004;
constexpr std::uint32_t kAmdCacheTopology = 0x8000001d;
constexpr std::uint32_t kAmdLargestExtended = 0x8000001f;
constexpr std::size_t kMaxEntries = 256;
// The Intel brand's room for " @ " and a frequency: 47 characters in all.
constexpr std::size_t kMaxFrequencyLength = 47 - kIntelBrand.size() - 3;

class NativeHostCpuid final : public HostCpuid {
public:
    // __cpuid_count executes the instruction without checking that the leaf exists; read_host adds
    // that check.
    CpuidRegisters query(std::uint32_t function, std::uint32_t index) const override {
        CpuidRegisters r;
        __cpuid_count(function, index, r.eax, r.ebx, r.ecx, r.edx);
        return r;
    }
};

constexpr std::uint32_t bit(unsigned n) { return 1U << n; }

void set_bit(std::uint32_t& reg, unsigned n, bool value) { reg = value ? (reg | bit(n)) : (reg & ~bit(n)); }

// reg[high:low] = value.
void set_field(std::uint32_t& reg, unsigned high, unsigned low, std::uint32_t value) {
    // A full 32-bit field gets its own mask because shifting 1U by 32 is undefined. Bits of the
    // value that do not fit the field are dropped, and the register's other bits are kept.
    const std::uint32_t width_mask = high - low == 31 ? 0xffffffffU : ((1U << (high - low + 1)) - 1);
    reg = (reg & ~(width_mask << low)) | ((value & width_mask) << low);
}

// The range must be narrower than 32 bits, as there is no special case for the full width here.
std::uint32_t field(std::uint32_t reg, unsigned high, unsigned low) {
    return (reg >> low) & ((1U << (high - low + 1)) - 1);
}

// Logical processors per package as leaf 1 reports them.
std::expected<std::uint32_t, TransformError> max_logical_processors(std::uint8_t cpu_count) {
    // Rounds up to a power of two: 5 vCPUs report 8, and 0 reports 1. Counts from 129 up have no
    // limit in the list and fail, which keeps the result within the 8-bit field of leaf 1.
    for (std::uint32_t limit : {1U, 2U, 4U, 8U, 16U, 32U, 64U, 128U}) {
        if (cpu_count <= limit) return limit;
    }
    return std::unexpected(TransformError{.kind = TransformError::Kind::VcpuCountOverflow});
}

std::expected<void, TransformError> update_leaf1(kvm_cpuid_entry2& entry, const VmSpec& spec) {
    auto logical = max_logical_processors(spec.cpu_count);
    if (!logical) return std::unexpected(logical.error());
    // The top byte of EBX is the initial APIC id, so each vCPU needs its own list built from its
    // own index.
    set_field(entry.ebx, 31, 24, spec.cpu_index);
    set_field(entry.ebx, 23, 16, *logical);
    set_field(entry.ebx, 15, 8, 8);              // CLFLUSH line of 64 bytes
    set_bit(entry.edx, 28, spec.cpu_count > 1);  // HTT
    set_bit(entry.ecx, 31, true);                // hypervisor
    return {};
}

// Threads sharing a cache, for Intel leaf 4 and AMD leaf 0x8000001d.
void update_cache_sharing(kvm_cpuid_entry2& entry, const VmSpec& spec) {
    // Bits 7 to 5 of EAX hold the cache level. Entries of other levels, such as the empty one that
    // ends the enumeration, stay as they are.
    const std::uint32_t level = field(entry.eax, 7, 5);
    if (level == 1 || level == 2) {
        // The field holds the number of sharing threads minus one. Level 1 and 2 caches belong to
        // one core, so cpu_bits is already the right value: 1 with SMT means two threads, 0 means
        // one.
        set_field(entry.eax, 25, 14, spec.cpu_count < 2 ? 0 : spec.cpu_bits);
    } else if (level == 3) {
        // The level 3 cache is shared by the whole VM: 4 vCPUs store 3.
        set_field(entry.eax, 25, 14, static_cast<std::uint32_t>(spec.cpu_count) - 1);
    }
}

void update_brand(kvm_cpuid_entry2& entry, const VmSpec& spec) {
    // Each of the three brand leaves carries 16 bytes, or four registers. Leaf 0x80000003 gives k
    // = 1 and so registers 4 to 7, bytes 16 to 31 of the string.
    const std::size_t k = entry.function - kBrandFirst;
    entry.eax = spec.brand_register(4 * k);
    entry.ebx = spec.brand_register(4 * k + 1);
    entry.ecx = spec.brand_register(4 * k + 2);
    entry.edx = spec.brand_register(4 * k + 3);
}

std::expected<void, TransformError> intel_update(kvm_cpuid_entry2& entry, const VmSpec& spec) {
    switch (entry.function) {
        case 0x1: {
            auto result = update_leaf1(entry, spec);
            if (!result) return result;
            set_bit(entry.ecx, 24, true);                            // TSC deadline
            if (!spec.nested_enabled) set_bit(entry.ecx, 5, false);  // VMX
            return {};
        }
        case 0x4:
            update_cache_sharing(entry, spec);
            // Cores per package minus one, in 6 bits: 64 vCPUs store 63, the largest value that
            // fits. filter_cpuid refuses more before it gets here.
            set_field(entry.eax, 31, 26, static_cast<std::uint32_t>(spec.cpu_count) - 1);
            return {};
        case 0x6:
            set_bit(entry.eax, 1, false);  // turbo boost
            set_bit(entry.ecx, 3, false);  // performance-energy bias
            return {};
        case 0xa:
            // Zeros in the performance monitoring leaf report version 0, so the guest finds no
            // architectural counters.
            entry.eax = entry.ebx = entry.ecx = entry.edx = 0;
            return {};
        case 0xb:
            // Each subleaf describes one topology level. EAX is the shift that turns the x2APIC id
            // into the next level's id, EBX the logical processors at this level, and ECX the
            // subleaf index in its low byte with the level type above it: 1 for threads, 2 for
            // cores, 0 for none. EAX and EBX are cleared so that branches which skip them leave no
            // old value behind.
            entry.eax = 0;
            entry.ebx = 0;
            entry.edx = spec.cpu_index;
            if (entry.index == 0) {
                if (spec.cpu_count == 1) {
                    // A single vCPU has no thread level: subleaf 0 is already the core level with
                    // one processor, and subleaf 1 ends the enumeration with type 0.
                    entry.ebx = 1;
                    entry.ecx = 0x200;
                } else {
                    // With SMT, cpu_bits is 1, giving a shift of 1 and two threads per core.
                    // Without it the shift is 0 and the core has one thread.
                    entry.eax = spec.cpu_bits;
                    entry.ebx = spec.cpu_bits + 1U;
                    entry.ecx = 0x100;
                }
            } else if (entry.index == 1) {
                // A shift of 6 leaves room for 64 ids in the package, matching the Intel limit in
                // filter_cpuid.
                entry.eax = 6;
                if (spec.cpu_count == 1) {
                    entry.ecx = 1;
                } else {
                    entry.ebx = spec.cpu_count;
                    entry.ecx = 0x201;
                }
            } else {
                // Level type 0 tells the guest that there are no more levels.
                entry.ecx = entry.index;
            }
            return {};
        case kBrandFirst:
        case kBrandFirst + 1:
        case kBrandLast:
            update_brand(entry, spec);
            return {};
        default:
            return {};
    }
}

std::expected<void, TransformError> amd_update(kvm_cpuid_entry2& entry, const VmSpec& spec) {
    switch (entry.function) {
        case 0x1:
            return update_leaf1(entry, spec);
        case 0x7:
            if (entry.index == 0) set_bit(entry.edx, 29, false);  // IA32_ARCH_CAPABILITIES
            return {};
        case kExtendedBase:
            // The guest must see a maximum that covers the topology leaves 0x8000001d and
            // 0x8000001e, or it would not query them.
            entry.eax = kAmdLargestExtended;
            return {};
        case 0x80000001:
            set_bit(entry.ecx, 22, true);                            // topology extensions
            if (!spec.nested_enabled) set_bit(entry.ecx, 2, false);  // SVM
            return {};
        case kBrandFirst:
        case kBrandFirst + 1:
        case kBrandLast:
            update_brand(entry, spec);
            return {};
        case 0x80000008:
            // Stores the thread count of the package minus one, so 8 vCPUs store 7.
            set_field(entry.ecx, 7, 0, static_cast<std::uint32_t>(spec.cpu_count) - 1);
            set_field(entry.ecx, 15, 12, 6);
            return {};
        case kAmdCacheTopology:
            // amd_prepare inserts these entries with flags 0. Without this flag KVM ignores the
            // index when it looks up a leaf and would answer every subleaf with the first one.
            entry.flags |= KVM_CPUID_FLAG_SIGNIFCANT_INDEX;
            update_cache_sharing(entry, spec);
            return {};
        case 0x8000001e:
            entry.eax = spec.cpu_index;
            // The low byte is the core id and the next byte the threads per core minus one. With
            // SMT, vCPU 5 gets 5 >> 1 = 2 and so 0x0102 in the low half; the upper half is kept.
            entry.ebx = (entry.ebx & 0xffff0000U) | (static_cast<std::uint32_t>(spec.cpu_bits) << 8) |
                        (static_cast<std::uint32_t>(spec.cpu_index) >> spec.cpu_bits);
            // Node id 0, with the node count minus one also 0: the guest sees a single node.
            set_field(entry.ecx, 10, 0, 0);
            return {};
        default:
            return {};
    }
}

// Every entry of 0x8000001d becomes the host's own subleaves, index 0 upwards.
std::expected<void, TransformError> amd_prepare(CpuidList& entries, const HostCpuid& host) {
    auto first = std::find_if(entries.begin(), entries.end(),
                              [](const kvm_cpuid_entry2& e) { return e.function == kAmdCacheTopology; });
    // The position is taken before the erase. Nothing ahead of the first match is removed, so it
    // still marks the same place afterwards; without a match it is the end of the list.
    const auto position = static_cast<std::size_t>(first - entries.begin());
    std::erase_if(entries, [](const kvm_cpuid_entry2& e) { return e.function == kAmdCacheTopology; });
    CpuidList host_leaves;
    for (std::uint32_t index = 0;; ++index) {
        auto regs = read_host(host, kAmdCacheTopology, index);
        // read_host reports an error for a subleaf of four zero registers, which marks the end
        // here. A host that lacks the leaf fails at index 0, and the list then ends up without it.
        if (!regs) break;
        // Checked before each addition, so exactly 256 entries are allowed. It also bounds the
        // loop if a reader never returns zeros. On this error the old entries are already gone
        // from the list.
        if (entries.size() + host_leaves.size() >= kMaxEntries) {
            return std::unexpected(TransformError{.kind = TransformError::Kind::FamError});
        }
        kvm_cpuid_entry2 entry{};
        entry.function = kAmdCacheTopology;
        entry.index = index;
        entry.flags = 0;
        entry.eax = regs->eax;
        entry.ebx = regs->ebx;
        entry.ecx = regs->ecx;
        entry.edx = regs->edx;
        host_leaves.push_back(entry);
    }
    entries.insert(entries.begin() + static_cast<long>(std::min(position, entries.size())),
                   host_leaves.begin(), host_leaves.end());
    return {};
}

template <typename Update>
std::expected<void, TransformError> apply(CpuidList& entries, const VmSpec& spec, Update update) {
    for (auto& entry : entries) {
        // Stops at the first failure, with the entries before it already rewritten.
        if (auto result = update(entry, spec); !result) return result;
    }
    return {};
}

}  // namespace

const HostCpuid& native_host_cpuid() {
    // Created on the first call and shared from then on; it holds no data, so callers can keep the
    // reference.
    static const NativeHostCpuid host;
    return host;
}

std::string CpuidError::text() const {
    return (kind == Kind::InvalidParameters ? "InvalidParameters(" : "NotSupported(") + message + ")";
}

std::string TransformError::text() const {
    switch (kind) {
        case Kind::InternalError:
            // Nests the host error's own text, as in "InternalError(InvalidParameters(Invalid
            // count: 2))".
            return "InternalError(" + cpuid.text() + ")";
        case Kind::FamError:
            return "FamError";
        case Kind::VcpuCountOverflow:
            return "VcpuCountOverflow";
    }
    return "TransformError";
}

std::expected<CpuidRegisters, CpuidError> read_host(const HostCpuid& host, std::uint32_t function,
                                                    std::uint32_t index) {
    // Keeps only the top bit, which selects the basic or the extended range. For 0x8000001d the
    // maximum is read from leaf 0x80000000, for 0x4 from leaf 0.
    const std::uint32_t range = function & kExtendedBase;
    const std::uint32_t max = host.query(range, 0).eax;
    // The maximum has to be checked first, because a processor may answer a leaf beyond it with
    // another leaf's data rather than zeros.
    if (max < function) {
        return std::unexpected(CpuidError{CpuidError::Kind::InvalidParameters,
                                          fmt::format("Function not supported: 0x{:x}", function)});
    }
    const CpuidRegisters regs = host.query(function, index);
    if (regs == CpuidRegisters{}) {
        return std::unexpected(
            CpuidError{CpuidError::Kind::InvalidParameters, fmt::format("Invalid count: {}", index)});
    }
    return regs;
}

// Scans the host brand once with a small state machine. In "CPU E5-2680 v4 @ 2.40GHz" the digits
// of the model number start a match that the next character ends, and "2.40GHz" is the first to
// run through to the "z". The result is then the fixed text followed by " @ 2.40GHz".
std::string intel_brand_string(const std::array<std::uint8_t, kBrandStringBytes>& host_brand,
                               bool host_has_brand) {
    std::string brand(kIntelBrand);
    if (!host_has_brand) return brand;
    // The first "<digits>.<digits>[MGT]Hz" in the host brand.
    enum State { Searching, Integer, AfterPoint, Fraction, AfterPrefix, AfterH } state = Searching;
    std::size_t start = 0;
    std::size_t remembered = 0;
    auto is_digit = [](std::uint8_t c) { return c >= '0' && c <= '9'; };
    for (std::size_t i = 0; i < host_brand.size(); ++i) {
        const std::uint8_t c = host_brand[i];
        // Used where the failing byte may itself be a digit and so begin a new number. The other
        // states fail only on non-digits and can go straight back to Searching.
        const auto restart = [&] {
            if (is_digit(c)) {
                state = Integer;
                start = i;
            } else {
                state = Searching;
            }
        };
        switch (state) {
            case Searching:
                restart();
                break;
            case Integer:
                if (is_digit(c)) {
                } else if (c == '.') {
                    state = AfterPoint;
                } else {
                    state = Searching;
                }
                break;
            case AfterPoint:
                if (is_digit(c)) {
                    state = Fraction;
                    // Remembers the first fraction digit in case a second point shows that this
                    // was really the integer part.
                    remembered = i;
                } else {
                    state = Searching;
                }
                break;
            case Fraction:
                if (is_digit(c)) {
                } else if (c == '.') {
                    state = AfterPoint;
                    // In "1.2.40GHz" the second point moves the start to the "2", so the match
                    // becomes "2.40GHz".
                    start = remembered;
                } else if (c == 'M' || c == 'G' || c == 'T') {
                    state = AfterPrefix;
                } else {
                    state = Searching;
                }
                break;
            case AfterPrefix:
                if (c == 'H') {
                    state = AfterH;
                } else {
                    restart();
                }
                break;
            case AfterH:
                if (c == 'z') {
                    const std::size_t length = i + 1 - start;
                    // The fixed text takes 26 characters and the separator 3, which leaves 18 of
                    // the 47. A longer frequency is left out, and the search ends either way.
                    if (length <= kMaxFrequencyLength) {
                        brand += " @ ";
                        brand.append(reinterpret_cast<const char*>(host_brand.data()) + start, length);
                    }
                    return brand;
                }
                restart();
                break;
        }
    }
    return brand;
}

std::uint32_t VmSpec::brand_register(std::size_t i) const {
    std::uint32_t value;
    // Copies the bytes because the array has no alignment for 32-bit reads. The index must be at
    // most 11, where the copy ends at byte 48.
    std::memcpy(&value, brand.data() + 4 * i, 4);
    return value;
}

std::expected<VmSpec, CpuidError> VmSpec::create(const HostCpuid& host, std::uint8_t cpu_index,
                                                 std::uint8_t cpu_count, bool ht_enabled,
                                                 bool nested_enabled) {
    auto leaf0 = read_host(host, 0, 0);
    if (!leaf0) return std::unexpected(leaf0.error());
    VmSpec spec;
    // The vendor text comes in the order EBX, EDX, ECX: "Genu", "ineI", "ntel".
    std::memcpy(spec.vendor.data(), &leaf0->ebx, 4);
    std::memcpy(spec.vendor.data() + 4, &leaf0->edx, 4);
    std::memcpy(spec.vendor.data() + 8, &leaf0->ecx, 4);
    spec.cpu_index = cpu_index;
    spec.cpu_count = cpu_count;
    spec.cpu_bits = ht_enabled ? 1 : 0;
    spec.nested_enabled = nested_enabled;

    std::string brand;
    if (spec.vendor_id() == kIntelVendor) {
        std::array<std::uint8_t, kBrandStringBytes> host_brand{};
        // The brand leaves are queried directly after this one range check, because read_host
        // would refuse a leaf of zeros, which a short brand may have.
        const bool has_brand = host.query(kExtendedBase, 0).eax >= kBrandLast;
        if (has_brand) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                const CpuidRegisters regs = host.query(kBrandFirst + k, 0);
                const std::uint32_t words[4] = {regs.eax, regs.ebx, regs.ecx, regs.edx};
                std::memcpy(host_brand.data() + 16 * k, words, 16);
            }
        }
        brand = intel_brand_string(host_brand, has_brand);
    } else if (spec.vendor_id() == kAmdVendor) {
        brand = kAmdBrand;
    }
    // Both brands are at most 47 characters, so at least one zero byte remains at the end. For any
    // other vendor the brand stays empty, and filter_cpuid does not use it.
    std::memcpy(spec.brand.data(), brand.data(), brand.size());
    spec.brand_length = brand.size();
    return spec;
}

std::expected<void, TransformError> filter_cpuid(CpuidList& entries, const VmSpec& spec,
                                                 const HostCpuid& host) {
    if (spec.vendor_id() == kIntelVendor) {
        // Refused before any entry is touched, since leaf 4 would otherwise cut the core count to
        // 6 bits.
        if (spec.cpu_count > 64)
            return std::unexpected(TransformError{.kind = TransformError::Kind::VcpuCountOverflow});
        return apply(entries, spec, intel_update);
    }
    if (spec.vendor_id() == kAmdVendor) {
        // Must come before the update, which sets the sharing counts and index flags on the leaves
        // inserted here.
        if (auto prepared = amd_prepare(entries, host); !prepared) return prepared;
        return apply(entries, spec, amd_update);
    }
    return {};
}

}  // namespace vmm::cpuid

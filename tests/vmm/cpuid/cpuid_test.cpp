// The guest CPUID rewrite over recorded host CPUID answers.

#include "vmm/cpuid/cpuid.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace vmm::cpuid {
namespace {

// A host CPUID from a table; unknown leaves answer zeros, as CPUID does beyond a range's end
// (it repeats the last leaf on real hosts, which read_host guards against anyway).
class RecordedHost final : public HostCpuid {
public:
    // Keyed by function and index. Only an exact pair matches, so a leaf stored at index 0 does
    // not answer for other indexes.
    std::map<std::pair<std::uint32_t, std::uint32_t>, CpuidRegisters> leaves;

    CpuidRegisters query(std::uint32_t function, std::uint32_t index) const override {
        auto it = leaves.find({function, index});
        return it == leaves.end() ? CpuidRegisters{} : it->second;
    }

    // CPUID spells the vendor in EBX, EDX, ECX order, not in register order. The id must have at
    // least 12 characters. EAX makes 0xd the highest basic leaf, the limit that read_host checks
    // against.
    void vendor(std::string_view id) {
        CpuidRegisters r{.eax = 0xd};
        std::memcpy(&r.ebx, id.data(), 4);
        std::memcpy(&r.edx, id.data() + 4, 4);
        std::memcpy(&r.ecx, id.data() + 8, 4);
        leaves[{0, 0}] = r;
    }
    // The host brand string (up to 48 bytes) and an extended range that covers it.
    void brand(std::string_view text) {
        leaves[{0x80000000, 0}] = {.eax = 0x80000008};
        // Zero filled, so a text shorter than 48 bytes ends in NULs.
        std::array<std::uint8_t, 48> bytes{};
        std::memcpy(bytes.data(), text.data(), std::min<std::size_t>(text.size(), 48));
        for (std::uint32_t k = 0; k < 3; ++k) {
            CpuidRegisters r;
            // Fills the four registers as one 16-byte block, which needs CpuidRegisters to hold
            // EAX, EBX, ECX and EDX in that order with nothing between. Leaf 0x80000002 + k takes
            // text bytes 16k to 16k + 15.
            std::memcpy(&r, bytes.data() + 16 * k, 16);
            leaves[{0x80000002 + k, 0}] = r;
        }
    }
};

RecordedHost intel_host(std::string_view brand = "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz") {
    RecordedHost host;
    host.vendor(kIntelVendor);
    host.brand(brand);
    return host;
}

RecordedHost amd_host() {
    RecordedHost host;
    host.vendor(kAmdVendor);
    // The extended range must reach 0x8000001d, or the cache subleaves below would count as
    // unsupported.
    host.leaves[{0x80000000, 0}] = {.eax = 0x80000021};
    // Three cache subleaves, then zeros.
    host.leaves[{0x8000001d, 0}] = {.eax = 0x121, .ebx = 0x1c0003f, .ecx = 0x3f};
    // Bits 5 to 7 of EAX hold the cache level: 0x121, 0x143 and 0x163 give levels 1, 2 and 3.
    host.leaves[{0x8000001d, 1}] = {.eax = 0x143, .ebx = 0x1c0003f, .ecx = 0x3ff};
    host.leaves[{0x8000001d, 2}] = {.eax = 0x163, .ebx = 0x3c0003f, .ecx = 0x3fff};
    return host;
}

// Flags stay 0, so a set index flag in a filtered list shows that the filter built the entry.
kvm_cpuid_entry2 entry(std::uint32_t function, std::uint32_t index, std::uint32_t eax = 0,
                       std::uint32_t ebx = 0, std::uint32_t ecx = 0, std::uint32_t edx = 0) {
    kvm_cpuid_entry2 e{};
    e.function = function;
    e.index = index;
    e.eax = eax;
    e.ebx = ebx;
    e.ecx = ecx;
    e.edx = edx;
    return e;
}

// A list like KVM's, with the leaves the transformers touch and some they leave alone.
CpuidList supported_list() {
    // Tests reach into this list by position: 1 is leaf 0x1, 2 to 5 are the subleaves of 0x4, and
    // 7 is leaf 0x7/0. Add new entries after those. Leaf 0x0 names Intel even when the AMD tests
    // use the list, so the vendor's rules must be chosen from the host and not from here.
    return {
        entry(0x0, 0, 0xd, 0x756e6547, 0x6c65746e, 0x49656e69),
        entry(0x1, 0, 0x906ea, 0xff0a0800, 0xfffa3223, 0x1f8bfbff),
        entry(0x4, 0, 0x1c004121),
        entry(0x4, 1, 0x1c004122),
        entry(0x4, 2, 0x1c004143),
        entry(0x4, 3, 0x1c03c163),
        entry(0x6, 0, 0x4 | 0x2, 0, 0x8 | 0x1),
        entry(0x7, 0, 0, 0x29c67af, 0, 0xbc000400 | (1U << 29)),
        entry(0x7, 1, 0, 0, 0, 1U << 29),
        entry(0xa, 0, 0x7300805, 0, 0, 0x603),
        entry(0xb, 0, 1, 2, 0x100, 7),
        entry(0xb, 1, 4, 12, 0x201, 7),
        entry(0xb, 2, 0, 0, 2, 7),
        entry(0xd, 0, 0x7, 0x340, 0x340, 0),
        entry(0x80000000, 0, 0x80000008),
        entry(0x80000001, 0, 0, 0, 0x121 | 0x4, 0x2c100800),
        entry(0x80000002, 0, 1, 2, 3, 4),
        entry(0x80000003, 0, 5, 6, 7, 8),
        entry(0x80000004, 0, 9, 10, 11, 12),
        entry(0x80000008, 0, 0x3027, 0, 0xffff0f07, 0),
        entry(0x8000001d, 0, 0xdead),
        entry(0x8000001d, 1, 0xbeef),
        entry(0x8000001e, 0, 0x55, 0x12345678, 0xffffffff),
    };
}

// Returns a reference into the list, which must not grow or be replaced while it is in use. A
// missing leaf marks the test as failed and yields a static zero entry, so the caller can carry on
// without a dangling reference.
const kvm_cpuid_entry2& find(const CpuidList& list, std::uint32_t function, std::uint32_t index = 0) {
    for (const auto& e : list) {
        if (e.function == function && e.index == index) return e;
    }
    ADD_FAILURE() << std::hex << "no leaf 0x" << function << "/" << index;
    static const kvm_cpuid_entry2 none{};
    return none;
}

// A failed creation is recorded and a default VmSpec returned, so the test goes on and may report
// further mismatches that follow from the first.
VmSpec spec_for(const HostCpuid& host, std::uint8_t index, std::uint8_t count, bool nested = false) {
    auto spec = VmSpec::create(host, index, count, false, nested);
    EXPECT_TRUE(spec) << spec.error().text();
    return spec.value_or(VmSpec{});
}

// Returns all 48 bytes, padding included, so expected texts must be filled up with NULs: "AMD
// EPYC" has 8 characters and needs 40 more.
std::string brand_of(const CpuidList& list) {
    std::string text;
    for (std::uint32_t f = 0x80000002; f <= 0x80000004; ++f) {
        const auto& e = find(list, f);
        for (std::uint32_t reg : {e.eax, e.ebx, e.ecx, e.edx})
            text.append(reinterpret_cast<const char*>(&reg), 4);
    }
    return text;
}

TEST(HostCpuidTest, ChecksRangeAndEmptyAnswers) {
    RecordedHost host = intel_host();
    EXPECT_TRUE(read_host(host, 0, 0));
    // Each range has its own limit: 0xe is past the basic 0xd, and 0x80000009 is past the extended
    // 0x80000008.
    const auto beyond = read_host(host, 0xe, 0);
    ASSERT_FALSE(beyond);
    EXPECT_EQ(beyond.error().message, "Function not supported: 0xe");
    const auto extended = read_host(host, 0x80000009, 0);
    ASSERT_FALSE(extended);
    EXPECT_EQ(extended.error().message, "Function not supported: 0x80000009");
    // Leaf 0x7 is within the range, but the table has no such subleaf. The all-zero answer counts
    // as an error, and the message carries the index, not the function.
    const auto empty = read_host(host, 0x7, 3);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "Invalid count: 3");

    // An empty table answers leaf 0 with zeros, so creation already fails while reading the
    // vendor.
    const auto no_vendor = VmSpec::create(RecordedHost{}, 0, 1, false, false);
    ASSERT_FALSE(no_vendor);
    EXPECT_EQ(no_vendor.error().text(), "InvalidParameters(Invalid count: 0)");
}

TEST(BrandStringTest, FrequencyFoundByTheAutomaton) {
    struct Case {
        const char* host_brand;
        const char* guest_brand;
    };
    // A frequency needs digits, a point, more digits and then the unit. "1.GHz 3GHz" offers none:
    // the first number lacks digits after its point and the second has no point. The room is 47
    // characters less the 26 of the base name and the 3 of " @ ", which leaves 18; a longer
    // frequency is dropped whole, not cut.
    const Case cases[] = {
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel(R) Xeon(R) Processor @ 3.20GHz"},
        {"Intel(R) Xeon(R) Gold 6226R CPU @ 2.90GHz", "Intel(R) Xeon(R) Processor @ 2.90GHz"},
        {"Genuine 800.0MHz part", "Intel(R) Xeon(R) Processor @ 800.0MHz"},
        {"x 1.25THz", "Intel(R) Xeon(R) Processor @ 1.25THz"},
        // A second point restarts the number after the first one.
        {"v1.2.3GHz", "Intel(R) Xeon(R) Processor @ 2.3GHz"},
        // "2.0GH" without z, then a real one.
        {"2.0GHx 4.5GHz", "Intel(R) Xeon(R) Processor @ 4.5GHz"},
        // A digit right after the prefix starts a new number.
        {"1.5G3.5GHz", "Intel(R) Xeon(R) Processor @ 3.5GHz"},
        {"Intel(R) Core(TM) i9 CPU", "Intel(R) Xeon(R) Processor"},
        {"1.GHz 3GHz", "Intel(R) Xeon(R) Processor"},
        // 18 characters fit the 47 of the brand; 19 do not.
        {"@ 1234567890123.0GHz", "Intel(R) Xeon(R) Processor @ 1234567890123.0GHz"},
        {"@ 12345678901234.0GHz", "Intel(R) Xeon(R) Processor"},
        {"", "Intel(R) Xeon(R) Processor"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 48> bytes{};
        std::memcpy(bytes.data(), c.host_brand, std::strlen(c.host_brand));
        EXPECT_EQ(intel_brand_string(bytes, true), c.guest_brand) << c.host_brand;
        EXPECT_LE(std::string(c.guest_brand).size(), 47u);
    }
    std::array<std::uint8_t, 48> frequency{};
    std::memcpy(frequency.data(), "3.20GHz", 7);
    // With false as second argument the bytes are not searched, even though they hold a valid
    // frequency.
    EXPECT_EQ(intel_brand_string(frequency, false), "Intel(R) Xeon(R) Processor");
}

TEST(BrandStringTest, ByVendorAndHostRange) {
    EXPECT_EQ(spec_for(intel_host(), 0, 1).brand_string(), "Intel(R) Xeon(R) Processor @ 3.20GHz");
    RecordedHost short_range = intel_host();
    // The table still holds all three brand leaves, but the range now ends before 0x80000004. The
    // host's brand then counts as unavailable, and the name goes without a frequency.
    short_range.leaves[{0x80000000, 0}] = {.eax = 0x80000003};
    EXPECT_EQ(spec_for(short_range, 0, 1).brand_string(), "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(spec_for(amd_host(), 0, 1).brand_string(), "AMD EPYC");
    RecordedHost other;
    other.vendor("HygonGenuine");
    EXPECT_EQ(spec_for(other, 0, 1).brand_string(), "");

    CpuidList list = supported_list();
    ASSERT_TRUE(filter_cpuid(list, spec_for(intel_host(), 0, 1), intel_host()));
    EXPECT_EQ(brand_of(list), std::string("Intel(R) Xeon(R) Processor @ 3.20GHz") + std::string(12, '\0'));
}

TEST(IntelCpuidTest, TopologyForOneAndThreeVcpus) {
    const RecordedHost host = intel_host();
    struct Case {
        std::uint8_t index;
        std::uint8_t count;
        std::uint32_t leaf1_ebx;
        bool htt;
        std::uint32_t leaf4_l1_sharing;
        std::uint32_t leaf4_l3_sharing;
        std::uint32_t leaf4_cores;
        kvm_cpuid_entry2 leafb0, leafb1, leafb2;
    };
    // Leaf 0x1 EBX holds the vCPU index in its top byte and the vCPU count, rounded up to a power
    // of two, in the next: index 2 of 3 gives 0x02040800. Leaf 0xb/1 keeps the exact 3. Leaf 0x4
    // stores counts less one, so 64 vCPUs give 63. With one vCPU, subleaf 0 of leaf 0xb already
    // carries the core level type, 2 in ECX bits 8 to 15, and subleaf 1 has type 0.
    const Case cases[] = {
        {0, 1, 0x00010800, false, 0, 0, 0, entry(0xb, 0, 0, 1, 0x200, 0), entry(0xb, 1, 6, 0, 1, 0),
         entry(0xb, 2, 0, 0, 2, 0)},
        {2, 3, 0x02040800, true, 0, 2, 2, entry(0xb, 0, 0, 1, 0x100, 2), entry(0xb, 1, 6, 3, 0x201, 2),
         entry(0xb, 2, 0, 0, 2, 2)},
        {63, 64, 0x3f400800, true, 0, 63, 63, entry(0xb, 0, 0, 1, 0x100, 63), entry(0xb, 1, 6, 64, 0x201, 63),
         entry(0xb, 2, 0, 0, 2, 63)},
    };
    for (const auto& c : cases) {
        // The cast prints the count as a number; a std::uint8_t would print as a character.
        SCOPED_TRACE(static_cast<int>(c.count));
        CpuidList list = supported_list();
        ASSERT_TRUE(filter_cpuid(list, spec_for(host, c.index, c.count), host));
        const auto& leaf1 = find(list, 0x1);
        EXPECT_EQ(leaf1.ebx, c.leaf1_ebx);
        EXPECT_EQ((leaf1.edx >> 28) & 1, c.htt ? 1u : 0u);
        EXPECT_EQ(leaf1.ecx & (1U << 24), 1U << 24);
        EXPECT_EQ(leaf1.ecx & (1U << 31), 1U << 31);
        for (std::uint32_t sub = 0; sub < 4; ++sub) {
            const auto& leaf4 = find(list, 0x4, sub);
            const std::uint32_t level = (leaf4.eax >> 5) & 7;
            // Only the level 3 cache is shared by all vCPUs. Levels 1 and 2 belong to a single
            // one, stored as 0.
            EXPECT_EQ((leaf4.eax >> 14) & 0xfff, level == 3 ? c.leaf4_l3_sharing : c.leaf4_l1_sharing) << sub;
            EXPECT_EQ(leaf4.eax >> 26, c.leaf4_cores) << sub;
            // The low 14 bits, with cache type and level, must come through unchanged. Position 2
            // + sub is the same subleaf in a fresh list.
            EXPECT_EQ(leaf4.eax & 0x3fff, supported_list()[2 + sub].eax & 0x3fff) << sub;
        }
        for (const auto& want : {c.leafb0, c.leafb1, c.leafb2}) {
            const auto& got = find(list, 0xb, want.index);
            EXPECT_EQ(got.eax, want.eax) << want.index;
            EXPECT_EQ(got.ebx, want.ebx) << want.index;
            EXPECT_EQ(got.ecx, want.ecx) << want.index;
            EXPECT_EQ(got.edx, want.edx) << want.index;
        }
    }
}

TEST(IntelCpuidTest, HiddenFeaturesAndUntouchedLeaves) {
    const RecordedHost host = intel_host();
    for (bool nested : {false, true}) {
        CpuidList list = supported_list();
        list[1].ecx |= 1U << 5;  // the host offers VMX
        ASSERT_TRUE(filter_cpuid(list, spec_for(host, 0, 2, nested), host));
        EXPECT_EQ((find(list, 0x1).ecx >> 5) & 1, nested ? 1u : 0u);
        // EAX goes from 0x6 to 0x4, losing bit 1, and ECX below goes from 0x9 to 0x1, losing bit
        // 3.
        EXPECT_EQ(find(list, 0x6).eax, 0x4u);
        EXPECT_EQ(find(list, 0x6).ecx, 0x1u);
        const auto& pmu = find(list, 0xa);
        // The OR is zero only if all four registers are, so the whole leaf has to be blanked.
        EXPECT_EQ(pmu.eax | pmu.ebx | pmu.ecx | pmu.edx, 0u);
        // Leaves with no updater, and AMD-only ones, are left as KVM gave them.
        EXPECT_EQ(find(list, 0xd).ebx, 0x340u);
        EXPECT_EQ(find(list, 0x7, 0).edx, supported_list()[7].edx);
        EXPECT_EQ(find(list, 0x80000000).eax, 0x80000008u);
        EXPECT_EQ(find(list, 0x8000001e).ebx, 0x12345678u);
        EXPECT_EQ(list.size(), supported_list().size());
    }
}

TEST(AmdCpuidTest, Transform) {
    const RecordedHost host = amd_host();
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested);
        CpuidList list = supported_list();
        ASSERT_TRUE(filter_cpuid(list, spec_for(host, 3, 5, nested), host));
        const auto& leaf1 = find(list, 0x1);
        // Index 3 goes in the top byte, and 5 vCPUs round up to 8 in the next.
        EXPECT_EQ(leaf1.ebx, 0x03080800u);
        EXPECT_EQ((leaf1.edx >> 28) & 1, 1u);
        EXPECT_EQ(leaf1.ecx, 0xfffa3223u | (1U << 31));  // TSC deadline and VMX bits kept
        // Bit 29 is cleared in subleaf 0 only. The same bit in subleaf 1 must survive, so the
        // update has to match on the index as well as on the function.
        EXPECT_EQ(find(list, 0x7, 0).edx & (1U << 29), 0u);
        EXPECT_EQ(find(list, 0x7, 1).edx, 1U << 29);
        // KVM's list ended at 0x80000008; without the raised limit a guest would not look at the
        // topology leaves 0x8000001d and 0x8000001e.
        EXPECT_EQ(find(list, 0x80000000).eax, 0x8000001fu);
        const auto& ext1 = find(list, 0x80000001);
        EXPECT_EQ(ext1.ecx & (1U << 22), 1U << 22);
        EXPECT_EQ((ext1.ecx >> 2) & 1, nested ? 1u : 0u);
        // The low byte becomes the vCPU count less one, 5 - 1 = 4, and bits 12 to 15 become 6. The
        // other bits of 0xffff0f07 stay.
        EXPECT_EQ(find(list, 0x80000008).ecx, 0xffff6f04u);
        EXPECT_EQ(brand_of(list), std::string("AMD EPYC") + std::string(40, '\0'));
        const auto& ext1e = find(list, 0x8000001e);
        EXPECT_EQ(ext1e.eax, 3u);
        // Only the low half is replaced, by the vCPU index; 0x1234 above it stays. In ECX below,
        // the low 11 bits are cleared and the rest kept.
        EXPECT_EQ(ext1e.ebx, 0x12340003u);
        EXPECT_EQ(ext1e.ecx, 0xfffff800u);
        // Intel-only changes are not made.
        EXPECT_EQ(find(list, 0x6).eax, 0x6u);
        EXPECT_EQ(find(list, 0xa).eax, 0x7300805u);
        EXPECT_EQ(find(list, 0x4, 0).eax, 0x1c004121u);
    }
}

TEST(AmdCpuidTest, CacheTopologyComesFromTheHost) {
    const RecordedHost host = amd_host();
    CpuidList list = supported_list();
    ASSERT_TRUE(filter_cpuid(list, spec_for(host, 0, 4), host));
    std::vector<kvm_cpuid_entry2> caches;
    for (const auto& e : list) {
        if (e.function == 0x8000001d) caches.push_back(e);
    }
    ASSERT_EQ(caches.size(), 3u);                      // KVM's two entries replaced by the host's three
    const std::uint32_t levels_sharing[] = {0, 0, 3};  // L1, L2: cpu_bits (0); L3: count - 1
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(caches[i].index, i);
        EXPECT_EQ(caches[i].flags, static_cast<std::uint32_t>(KVM_CPUID_FLAG_SIGNIFCANT_INDEX));
        const auto host_eax = host.query(0x8000001d, i).eax;
        // Only the sharing field, bits 14 to 25, differs from the host's EAX. For the level 3
        // cache, 0x163 with 3 in that field gives 0xc163.
        EXPECT_EQ(caches[i].eax, (host_eax & ~(0xfffU << 14)) | (levels_sharing[i] << 14));
        EXPECT_EQ(caches[i].ebx, host.query(0x8000001d, i).ebx);
    }
    EXPECT_EQ(list.size(), supported_list().size() + 1);

    // A full list has room for two in place of KVM's two, not for three.
    CpuidList full = supported_list();
    while (full.size() < 256) full.push_back(entry(0x40000000, static_cast<std::uint32_t>(full.size())));
    // 256 entries less KVM's two plus the host's three would make 257, one more than the list can
    // hold.
    const auto refused = filter_cpuid(full, spec_for(host, 0, 1), host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, TransformError::Kind::FamError);
}

TEST(CpuidTest, VcpuCountLimits) {
    struct Case {
        const char* name;
        RecordedHost host;
        std::uint8_t count;
        bool accepted;
        std::uint32_t logical;
    };
    // Leaf 0x1 has 8 bits for the rounded count: 65 to 128 vCPUs become 128, which fits, while 129
    // would become 256. On Intel the 6-bit field of leaf 0x4 stops earlier, since it holds the
    // count less one and 65 would need 64 there.
    const Case cases[] = {
        {"Intel 64", intel_host(), 64, true, 64},
        {"Intel 65: leaf 4 cannot count it", intel_host(), 65, false, 0},
        {"AMD 65", amd_host(), 65, true, 128},
        {"AMD 128", amd_host(), 128, true, 128},
        {"AMD 129", amd_host(), 129, false, 0},
        {"Intel 129", intel_host(), 129, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CpuidList list = supported_list();
        const auto result = filter_cpuid(list, spec_for(c.host, 0, c.count), c.host);
        EXPECT_EQ(result.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ((find(list, 0x1).ebx >> 16) & 0xff, c.logical);
        } else {
            EXPECT_EQ(result.error().kind, TransformError::Kind::VcpuCountOverflow);
        }
    }
}

TEST(CpuidTest, OtherVendorsKeepKvmsList) {
    RecordedHost host;
    host.vendor("HygonGenuine");
    CpuidList list = supported_list();
    // 200 vCPUs are too many for Intel or AMD, yet this succeeds, because no leaf is rewritten and
    // so no count has to fit.
    ASSERT_TRUE(filter_cpuid(list, spec_for(host, 1, 200), host));
    const CpuidList original = supported_list();
    ASSERT_EQ(list.size(), original.size());
    // Compares whole entries, flags and padding included; this works because entry() zeroes them.
    EXPECT_EQ(std::memcmp(list.data(), original.data(), list.size() * sizeof(kvm_cpuid_entry2)), 0);
}

}  // namespace
}  // namespace vmm::cpuid

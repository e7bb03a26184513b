/*
 * Tests how a host's KVM kind is found, from the search for a CPU flag in cpuinfo text, through
 * the choice of a kind from gathered facts and its printed name, to the gathering itself. The
 * first three work on plain values and so do not depend on the machine. The gathering is pointed
 * at files in a temporary directory and at /dev/null, so none of it needs a KVM device.
 */
#include "base/kvm_kind.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace base {
namespace {

// Shortened from real machines: an Intel host, an AMD host, and a paravirtualized guest (no vmx
// or svm, but "hypervisor").
constexpr std::string_view kIntel =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep mtrr vmx smx est tm2 ssse3\n"
    "bugs\t\t: spectre_v1\n\n";
// Two processor blocks with a blank line between them, so the search meets more than one flags
// line.
constexpr std::string_view kAmd =
    "processor\t: 0\nvendor_id\t: AuthenticAMD\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep syscall nx lm svm extapic\n\n"
    "processor\t: 1\nvendor_id\t: AuthenticAMD\n"
    "flags\t\t: fpu vme de pse tsc msr pae mce cx8 apic sep syscall nx lm svm extapic\n\n";
constexpr std::string_view kGuest =
    "processor\t: 0\nvendor_id\t: GenuineIntel\n"
    "flags\t\t: fpu vme de pse tsc msr pae hypervisor lahf_lm abm 3dnowprefetch\n\n";

TEST(CpuHasVirtualization, FindsVmxOrSvmAsAFlagWordOnly) {
    struct Case {
        std::string_view name;
        std::string cpuinfo;
        bool expected;
    };
    // A match needs the key "flags", blanks allowed before its colon, and vmx or svm as a whole
    // word after it: svm_lock, vmxon and xsvm contain the letters but do not count. One matching
    // line is enough, so "fpu" on the first processor and "fpu vmx" on a later one gives true.
    const std::vector<Case> cases = {
        {"intel", std::string(kIntel), true},
        {"amd, several processors", std::string(kAmd), true},
        {"paravirtualized guest", std::string(kGuest), false},
        {"empty", "", false},
        {"flag last on a line without line feed", "flags\t: fpu svm", true},
        {"flag first", "flags : vmx fpu\n", true},
        {"part of a longer flag", "flags\t: svm_lock vmxon xsvm\n", false},
        {"word on another line", "model name\t: svm vmx\nflags\t: fpu\n", false},
        {"line that only starts with flags", "flagsx\t: svm\n", false},
        {"flags key without a colon", "flags svm\n", false},
        {"the \"vmx flags\" line is another key", "flags\t: fpu\nvmx flags\t: vnmi ept\n", false},
        {"a later processor has it", "flags\t: fpu\n\nflags\t: fpu vmx\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpu_has_virtualization(c.cpuinfo), c.expected) << c.name;
    }
}

TEST(ClassifyKvm, NeedsTheDeviceAndItsApiVersionThenTheCpuFlag) {
    struct Case {
        std::string_view name;
        KvmHostFacts facts;
        KvmKind expected;
    };
    // The device comes first: without it, or with a version other than 12, the kind is Absent even
    // though the CPU text has svm or vmx. Only at version 12 does the flag decide, and unreadable
    // cpuinfo then counts as having no flag.
    const std::vector<Case> cases = {
        {"device missing", {false, -1, std::string(kAmd)}, KvmKind::Absent},
        {"device opens, ioctl fails", {true, -1, std::string(kAmd)}, KvmKind::Absent},
        {"another API version", {true, 11, std::string(kIntel)}, KvmKind::Absent},
        {"API 12 without vmx or svm", {true, 12, std::string(kGuest)}, KvmKind::Paravirtual},
        {"API 12, cpuinfo unreadable", {true, 12, ""}, KvmKind::Paravirtual},
        {"API 12 on Intel", {true, 12, std::string(kIntel)}, KvmKind::Hardware},
        {"API 12 on AMD", {true, 12, std::string(kAmd)}, KvmKind::Hardware},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_kvm(c.facts), c.expected) << c.name;
    }
}

TEST(KvmKindName, NamesEachKind) {
    // kvm_kind_main.cpp prints these exact words for scripts/test, so a change to one has to be
    // made there too.
    EXPECT_EQ(kvm_kind_name(KvmKind::Absent), "absent");
    EXPECT_EQ(kvm_kind_name(KvmKind::Paravirtual), "paravirtual");
    EXPECT_EQ(kvm_kind_name(KvmKind::Hardware), "hardware");
}

class ReadKvmHostFacts : public ::testing::Test {
protected:
    std::string write_cpuinfo(const std::string& text) {
        auto path = dir_ + "/cpuinfo";
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Must stay above dir_, whose initializer calls temp_.path(): members are initialized in the
    // order of their declaration.
    tavrok::test_support::TempDir temp_{"kvm-kind-test"};
    std::string dir_ = temp_.path().string();
};

TEST_F(ReadKvmHostFacts, ReportsAMissingDeviceAndReadsTheWholeCpuinfo) {
    // Many processors make /proc/cpuinfo far longer than one read; the flag may come last.
    std::string text;
    while (text.size() < 100000) text += kGuest;
    text += "flags\t\t: fpu svm\n";
    // Both pointers come from temporary strings that live until the end of this statement, long
    // enough for the call but no longer.
    auto facts = read_kvm_host_facts((dir_ + "/no-such-device").c_str(), write_cpuinfo(text).c_str());
    EXPECT_FALSE(facts.device_opened);
    EXPECT_EQ(facts.api_version, -1);
    // The text is read even though the device did not open. It ends in svm, so the Absent below
    // can come only from the device facts.
    EXPECT_EQ(facts.cpuinfo, text);
    EXPECT_EQ(classify_kvm(facts), KvmKind::Absent);
}

TEST_F(ReadKvmHostFacts, ADeviceThatIsNotKvmOpensButHasNoApiVersion) {
    // /dev/null opens like any device but does not answer the KVM version request, which leaves
    // -1. The Intel text has vmx, so the CPU flag is not what makes the result Absent.
    auto facts = read_kvm_host_facts("/dev/null", write_cpuinfo(std::string(kIntel)).c_str());
    EXPECT_TRUE(facts.device_opened);
    EXPECT_EQ(facts.api_version, -1);
    EXPECT_EQ(classify_kvm(facts), KvmKind::Absent);
}

TEST_F(ReadKvmHostFacts, AnUnreadableCpuinfoIsEmpty) {
    auto facts = read_kvm_host_facts("/dev/null", (dir_ + "/missing").c_str());
    EXPECT_EQ(facts.cpuinfo, "");
}

}  // namespace
}  // namespace base

#pragma once

// What kind of KVM this host offers. Dependency-free, so that both the VMM and the daemon can
// ask before they try to launch a guest.

#include <string>
#include <string_view>

namespace base {

enum class KvmKind {
    // /dev/kvm cannot be opened, or it does not speak KVM API version 12.
    Absent,
    // /dev/kvm answers with API version 12, but the CPU shows neither vmx nor svm: a software
    // page-table KVM on which small payloads run but a Linux guest does not boot.
    Paravirtual,
    // /dev/kvm answers with API version 12 and the CPU has hardware virtualization.
    Hardware,
};

// "absent", "paravirtual", "hardware".
std::string_view kvm_kind_name(KvmKind kind);

// The facts the kind is decided on, gathered from the host or made up by a test.
struct KvmHostFacts {
    bool device_opened = false;
    // KVM_GET_API_VERSION's answer; -1 when the device did not open or the ioctl failed.
    int api_version = -1;
    // The text of /proc/cpuinfo; empty when it could not be read.
    std::string cpuinfo;
};

inline constexpr int kKvmApiVersion = 12;

// Whether any "flags" line of /proc/cpuinfo text names vmx or svm as a whole word.
bool cpu_has_virtualization(std::string_view cpuinfo);

KvmKind classify_kvm(const KvmHostFacts& facts);

// Opens `device` read-write, asks its API version and closes it; reads `cpuinfo`.
KvmHostFacts read_kvm_host_facts(const char* device = "/dev/kvm", const char* cpuinfo = "/proc/cpuinfo");

inline KvmKind detect_kvm_kind() { return classify_kvm(read_kvm_host_facts()); }

}  // namespace base

/*
 * Classifies the host's KVM support from two facts: how the device answers and which flags the
 * processor text lists. read_kvm_host_facts does the system calls, and classify_kvm then decides
 * from the collected values alone, so it can be run on made-up facts. Failures while gathering are
 * not reported; they leave values that steer the classification.
 */
#include "base/kvm_kind.hpp"

#include <fcntl.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace base {

std::string_view kvm_kind_name(KvmKind kind) {
    switch (kind) {
        case KvmKind::Absent:
            return "absent";
        case KvmKind::Paravirtual:
            return "paravirtual";
        case KvmKind::Hardware:
            return "hardware";
    }
    return "absent";
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The value of a "flags" line ("flags\t\t: fpu vme ..."), or nothing for any other line.
bool flags_value(std::string_view line, std::string_view& value) {
    constexpr std::string_view kKey = "flags";
    if (!line.starts_with(kKey)) return false;
    auto rest = line.substr(kKey.size());
    size_t i = 0;
    while (i < rest.size() && is_blank(rest[i])) ++i;
    // Only blanks may stand between the key and the colon, so "flagsx: vmx" is turned away at the
    // "x".
    if (i == rest.size() || rest[i] != ':') return false;
    value = rest.substr(i + 1);
    return true;
}

}  // namespace

bool cpu_has_virtualization(std::string_view cpuinfo) {
    while (!cpuinfo.empty()) {
        auto end = cpuinfo.find('\n');
        auto line = cpuinfo.substr(0, end);
        // A last line without a newline is still examined; the view then becomes empty and ends
        // the loop.
        cpuinfo = end == std::string_view::npos ? std::string_view{} : cpuinfo.substr(end + 1);
        std::string_view flags;
        if (!flags_value(line, flags)) continue;
        while (!flags.empty()) {
            size_t start = 0;
            while (start < flags.size() && is_blank(flags[start])) ++start;
            size_t stop = start;
            while (stop < flags.size() && !is_blank(flags[stop])) ++stop;
            // Whole words are compared, so a longer flag that merely contains "vmx" does not
            // count. Trailing blanks give one empty word, after which nothing is left.
            auto word = flags.substr(start, stop - start);
            if (word == "vmx" || word == "svm") return true;
            flags = flags.substr(stop);
        }
    }
    return false;
}

KvmKind classify_kvm(const KvmHostFacts& facts) {
    // The device is judged first: without a usable one, the processor flags make no difference.
    if (!facts.device_opened || facts.api_version != kKvmApiVersion) return KvmKind::Absent;
    return cpu_has_virtualization(facts.cpuinfo) ? KvmKind::Hardware : KvmKind::Paravirtual;
}

namespace {

std::string read_text(const char* path) {
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error ends the text like the end of the file does, keeping what came before.
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

KvmHostFacts read_kvm_host_facts(const char* device, const char* cpuinfo) {
    KvmHostFacts facts;
    int fd = ::open(device, O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        facts.device_opened = true;
        // A failed ioctl stores -1 as the version.
        facts.api_version = ::ioctl(fd, KVM_GET_API_VERSION, 0);
        ::close(fd);
    }
    facts.cpuinfo = read_text(cpuinfo);
    return facts;
}

}  // namespace base

// The guest kernel's format as the daemon start-up detects it before validating the configuration.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bundle/extract.hpp"

namespace tavrok::config {
namespace {

namespace fs = std::filesystem;
using host::KernelFormat;

// PeGz is handed in as the default, so a PeGz result means nothing in the bytes was recognised,
// while any other result must come from the content.
TEST(KernelFormatTest, DetectionByContent) {
    // mkdtemp overwrites the trailing X characters in place, so the pattern has to be a mutable
    // string.
    std::string pattern = (fs::temp_directory_path() / "dconf-kernel-XXXXXX").string();
    const fs::path dir = ::mkdtemp(pattern.data());
    const std::string gzip("\x1f\x8b\x08", 3);
    const std::string zstd("\x28\xb5\x2f\xfd", 4);
    struct Case {
        const char* name;
        std::string bytes;
        KernelFormat expected;  // PeGz stands for the default handed in
    };
    // In the second row zstd sits at offset 2 and gzip at 106 (2 + 4 + 100), so position does not
    // decide. The split literal after \x7f keeps the E of ELF out of the hex escape.
    const Case cases[] = {
        {"ELF magic wins over everything else", "\x7f" "ELF" "MZ" + gzip + zstd, KernelFormat::Elf},
        {"gzip wins over an earlier zstd magic", "MZ" + zstd + std::string(100, 'x') + gzip, KernelFormat::ImageGz},
        {"gzip right after MZ", "MZ" + gzip, KernelFormat::ImageGz},
        {"zstd alone", "MZ" + std::string(10, '\0') + zstd, KernelFormat::ImageZstd},
        {"only M and Z", "MZ", KernelFormat::PeGz},
        {"bzip2 header without MZ", "BZh91AY&SY" + std::string(64, '\0'), KernelFormat::PeGz},
        {"name plays no part", "MZ" + gzip, KernelFormat::ImageGz},
        {"one byte", "M", KernelFormat::PeGz},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) == "name plays no part" ? "vmlinuz.elf" : "kernel");
        // The temporary stream is flushed and closed at the end of this statement, before
        // detection opens the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        EXPECT_EQ(bundle::detect_kernel_format(path, KernelFormat::PeGz), c.expected);
    }
    // Missing, unreadable or no path at all: the default.
    EXPECT_EQ(bundle::detect_kernel_format(dir / "missing", KernelFormat::Raw), KernelFormat::Raw);
    // A different default from the line above shows that the argument itself comes back, not a
    // fixed value.
    EXPECT_EQ(bundle::detect_kernel_format("", KernelFormat::ImageZstd), KernelFormat::ImageZstd);
    EXPECT_EQ(bundle::detect_kernel_format(dir, KernelFormat::Raw), KernelFormat::Raw);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace tavrok::config

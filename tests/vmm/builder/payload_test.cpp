// Guest memory layout and payload loading: kernel bundles, ELF and compressed kernels, initramfs,
// firmware and shared-memory windows.

#include "vmm/builder/payload.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "support/vmm_log.hpp"
#include "vmm/builder/elf_image.hpp"
#include "vmm/builder/guest_bytes.hpp"
#include "vmm/x86_64/layout.hpp"

namespace vmm::builder {
namespace {

using test::elf_image;
using test::read;
using test::Segment;
using Kind = MicrovmStartError::Kind;
// Runs load_payload on host mappings and files and checks what comes back: either a payload, whose
// regions, entry address and loaded bytes are compared with exact numbers, or an error, compared
// by kind and often by text. The fixture writes input files into a temporary directory and wraps
// their paths in MicrovmResources. regions_of and read then turn the resulting guest memory into
// values that can be compared. Many tests walk a table of cases, so a new boundary usually needs
// one more row. An initramfs has to be written before external() is called, because external()
// records the file's size.
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::uint64_t kGiB = 1ULL << 30;

// Host memory standing in for a kernel image laid out in memory.
class HostImage {
public:
    // The mapping is anonymous, so it starts as zero bytes and a test sets only those it looks
    // for. A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // mmap is reported with EXPECT.
    explicit HostImage(std::uint64_t size) : size_(size) {
        host_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(host_, MAP_FAILED);
    }
    ~HostImage() { ::munmap(host_, size_); }
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(host_); }
    // The bundle carries plain addresses into this mapping and owns nothing, so the HostImage must
    // outlive any payload that uses it. `offset` moves only the host address, which lets a test
    // ask for a misaligned one. The size is that of the whole mapping.
    KernelBundle bundle(std::uint64_t guest, std::uint64_t entry, std::uint64_t offset = 0) const {
        return {.host_addr = reinterpret_cast<std::uint64_t>(host_) + offset,
                .guest_addr = guest,
                .entry_addr = entry,
                .size = size_};
    }

private:
    void* host_;
    std::uint64_t size_;
};

// A half-open guest range: `end` is the first address after it. The defaulted comparison lets
// EXPECT_EQ compare whole vectors of regions, so an extra, missing or reordered region fails as
// well.
struct Region {
    std::uint64_t start;
    std::uint64_t end;
    bool operator==(const Region&) const = default;
};
// Keeps the order in which the memory lists its regions, and touching regions stay separate
// entries. That is how a test can tell a kernel mapped between two pieces of RAM from one flat
// range.
std::vector<Region> regions_of(const memory::GuestMemory& memory) {
    std::vector<Region> out;
    for (const auto& region : memory.regions())
        out.push_back({region.start(), region.start() + region.size()});
    return out;
}

// GoogleTest builds a new fixture for each test, so tests can reuse names such as "vmlinux"
// without seeing each other's files.
class PayloadTest : public ::testing::Test {
protected:
    // Writing to a name again replaces the earlier content, which the case loops use for "Image"
    // and "initrd". The stream is a temporary: it is flushed and closed at the end of its
    // statement, so the file is complete when the path is returned.
    std::filesystem::path file(const std::string& name, const std::string& content) {
        const auto path = dir_.path() / name;
        // Binary mode matters for kernels and compressed data, whose bytes have to reach the file
        // unchanged.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Only the paths, the format and the initramfs size go into the resources; the kernel itself
    // is not opened, so a missing kernel path is fine here. An initramfs has to exist already,
    // since file_size throws for a missing file.
    MicrovmResources external(const std::filesystem::path& path, KernelFormat format,
                              std::optional<std::filesystem::path> initramfs = std::nullopt) {
        MicrovmResources resources;
        resources.external_kernel = ExternalKernel{.kernel_path = path.string(), .format = format};
        if (initramfs) {
            resources.external_kernel->initramfs_path = initramfs->string();
            resources.external_kernel->initramfs_size = std::filesystem::file_size(*initramfs);
        }
        return resources;
    }
    // A small kernel at 16 MiB, as guest kernels link.
    std::string kernel() const {
        return elf_image(0x1000200,
                         {{.paddr = 0x1000000, .bytes = std::string(0x3000, 'K'), .memsz = 0x80000}});
    }

    tavrok::test_support::TempDir dir_;
};

TEST_F(PayloadTest, KernelBundleUsedInPlaceAroundTheRam) {
    HostImage image(0x1230000);
    // Marks the byte at the entry point: guest address 0x1000123 is byte 0x123 of the image.
    image.bytes()[0x123] = 0x90;
    MicrovmResources resources;
    resources.kernel_bundle = image.bundle(0x1000000, 0x1000123);
    resources.fs_devices.push_back(FsDeviceConfig{.fs_id = "/dev/root", .shm_size = 0x20000000});
    const auto payload = load_payload(128, resources, PayloadKind::KernelMmap);
    ASSERT_TRUE(payload) << payload.error().text();
    // The bundle covers 0x1000000 + 0x1230000 = 0x2230000. RAM fills the 16 MiB below it and goes
    // on after it for 128 MiB: 0x2230000 + 0x8000000 = 0xa230000, which is also the ram_end
    // checked below.
    EXPECT_EQ(regions_of(payload->memory),
              (std::vector<Region>{{0, 0x1000000}, {0x1000000, 0x2230000}, {0x2230000, 0xa230000}}));
    // KVM's view adds the shared-memory window to the same three regions: 512 MiB starting at 4
    // GiB, so 0x100000000 to 0x120000000.
    EXPECT_EQ(
        regions_of(payload->kvm_memory().value()),
        (std::vector<Region>{
            {0, 0x1000000}, {0x1000000, 0x2230000}, {0x2230000, 0xa230000}, {0x100000000, 0x120000000}}));
    EXPECT_EQ(payload->entry_address, 0x1000123u);
    EXPECT_FALSE(payload->initrd);
    EXPECT_FALSE(payload->cmdline);
    // The kernel region is the image's own memory, both ways.
    EXPECT_EQ(payload->memory.host_address(0x1000000).value(), image.bytes());
    EXPECT_EQ(read(payload->memory, 0x1000123, 1), "\x90");
    ASSERT_TRUE(payload->memory.write_obj<std::uint8_t>(0x1000124, 0xcc));
    EXPECT_EQ(image.bytes()[0x124], 0xcc);
    EXPECT_EQ(payload->info.ram_below_gap, 128 * kMiB);
    EXPECT_EQ(payload->info.ram_end, 0xa230000u);
    // ASSERT, because the next line dereferences the window.
    ASSERT_TRUE(payload->shm_regions.window(0));
    EXPECT_EQ(payload->shm_regions.window(0)->guest_address, 4 * kGiB);
}

TEST_F(PayloadTest, KernelBundleRefusals) {
    HostImage image(0x1230000);
    struct Case {
        const char* name;
        std::uint64_t mib;
        KernelBundle bundle;
        bool firmware;
        Kind kind;
    };
    // The image is 0x1230000 bytes long. For the entry just past the identity map, the bundle ends
    // at 0x3f000000 + 0x1230000 = 0x40230000, past the 1 GiB of memory as in the first case, yet
    // the entry error is expected: the entry has to be judged before the overlap. The last case
    // fills in KernelBundle by hand because bundle() can only give the mapping's real size;
    // 0x80000000 + 0x60000000 = 0xe0000000 is below 4 GiB but past the start of the gap at
    // 0xd0000000.
    const Case cases[] = {
        // 32 MiB: the kernel range would end past the memory size, so RAM covers its addresses.
        {"RAM over the kernel range", 32, image.bundle(0x1000000, 0x1000123), false, Kind::GuestMemoryMmap},
        {"host address not page-aligned", 128, image.bundle(0x1000000, 0x1000123, 8), false,
         Kind::InvalidKernelBundle},
        // Where zerp_set_kernel places a Raw kernel: entered past the boot page tables' first GiB.
        {"Raw kernel entry", 1024, image.bundle(0x80000000, 0x80000000), false, Kind::KernelEntryNotMapped},
        {"entry just past the identity map", 1024, image.bundle(0x3f000000, 0x40000000), false,
         Kind::KernelEntryNotMapped},
        {"firmware with a bundle", 128, image.bundle(0x1000000, 0x1000123), true,
         Kind::FirmwareWithKernelBundle},
        // Above the RAM, so not a kernel range, but over the I/O APIC and local APIC pages.
        {"kernel region in the MMIO gap", 128, image.bundle(0xfec00000, 0x100000), false,
         Kind::GuestMemoryMmap},
        // A kernel range (it ends below the memory size) that runs from 2 GiB into the gap.
        {"kernel range into the MMIO gap", 4096,
         KernelBundle{.host_addr = image.bundle(0, 0).host_addr,
                      .guest_addr = 0x80000000,
                      .entry_addr = 0x100000,
                      .size = 0x60000000},
         false, Kind::GuestMemoryMmap},
    };
    const auto firmware = file("firmware.bin", std::string(4096, 'F'));
    for (const auto& c : cases) {
        MicrovmResources resources;
        resources.kernel_bundle = c.bundle;
        // The payload kind stays KernelMmap, so the firmware path alone, next to a bundle, has to
        // cause the refusal.
        if (c.firmware) resources.firmware_path = firmware.string();
        const auto payload = load_payload(c.mib, resources, PayloadKind::KernelMmap);
        // The message is built only when the assertion fails, which is when the payload holds a
        // value and its regions can be counted.
        ASSERT_FALSE(payload) << c.name << ": " << (payload ? regions_of(payload->memory).size() : 0);
        EXPECT_EQ(payload.error().kind, c.kind) << c.name << ": " << payload.error().text();
    }
}

TEST_F(PayloadTest, KernelBundleAboveTheRam) {
    // A bundle placed above the RAM (not used as a kernel range) sits beside it without overlap.
    HostImage image(0x200000);
    MicrovmResources resources;
    // The bundle starts at 2 GiB, above the 1 GiB of RAM, so the RAM stays in one piece. The entry
    // is 0x100000, in RAM rather than in the bundle, because an entry at 0x80000000 would be
    // refused as not mapped.
    resources.kernel_bundle = image.bundle(0x80000000, 0x100000);
    const auto payload = load_payload(1024, resources, PayloadKind::KernelMmap);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(regions_of(payload->memory), (std::vector<Region>{{0, 0x40000000}, {0x80000000, 0x80200000}}));
    EXPECT_EQ(payload->entry_address, 0x100000u);
}

TEST_F(PayloadTest, ElfKernelFile) {
    // The capture has to exist before load_payload runs, or the debug line checked at the end
    // would be missed.
    tavrok::test_support::CapturedVmmLog log;
    auto resources = external(file("vmlinux", kernel()), KernelFormat::Elf);
    resources.external_kernel->cmdline = "console=ttyS0";
    const auto payload = load_payload(64, resources, PayloadKind::ExternalKernel);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(payload->entry_address, 0x1000200u);
    EXPECT_EQ(read(payload->memory, 0x1000000, 4), "KKKK");
    EXPECT_EQ(regions_of(payload->memory), (std::vector<Region>{{0, 64 * kMiB}}));
    EXPECT_EQ(payload->cmdline, "console=ttyS0");
    EXPECT_TRUE(log.contains("debug] vmm::builder: load_external_kernel: 0x1000200")) << log.text();
}

TEST_F(PayloadTest, CompressedImages) {
    const std::string elf = kernel();
    const std::string junk(0x4000, 'j');
    // A case either names the expected error and leaves `log` null, or has no error and names the
    // log line that tells where the compressed data was found.
    struct Case {
        const char* name;
        KernelFormat format;
        std::string content;
        std::optional<Kind> error;
        const char* log;
    };
    const std::string gz = test::gzip(elf);
    const std::string bz = test::bzip2(elf);
    const std::string zst = test::zstd(elf);
    // The offsets in the log lines are the lengths of what comes first: 0x4000 bytes of junk, or
    // the two bytes "MZ". The damaged gzip keeps its first 10 bytes, the fixed gzip header, so the
    // magic is still found and the failure has to come from the decoder. An image without the
    // magic gives the Invalid kind instead.
    const Case cases[] = {
        {"gzip behind other data", KernelFormat::ImageGz, junk + gz + "trailing", std::nullopt,
         "debug] vmm::builder: Found GZIP header on Image file at: 0x4000"},
        {"gzip cut short", KernelFormat::ImageGz, gz.substr(0, gz.size() / 2), Kind::ImageGzDecoder, nullptr},
        {"gzip damaged", KernelFormat::ImageGz, gz.substr(0, 10) + std::string(gz.size() - 10, 'x'),
         Kind::ImageGzDecoder, nullptr},
        {"no gzip magic", KernelFormat::ImageGz, elf, Kind::ImageGzInvalid, nullptr},
        {"gzip of something else", KernelFormat::ImageGz, test::gzip("not an elf"), Kind::ImageGzLoadKernel,
         nullptr},
        {"bzip2 behind other data", KernelFormat::ImageBz2, "MZ" + bz + "trailing", std::nullopt,
         "debug] vmm::builder: Found BZIP2 header on Image file at: 0x2"},
        {"bzip2 of 2 bytes", KernelFormat::ImageBz2, "BZ", Kind::ImageBz2Invalid, nullptr},
        {"bzip2 cut short", KernelFormat::ImageBz2, bz.substr(0, bz.size() - 20), Kind::ImageBz2Decoder,
         nullptr},
        {"zstd with bytes after the frame", KernelFormat::ImageZstd, zst + "trailing junk", std::nullopt,
         "debug] vmm::builder: Found ZSTD header on Image file at: 0x0"},
        // A cut frame decodes partly: the loader, not the decoder, refuses it.
        {"zstd cut short", KernelFormat::ImageZstd, zst.substr(0, zst.size() - 8), Kind::ImageZstdLoadKernel,
         nullptr},
        {"no zstd magic", KernelFormat::ImageZstd, gz, Kind::ImageZstdInvalid, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so that a line logged for an earlier image cannot satisfy a
        // later one.
        tavrok::test_support::CapturedVmmLog log;
        const auto payload =
            load_payload(64, external(file("Image", c.content), c.format), PayloadKind::ExternalKernel);
        if (c.error) {
            ASSERT_FALSE(payload);
            EXPECT_EQ(payload.error().kind, *c.error) << payload.error().text();
            // Leaves before `c.log` is used, which is null for the failing cases.
            continue;
        }
        ASSERT_TRUE(payload) << payload.error().text();
        EXPECT_EQ(payload->entry_address, 0x1000200u);
        // The last two bytes the segment takes from the file: 0x1000000 + 0x3000 - 2 = 0x1002ffe.
        // Finding them shows that the decompressed kernel arrived up to its end.
        EXPECT_EQ(read(payload->memory, 0x1002ffe, 2), "KK");
        EXPECT_TRUE(log.contains(c.log)) << log.text();
    }
}

TEST_F(PayloadTest, DecompressedKernelsAreCappedAtTheGuestMemorySize) {
    // 2 MiB of output for a 1 MiB guest: each decoder stops one byte past the cap.
    const std::string big(2 * kMiB, '\0');
    struct Case {
        KernelFormat format;
        std::string content;
        Kind kind;
    };
    // The kinds differ by format: gzip and bzip2 report the cap as a decoder error, zstd as a load
    // error. The text about the cap is the same for all three.
    const Case cases[] = {
        {KernelFormat::ImageGz, test::gzip(big), Kind::ImageGzDecoder},
        {KernelFormat::ImageBz2, test::bzip2(big), Kind::ImageBz2Decoder},
        {KernelFormat::ImageZstd, test::zstd(big), Kind::ImageZstdLoadKernel},
    };
    for (const auto& c : cases) {
        const auto payload =
            load_payload(1, external(file("Image", c.content), c.format), PayloadKind::ExternalKernel);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error().kind, c.kind) << payload.error().text();
        EXPECT_NE(payload.error().text().find(
                      "the decompressed kernel exceeds 1048576 bytes, the guest memory's size"),
                  std::string::npos)
            << payload.error().text();
    }
    // Output up to the cap is a kernel like any other.
    const auto fits = load_payload(64, external(file("Image", test::gzip(kernel())), KernelFormat::ImageGz),
                                   PayloadKind::ExternalKernel);
    ASSERT_TRUE(fits) << fits.error().text();
}

TEST_F(PayloadTest, FilesThatNeverEndAreReadOnlyUpToTheirLimit) {
    // Each read would take for ever (or all host memory) without a bound.
    const std::filesystem::path zero = "/dev/zero";
    struct Case {
        const char* name;
        std::uint64_t mib;
        MicrovmResources resources;
        PayloadKind kind;
        Kind error;
        const char* detail;
    };
    MicrovmResources firmware;
    firmware.firmware_path = zero.string();
    // The initramfs path is set by hand because external() would ask for the file's size, and
    // /dev/zero is a device without one. The kernel is a valid one, so loading gets as far as the
    // initramfs.
    auto initramfs = external(file("vmlinux", kernel()), KernelFormat::Elf);
    initramfs.external_kernel->initramfs_path = zero.string();
    // The bounds have different sources. The Image file and the initramfs are held to the guest's
    // memory, 1 MiB = 1048576 and 32 MiB = 33554432 bytes. The firmware is held to the room
    // between the local APIC page and 4 GiB, 0x100000000 - 0xfee01000 = 18870272 bytes, though
    // this guest has 64 MiB.
    const Case cases[] = {
        {"firmware", 64, firmware, PayloadKind::Firmware, Kind::FirmwareInvalidAddress,
         "a firmware of more than 18870272 bytes"},
        {"Image file", 1, external(zero, KernelFormat::ImageGz), PayloadKind::ExternalKernel,
         Kind::ImageGzOpenKernel, "the Image file holds more than 1048576 bytes"},
        {"initramfs", 32, initramfs, PayloadKind::ExternalKernel, Kind::InitrdLoad,
         "an initramfs of more than 33554432 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = load_payload(c.mib, c.resources, c.kind);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error().kind, c.error) << payload.error().text();
        EXPECT_NE(payload.error().text().find(c.detail), std::string::npos) << payload.error().text();
    }
}

TEST_F(PayloadTest, KernelFilesThatCannotBeRead) {
    const auto missing = dir_.path() / "missing";
    struct Case {
        KernelFormat format;
        Kind kind;
    };
    // The path is missing for each format, so the four supported ones report their own open error.
    // PeGz reports the unsupported format instead, even though its file does not exist either.
    for (const Case& c :
         {Case{KernelFormat::Elf, Kind::ElfOpenKernel}, Case{KernelFormat::ImageGz, Kind::ImageGzOpenKernel},
          Case{KernelFormat::ImageBz2, Kind::ImageBz2OpenKernel},
          Case{KernelFormat::ImageZstd, Kind::ImageZstdOpenKernel},
          Case{KernelFormat::PeGz, Kind::KernelFormatUnsupported}}) {
        const auto payload = load_payload(64, external(missing, c.format), PayloadKind::ExternalKernel);
        ASSERT_FALSE(payload);
        EXPECT_EQ(payload.error().kind, c.kind) << payload.error().text();
    }
    // Ten bytes are fewer than an ELF header needs, so the failure is in reading the header. The
    // full text is compared, so the nesting of the errors and the wording of the OS error are
    // fixed here.
    const auto not_elf = load_payload(64, external(file("vmlinux", "not an elf"), KernelFormat::Elf),
                                      PayloadKind::ExternalKernel);
    ASSERT_FALSE(not_elf);
    EXPECT_EQ(not_elf.error().text(), "ElfLoadKernel(ReadElfHeader(Input/output error (os error 5)))");
}

TEST_F(PayloadTest, InitrdGoesHighBelowTheGapAboveTheKernel) {
    struct Case {
        const char* name;
        std::uint64_t mib;
        std::uint64_t initrd_size;
        std::uint64_t address;
    };
    // The start is the end of usable RAM minus the size rounded up to whole pages. 5000 bytes take
    // two pages, so the first initrd starts at 0x4000000 - 0x2000 = 0x3ffe000. In the last case
    // 0x2000000 - 0x1080000 = 0xf80000 bytes fit exactly, and the initrd starts right at the
    // kernel's end.
    const Case cases[] = {
        {"top of RAM, page-aligned", 64, 5000, 64 * kMiB - 0x2000},
        // With RAM above 4 GiB the initrd still lies below the gap: the zero page keeps 32 bits.
        {"RAM above 4 GiB", 5 * 1024, 0x10000, x86_64::kMmioGapStart - 0x10000},
        // Exactly the room between the kernel's end (bss included) and the end of RAM.
        {"filling the room above the kernel", 32, 32 * kMiB - 0x1080000, 0x1080000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content(c.initrd_size, 'I');
        // A different last byte, read back below, shows that the file was loaded to its end and at
        // the right place.
        content.back() = 'E';
        const auto initrd = file("initrd", content);
        const auto payload =
            load_payload(c.mib, external(file("vmlinux", kernel()), KernelFormat::Elf, initrd),
                         PayloadKind::ExternalKernel);
        ASSERT_TRUE(payload) << payload.error().text();
        ASSERT_TRUE(payload->initrd);
        EXPECT_EQ(payload->initrd->address, c.address);
        EXPECT_EQ(payload->initrd->size, c.initrd_size);
        EXPECT_EQ(payload->info.initrd_addr, c.address);
        EXPECT_EQ(read(payload->memory, c.address + c.initrd_size - 1, 1), "E");
        // The kernel's first bytes must still be there once the initrd is in place.
        EXPECT_EQ(read(payload->memory, 0x1000000, 2), "KK");
    }
}

TEST_F(PayloadTest, KernelsEndingAtTheTopOfTheAddressSpace) {
    // A bss-only segment whose memory size reaches the last address: the kernel loads, and its
    // initramfs, which belongs above the kernel's end, is refused instead of aborting on the
    // rounding of that end.
    const std::uint64_t kMax = ~0ULL;
    struct Case {
        const char* name;
        std::uint64_t paddr;
        std::uint64_t memsz;
    };
    // The first two segments end at the last address, so rounding that end up to a page would pass
    // 2^64. The third ends at 0xfffffffffffff000, already page-aligned, so it does not wrap but
    // still leaves no room in RAM above the kernel.
    const Case cases[] = {
        {"from 0 to the last address", 0, kMax},
        {"from 16 MiB to the last address", 0x1000000, kMax - 0x1000000},
        {"ending a page below the top", 0x1000000, kMax - 0x1000000 - 0xfff},
    };
    const auto initrd = file("initrd", "12345");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string elf = elf_image(0x1000000, {{.paddr = 0x1000000, .bytes = "KK"},
                                                      {.paddr = c.paddr, .bytes = "", .memsz = c.memsz}});
        // The same kernel goes through the plain ELF path and the gzip path, and both must end in
        // the same refusal.
        for (const auto& [format, content] :
             {std::pair{KernelFormat::Elf, elf}, std::pair{KernelFormat::ImageGz, test::gzip(elf)}}) {
            const auto payload = load_payload(64, external(file("kernel", content), format, initrd),
                                              PayloadKind::ExternalKernel);
            ASSERT_FALSE(payload);
            EXPECT_EQ(payload.error().kind, Kind::InitrdLoad) << payload.error().text();
        }
    }
}

TEST_F(PayloadTest, InitrdThatDoesNotFitIsRefused) {
    // One page more than the room above the kernel: it would overwrite the kernel's last bytes.
    const auto initrd = file("initrd", std::string(32 * kMiB - 0x1080000 + 1, 'I'));
    const auto refused = load_payload(32, external(file("vmlinux", kernel()), KernelFormat::Elf, initrd),
                                      PayloadKind::ExternalKernel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::InitrdLoad);
    EXPECT_NE(refused.error().text().find(
                  "does not fit in RAM below 0xd0000000 above the kernel's end at 0x1080000"),
              std::string::npos)
        << refused.error().text();

    // The initramfs grew after its size was recorded: it is placed by the size it has now.
    const auto grown = file("grown", "12345");
    // external() records 5 bytes here, and the next line rewrites the file with three pages.
    // Swapping the two lines would record the new size and leave nothing to test.
    auto resources = external(file("vmlinux", kernel()), KernelFormat::Elf, grown);
    std::ofstream(grown, std::ios::binary) << std::string(3 * 4096, 'G');
    const auto payload = load_payload(64, resources, PayloadKind::ExternalKernel);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(payload->initrd->size, 3u * 4096);
    EXPECT_EQ(payload->initrd->address, 64 * kMiB - 3 * 4096);

    // The same resources are used again, so the recorded size is still there while the file is
    // gone; the load has to fail on reading it.
    std::filesystem::remove(grown);
    const auto missing = load_payload(64, resources, PayloadKind::ExternalKernel);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Kind::InitrdRead);
}

TEST_F(PayloadTest, Firmware) {
    std::string bytes(0x10000, 'F');
    bytes.back() = 'L';
    const auto firmware = file("firmware.bin", bytes);
    MicrovmResources resources;
    resources.firmware_path = firmware.string();
    const auto payload = load_payload(64, resources, PayloadKind::Firmware);
    ASSERT_TRUE(payload) << payload.error().text();
    // The entry is the x86 reset instruction pointer, not an address in the firmware's region,
    // which starts at 0xffff0000.
    EXPECT_EQ(payload->entry_address, 0xfff0u);
    EXPECT_EQ(payload->info.firmware_addr, 4 * kGiB - 0x10000);
    // The firmware is placed so that its last byte is the last one below 4 GiB, whatever its
    // length.
    EXPECT_EQ(read(payload->memory, 4 * kGiB - 1, 1), "L");
    EXPECT_EQ(regions_of(payload->memory),
              (std::vector<Region>{{0, 64 * kMiB}, {4 * kGiB - 0x10000, 4 * kGiB}}));

    // Beside an external kernel the firmware's region is reserved but its bytes are not loaded.
    auto both = external(file("vmlinux", kernel()), KernelFormat::Elf);
    both.firmware_path = firmware.string();
    const auto with_kernel = load_payload(64, both, PayloadKind::ExternalKernel);
    ASSERT_TRUE(with_kernel) << with_kernel.error().text();
    // The length is given because a "\0" literal would convert to an empty string and never equal
    // the one byte read.
    EXPECT_EQ(read(with_kernel->memory, 4 * kGiB - 1, 1), std::string(1, '\0'));
    EXPECT_EQ(with_kernel->entry_address, 0x1000200u);

    resources.firmware_path = (dir_.path() / "missing").string();
    EXPECT_EQ(load_payload(64, resources, PayloadKind::Firmware).error().kind, Kind::FirmwareRead);
    // An empty file can be read, so it is refused for its size and not as a read error.
    resources.firmware_path = file("empty", "").string();
    EXPECT_EQ(load_payload(64, resources, PayloadKind::Firmware).error().kind, Kind::FirmwareInvalidAddress);
}

TEST_F(PayloadTest, FirmwareStaysAboveTheApicPages) {
    // The largest firmware starts on the page after the local APIC's (0xfee00000).
    std::string largest(x86_64::kMaxFirmwareSize, 'F');
    largest.front() = 'S';
    MicrovmResources resources;
    resources.firmware_path = file("largest.bin", largest).string();
    const auto payload = load_payload(64, resources, PayloadKind::Firmware);
    ASSERT_TRUE(payload) << payload.error().text();
    EXPECT_EQ(payload->info.firmware_addr, 0xfee01000u);
    EXPECT_EQ(read(payload->memory, 0xfee01000, 1), "S");
    // Neither APIC page may be backed by guest memory, even with the largest firmware in place.
    EXPECT_FALSE(payload->memory.covers(x86_64::kLocalApicAddress, 1));
    EXPECT_FALSE(payload->memory.covers(x86_64::kIoApicAddress, 1));

    // One byte more is refused from the file's size alone; a FIFO is not waited on.
    const auto fifo = dir_.path() / "fifo";
    // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
    // loader that waited would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path path;
        const char* detail;
    };
    const Case cases[] = {
        {"one byte over", file("over.bin", largest + "F"),
         "FirmwareInvalidAddress(a firmware of more than 18870272 bytes does not fit between the local APIC "
         "page "
         "and 4 GiB (at most 18870272 bytes))"},
        {"FIFO without a writer", fifo,
         "FirmwareInvalidAddress(a firmware of 0 bytes does not fit between the local APIC page and 4 GiB "
         "(at most "
         "18870272 bytes))"},
    };
    for (const auto& c : cases) {
        resources.firmware_path = c.path.string();
        const auto refused = load_payload(64, resources, PayloadKind::Firmware);
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().text(), c.detail) << c.name;
    }
}

TEST_F(PayloadTest, SharedMemoryWindows) {
    auto resources = external(file("vmlinux", kernel()), KernelFormat::Elf);
    // Windows are numbered by device, not by how many windows exist: "b" asks for none, so window
    // 1 is empty and "c" keeps index 2. Its single byte is rounded up to a page, and it follows
    // directly after the first window.
    resources.fs_devices = {FsDeviceConfig{.fs_id = "a", .shm_size = 512 * kMiB},
                            FsDeviceConfig{.fs_id = "b"}, FsDeviceConfig{.fs_id = "c", .shm_size = 1}};
    const auto payload = load_payload(5 * 1024, resources, PayloadKind::ExternalKernel);
    ASSERT_TRUE(payload) << payload.error().text();
    const std::uint64_t start = payload->info.shm_start;
    EXPECT_EQ(start, 6 * kGiB);  // the next GiB above RAM ending at 5.75 GiB
    EXPECT_EQ(payload->shm_regions.window(0)->guest_address, start);
    EXPECT_EQ(payload->shm_regions.window(0)->size, 512 * kMiB);
    EXPECT_FALSE(payload->shm_regions.window(1));
    EXPECT_EQ(payload->shm_regions.window(2)->guest_address, start + 512 * kMiB);
    EXPECT_EQ(payload->shm_regions.window(2)->size, 4096u);
    EXPECT_TRUE(payload->kvm_memory().value().covers(start, 512 * kMiB + 4096));

    // The size rounds up to 0xfffffffffffff000 without wrapping, but no window that long fits in
    // 64 bits above the RAM.
    resources.fs_devices = {FsDeviceConfig{.fs_id = "huge", .shm_size = ~0ULL - 4096}};
    const auto refused = load_payload(64, resources, PayloadKind::ExternalKernel);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "ShmCreate(OutOfSpace)");
}

// The guest decides what backs a window (pages it unmapped, files it truncates under a mapping):
// KVM maps it, but it is no memory a device may reach at a guest address.
TEST_F(PayloadTest, WindowsAreMemoryForKvmOnly) {
    auto resources = external(file("vmlinux", kernel()), KernelFormat::Elf);
    resources.fs_devices = {FsDeviceConfig{.fs_id = "/dev/root", .shm_size = 2 * kMiB}};
    const auto payload = load_payload(64, resources, PayloadKind::ExternalKernel);
    ASSERT_TRUE(payload) << payload.error().text();
    const auto window = payload->shm_regions.window(0);
    ASSERT_TRUE(window);
    EXPECT_FALSE(payload->memory.covers(window->guest_address, 1));
    // Looks up the window's last byte as well, so that neither end of it lies in device memory.
    EXPECT_EQ(payload->memory.find_region(window->guest_address + window->size - 1), nullptr);
    EXPECT_FALSE(payload->memory.write_obj<std::uint8_t>(window->guest_address, 1));

    const auto all = payload->kvm_memory();
    ASSERT_TRUE(all);
    EXPECT_TRUE(all->covers(window->guest_address, window->size));
    const memory::GuestRegion* host = payload->window_memory(window->guest_address);
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->size(), window->size);
    EXPECT_EQ(all->host_address(window->guest_address).value(), host->host());
    // window_memory answers only for the address where a window starts; one page further in, still
    // inside the window, gives null.
    EXPECT_EQ(payload->window_memory(window->guest_address + 4096), nullptr);
}

}  // namespace
}  // namespace vmm::builder

/*
 * Builds the guest's memory and puts the payload into it. load_payload reads the firmware, lays
 * out RAM, reserves the shared-memory windows behind it, allocates both and then places a kernel
 * already in host memory, an external kernel or the firmware. A compressed kernel passes through
 * load_image, which reads the file, searches for the format's magic number, decompresses from
 * there and gives the result to load_elf_kernel. The order matters: the firmware's size shapes the
 * layout, the layout says where windows start, and the initramfs can be placed only once the
 * kernel's end is known.
 */
#include "vmm/builder/payload.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "vmm/builder/elf.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm_base/logging.hpp"

namespace vmm::builder {
namespace {

constexpr std::string_view kTarget = "vmm::builder";
constexpr std::uint64_t kMiB = 1ULL << 20;
constexpr std::size_t kBz2ReadBuffer = 8192;
// How far the decoders' output grows per round. It also has to fit the 32-bit output counters of
// zlib and bzip2, to which the room is cast.
constexpr std::size_t kOutputChunk = 1 << 20;
constexpr std::size_t kReadChunk = 1 << 20;

using Kind = MicrovmStartError::Kind;

// The returned std::unexpected converts to any std::expected with this error type, so functions
// with different results can share it.
std::unexpected<MicrovmStartError> fail(Kind kind, std::string detail = {}) {
    return std::unexpected(MicrovmStartError{kind, std::move(detail)});
}

// A view only: the string must outlive it and stay unchanged.
std::span<const std::uint8_t> as_bytes(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct ReadFailure {
    // The file holds more than the limit (`text` is empty then).
    bool too_large = false;
    std::string text{};
};

// The whole file when it holds at most `limit` bytes. A regular file's size is checked from its
// metadata before anything is read, and at most limit + 1 bytes are ever read, so a file that
// never ends (/dev/zero) or grows meanwhile costs no more than that. A FIFO is opened without
// waiting for a writer.
std::expected<std::string, ReadFailure> read_at_most(const std::string& path, std::uint64_t limit) {
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(ReadFailure{.text = os_error_text(errno)});
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(ReadFailure{.text = os_error_text(errno)});
    // Only a regular file's size is meaningful here; pipes and devices are held to the limit by
    // the read loop.
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) {
        return std::unexpected(ReadFailure{.too_large = true});
    }
    std::string content;
    // One byte more than the limit, so that an overrun shows: with a limit of 100, a 101st byte
    // proves the file too large. Capping at max_size() - 1 first keeps the + 1 from wrapping and
    // resize from throwing for a huge limit.
    const std::uint64_t cap = std::min<std::uint64_t>(limit, content.max_size() - 1) + 1;
    std::size_t done = 0;
    while (done < cap) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(cap - done, kReadChunk));
        // The string grows a chunk ahead of each read, so a small file never costs the full limit.
        // The unused tail is cut off after the loop.
        content.resize(done + want);
        const ssize_t n = ::read(fd.get(), content.data() + done, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{.text = os_error_text(errno)});
        }
        // The end of the file. A FIFO without a writer also ends here and reads as empty, while
        // one whose writer has sent nothing yet fails above with EAGAIN.
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    if (done > limit) return std::unexpected(ReadFailure{.too_large = true});
    return content;
}

// Room for the next piece of decoded output when `produced` bytes of at most `limit` exist: one
// byte past the limit at most, so that an overrun shows without a larger allocation.
std::size_t output_room(std::size_t produced, std::uint64_t limit) {
    // `produced` must not exceed `limit`, or this wraps; the decoders stop as soon as it does. The
    // result is at least 1, so a decoder always has room to go on: with a limit of 3 MiB, the room
    // is 1 MiB at the start and 1 byte once 3 MiB exist.
    const std::uint64_t left = limit - produced;
    return left < kOutputChunk ? static_cast<std::size_t>(left) + 1 : kOutputChunk;
}

std::string too_large_text(std::uint64_t limit) {
    return fmt::format("the decompressed kernel exceeds {} bytes, the guest memory's size", limit);
}

// The Image-file flavours: magic number, decoder and their error kinds.
struct ImageFormat {
    std::string_view name;  // as the log line names it
    std::array<std::uint8_t, 4> magic;
    // How many bytes of `magic` count. The three-byte formats leave the fourth at zero, and it
    // must not take part in the search.
    std::size_t magic_length;
    Kind open_error, invalid_error, decoder_error, load_error;
};

constexpr ImageFormat kGzip{"GZIP",
                            {0x1f, 0x8b, 0x08},
                            3,
                            Kind::ImageGzOpenKernel,
                            Kind::ImageGzInvalid,
                            Kind::ImageGzDecoder,
                            Kind::ImageGzLoadKernel};
constexpr ImageFormat kBzip2{"BZIP2",
                             {'B', 'Z', 'h'},
                             3,
                             Kind::ImageBz2OpenKernel,
                             Kind::ImageBz2Invalid,
                             Kind::ImageBz2Decoder,
                             Kind::ImageBz2LoadKernel};
// The zstd decoder keeps what it decoded before an error, so it has no decoder error of its own.
constexpr ImageFormat kZstd{"ZSTD",
                            {0x28, 0xb5, 0x2f, 0xfd},
                            4,
                            Kind::ImageZstdOpenKernel,
                            Kind::ImageZstdInvalid,
                            Kind::ImageZstdLoadKernel,
                            Kind::ImageZstdLoadKernel};

// One gzip member (RFC 1952) of at most `limit` decoded bytes; bytes after it are ignored.
std::expected<std::vector<std::uint8_t>, std::string> gunzip(std::span<const std::uint8_t> input,
                                                             std::uint64_t limit) {
    // Zeroed because inflateInit2 reads the allocator fields and the input pointer; null
    // allocators select zlib's own.
    z_stream stream{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK)
        return std::unexpected(std::string("cannot start inflate"));
    std::vector<std::uint8_t> output;
    // next_in is set just once, because inflate moves it forward itself. The cast is needed as the
    // field is not const; inflate does not write to its input.
    stream.next_in = const_cast<Bytef*>(input.data());
    std::size_t remaining = input.size();
    std::string failure;
    while (true) {
        // avail_in has only 32 bits, so a larger input is announced in several parts.
        if (stream.avail_in == 0 && remaining > 0) {
            const auto chunk =
                static_cast<uInt>(std::min<std::size_t>(remaining, std::numeric_limits<uInt>::max()));
            stream.avail_in = chunk;
            remaining -= chunk;
        }
        const std::size_t before = output.size();
        const std::size_t room = output_room(before, limit);
        output.resize(before + room);
        // Set anew in each round, because the resize may have moved the output.
        stream.next_out = output.data() + before;
        stream.avail_out = static_cast<uInt>(room);
        const int result = inflate(&stream, Z_NO_FLUSH);
        // Trims the output to what was really written: with 1048576 bytes of room and 1000 left
        // over, 1047576 stay.
        output.resize(before + (room - stream.avail_out));
        // Checked before the end of the stream, so that a kernel whose very last byte exceeds the
        // limit is still refused.
        if (output.size() > limit) {
            failure = too_large_text(limit);
            break;
        }
        if (result == Z_STREAM_END) break;
        // Z_BUF_ERROR means only that no progress was possible in this round; the check for a
        // cut-off member below decides whether that is the end.
        if (result != Z_OK && result != Z_BUF_ERROR) {
            failure = stream.msg != nullptr ? stream.msg : fmt::format("inflate error {}", result);
            break;
        }
        // Out of input with room left for output: the member was cut short.
        if (stream.avail_in == 0 && remaining == 0 && stream.avail_out != 0) {
            failure = "unexpected end of stream";
            break;
        }
    }
    // Every way out of the loop passes here, so the decoder's memory is released on success and
    // failure alike.
    inflateEnd(&stream);
    if (!failure.empty()) return std::unexpected(failure);
    return output;
}

// One bzip2 stream of at most `limit` decoded bytes, fed through an 8192-byte buffer; bytes
// after it are ignored.
std::expected<std::vector<std::uint8_t>, std::string> bunzip2(std::span<const std::uint8_t> input,
                                                              std::uint64_t limit) {
    // Null allocator fields select the library's malloc and free.
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK)
        return std::unexpected(std::string("cannot start bzip2"));
    std::array<char, kBz2ReadBuffer> buffer{};
    std::vector<std::uint8_t> output;
    std::size_t consumed = 0;
    std::string failure;
    while (true) {
        // The buffer is refilled only once it is used up, so input not yet decoded is not
        // overwritten. next_in goes back to its start each time.
        if (stream.avail_in == 0 && consumed < input.size()) {
            const std::size_t chunk = std::min(buffer.size(), input.size() - consumed);
            std::memcpy(buffer.data(), input.data() + consumed, chunk);
            consumed += chunk;
            stream.next_in = buffer.data();
            stream.avail_in = static_cast<unsigned>(chunk);
        }
        const std::size_t before = output.size();
        const std::size_t room = output_room(before, limit);
        output.resize(before + room);
        stream.next_out = reinterpret_cast<char*>(output.data() + before);
        stream.avail_out = static_cast<unsigned>(room);
        const int result = BZ2_bzDecompress(&stream);
        output.resize(before + (room - stream.avail_out));
        // As in gunzip, the limit comes before the end of the stream.
        if (output.size() > limit) {
            failure = too_large_text(limit);
            break;
        }
        if (result == BZ_STREAM_END) break;
        if (result != BZ_OK) {
            failure = fmt::format("bzip2 error {}", result);
            break;
        }
        // A stream that was cut short keeps returning BZ_OK without progress, so this test is what
        // ends the loop for it.
        if (stream.avail_in == 0 && consumed == input.size() && stream.avail_out != 0) {
            failure = "unexpected end of stream";
            break;
        }
    }
    BZ2_bzDecompressEnd(&stream);
    if (!failure.empty()) return std::unexpected(failure);
    return output;
}

// Everything zstd decodes from the input, frame after frame, up to the first error or the end;
// more than `limit` bytes is the only failure.
std::expected<std::vector<std::uint8_t>, std::string> unzstd(std::span<const std::uint8_t> input,
                                                             std::uint64_t limit) {
    std::vector<std::uint8_t> output;
    ZSTD_DStream* stream = ZSTD_createDStream();
    // Without a decoder the output is empty, which load_image then reports as a kernel that does
    // not load.
    if (stream == nullptr) return output;
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    bool too_large = false;
    while (true) {
        const std::size_t before = output.size();
        const std::size_t room = output_room(before, limit);
        output.resize(before + room);
        ZSTD_outBuffer out{output.data() + before, room, 0};
        const std::size_t result = ZSTD_decompressStream(stream, &out, &in);
        // out.pos counts the bytes written in this round; the rest of the room is dropped.
        output.resize(before + out.pos);
        if (output.size() > limit) {
            too_large = true;
            break;
        }
        // Not reported, because other data may follow the last frame. The kernel decoded up to
        // there is kept, and if it is incomplete load_elf_kernel gets to judge it.
        if (ZSTD_isError(result)) break;
        // All input taken and the output not full: nothing more is coming.
        if (in.pos == in.size && out.pos < out.size) break;
    }
    ZSTD_freeDStream(stream);
    if (too_large) return std::unexpected(too_large_text(limit));
    return output;
}

// The offset of the first match anywhere in the file, so whatever stands before the compressed
// data is passed over. Later matches are not tried if decoding from this one fails.
std::optional<std::size_t> find_magic(std::span<const std::uint8_t> bytes, const ImageFormat& format) {
    const std::span<const std::uint8_t> magic(format.magic.data(), format.magic_length);
    auto it = std::search(bytes.begin(), bytes.end(), magic.begin(), magic.end());
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin());
}

// An Image file and the kernel decompressed from it each hold at most `limit` bytes (the guest
// memory's size: a kernel larger than that cannot be one for this guest).
std::expected<LoadedKernel, MicrovmStartError> load_image(const memory::GuestMemory& memory,
                                                          const std::string& path, const ImageFormat& format,
                                                          std::uint64_t limit) {
    auto file = read_at_most(path, limit);
    if (!file) {
        // Both outcomes use the format's open error; only the text tells an unreadable file from
        // one that is too large.
        if (!file.error().too_large) return fail(format.open_error, file.error().text);
        return fail(format.open_error,
                    fmt::format("the Image file holds more than {} bytes, the guest memory's size", limit));
    }
    const auto bytes = as_bytes(*file);
    const auto offset = find_magic(bytes, format);
    if (!offset) return fail(format.invalid_error);
    log_debug(kTarget, "Found {} header on Image file at: 0x{:x}", format.name, *offset);
    // A view into `file`, which therefore has to live until decoding is done.
    const auto compressed = bytes.subspan(*offset);

    // The format is recognised by its address, so callers must pass one of the three constants
    // themselves: a copy of kZstd would end up in bunzip2.
    auto decoded = &format == &kZstd   ? unzstd(compressed, limit)
                   : &format == &kGzip ? gunzip(compressed, limit)
                                       : bunzip2(compressed, limit);
    if (!decoded) return fail(format.decoder_error, decoded.error());
    auto loaded = load_elf_kernel(memory, ElfBytes(*decoded));
    if (!loaded) return fail(format.load_error, loaded.error().text());
    return *loaded;
}

std::expected<LoadedKernel, MicrovmStartError> load_elf_file(const memory::GuestMemory& memory,
                                                             const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Kind::ElfOpenKernel, os_error_text(errno));
    // ElfFile only borrows the descriptor, so this owner must stay in scope until load_elf_kernel
    // has finished.
    const base::Fd owner(fd);
    auto image = ElfFile::open(fd);
    if (!image) return fail(Kind::ElfLoadKernel, os_error_text(image.error()));
    auto loaded = load_elf_kernel(memory, *image);
    if (!loaded) return fail(Kind::ElfLoadKernel, loaded.error().text());
    return *loaded;
}

}  // namespace

std::optional<ShmRegionManager::Window> ShmRegionManager::reserve(std::size_t device_index,
                                                                  std::uint64_t size,
                                                                  std::uint64_t page_size) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Keeps the rounding below from wrapping for sizes close to 2^64.
    if (size > max - (page_size - 1)) return std::nullopt;
    // Rounds up to whole pages; the mask works only if `page_size` is a power of two. With
    // 4096-byte pages, 5000 becomes (5000 + 4095) & ~4095 = 8192.
    const std::uint64_t rounded = (size + page_size - 1) & ~(page_size - 1);
    // Checked before anything is stored, so a refused request changes neither the cursor nor the
    // windows.
    if (rounded > max - cursor_) return std::nullopt;
    const Window window{cursor_, rounded};
    // A second request for the same index replaces its window, but the cursor still moves on and
    // the earlier addresses are not reused.
    windows_[device_index] = window;
    cursor_ += rounded;
    return window;
}

std::optional<ShmRegionManager::Window> ShmRegionManager::window(std::size_t device_index) const {
    auto it = windows_.find(device_index);
    if (it == windows_.end()) return std::nullopt;
    return it->second;
}

memory::MemoryResult<memory::GuestMemory> LoadedPayload::kvm_memory() const {
    // The windows are added to a copy, so the payload's own `memory` remains RAM and kernel
    // without them.
    memory::GuestMemory all = memory;
    for (const auto& window : shm_memory) {
        auto with_window = all.with_region(window);
        if (!with_window) return std::unexpected(with_window.error());
        all = std::move(*with_window);
    }
    return all;
}

const memory::GuestRegion* LoadedPayload::window_memory(std::uint64_t guest_address) const {
    for (const auto& window : shm_memory) {
        // Only a window's exact start matches, not an address inside it. The pointer refers into
        // `shm_memory`, so it is good only while the payload lives and that vector is unchanged.
        if (window.start() == guest_address) return &window;
    }
    return nullptr;
}

std::expected<LoadedPayload, MicrovmStartError> load_payload(std::uint64_t mem_size_mib,
                                                             const MicrovmResources& resources,
                                                             PayloadKind kind) {
    const std::uint64_t page_size = x86_64::host_page_size();

    // 1. Firmware bytes, read now.
    std::optional<std::string> firmware;
    if (resources.firmware_path) {
        // Refused before the file is touched, so this error does not depend on whether the
        // firmware can be read.
        if (kind == PayloadKind::KernelMmap) {
            return fail(Kind::FirmwareWithKernelBundle,
                        "firmware cannot be combined with a kernel image laid out in memory");
        }
        // The firmware ends at 4 GiB, above the APIC pages of the MMIO gap.
        auto bytes = read_at_most(*resources.firmware_path, x86_64::kMaxFirmwareSize);
        // Only a real read failure is reported as such. A file over the limit and an empty one
        // both go on to the next check, whose text says "more than" the maximum or "0".
        if (!bytes && !bytes.error().too_large) return fail(Kind::FirmwareRead, bytes.error().text);
        if (!bytes || bytes->empty()) {
            return fail(
                Kind::FirmwareInvalidAddress,
                fmt::format("a firmware of {} bytes does not fit between the local APIC page and 4 GiB "
                            "(at most {} bytes)",
                            bytes ? "0" : "more than " + std::to_string(x86_64::kMaxFirmwareSize),
                            x86_64::kMaxFirmwareSize));
        }
        firmware = std::move(*bytes);
    }

    // 2, 3. The RAM layout.
    if (mem_size_mib > std::numeric_limits<std::uint64_t>::max() / kMiB) {
        return fail(Kind::GuestMemoryMmap, "memory size too large");
    }
    const std::uint64_t mem_size = mem_size_mib * kMiB;
    std::optional<x86_64::KernelRange> kernel_range;
    const KernelBundle* bundle = nullptr;
    if (kind == PayloadKind::KernelMmap) {
        if (!resources.kernel_bundle) return fail(Kind::InvalidKernelBundle, "no kernel bundle");
        bundle = &*resources.kernel_bundle;
        const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
        // An end past 2^64 is held at the maximum. Wrapped, it would look small and pass for a
        // kernel inside RAM.
        const std::uint64_t end =
            bundle->size > max - bundle->guest_addr ? max : bundle->guest_addr + bundle->size;
        // The layout hears of the kernel only if it ends within RAM: with 512 MiB, a 32 MiB kernel
        // at 16 MiB ends at 48 MiB and is passed on. In either case its region is added in step 6.
        if (end <= mem_size) kernel_range = x86_64::KernelRange{bundle->guest_addr, bundle->size};
    }
    const std::optional<std::uint64_t> firmware_size =
        firmware ? std::optional<std::uint64_t>(firmware->size()) : std::nullopt;
    auto arranged = x86_64::arch_memory_regions(mem_size, kernel_range, firmware_size, page_size);
    if (!arranged) return fail(Kind::GuestMemoryMmap, arranged.error());
    auto& layout = *arranged;

    // 4. Shared-memory windows after RAM.
    ShmRegionManager shm(layout.info.shm_start);
    for (std::size_t index = 0; index < resources.fs_devices.size(); ++index) {
        const auto& size = resources.fs_devices[index].shm_size;
        // A device without a window takes up no addresses but keeps its index. If devices 0 and 2
        // ask for one, the windows are stored under 0 and 2, the numbers to look them up by.
        if (!size) continue;
        auto window = shm.reserve(index, *size, page_size);
        if (!window) return fail(Kind::ShmCreate, "OutOfSpace");
    }

    // 5. Guest memory: RAM, and apart from it the windows.
    auto memory = memory::GuestMemory::anonymous(layout.regions);
    if (!memory) return fail(Kind::GuestMemoryMmap, memory.error().text());
    // Kept out of `memory`, so that loading the payload works on RAM alone; kvm_memory joins the
    // two.
    std::vector<memory::GuestRegion> windows;
    for (const auto& [index, window] : shm.windows()) {
        auto region = memory::GuestRegion::anonymous(window.guest_address, window.size);
        if (!region) return fail(Kind::GuestMemoryMmap, region.error().text());
        windows.push_back(std::move(*region));
    }

    LoadedPayload payload{.memory = std::move(*memory),
                          .info = layout.info,
                          .shm_regions = std::move(shm),
                          .shm_memory = std::move(windows)};

    // 6. The payload.
    switch (kind) {
        case PayloadKind::KernelMmap: {
            // Zero is what builtin_kernel_bundle returns when it fails, and KVM accepts only
            // page-aligned host addresses for guest memory.
            if (bundle->host_addr == 0 || bundle->host_addr % page_size != 0) {
                return fail(Kind::InvalidKernelBundle, fmt::format("host address 0x{:x}", bundle->host_addr));
            }
            // The 64-bit boot state maps only the first GiB: an entry above it would fault at once.
            if (bundle->entry_addr >= x86_64::kIdentityMapEnd) {
                return fail(Kind::KernelEntryNotMapped,
                            fmt::format("entry 0x{:x} lies outside the boot page tables' first 0x{:x} bytes",
                                        bundle->entry_addr, x86_64::kIdentityMapEnd));
            }
            // The kernel's region must leave the devices' addresses alone.
            const std::uint64_t kernel_end =
                bundle->size > std::numeric_limits<std::uint64_t>::max() - bundle->guest_addr
                    ? std::numeric_limits<std::uint64_t>::max()
                    : bundle->guest_addr + bundle->size;
            // Both ranges exclude their end, so a kernel that stops exactly at the gap's start or
            // begins exactly at its end is accepted.
            if (bundle->guest_addr < x86_64::kMmioGapEnd && kernel_end > x86_64::kMmioGapStart) {
                return fail(
                    Kind::GuestMemoryMmap,
                    fmt::format("kernel region [0x{:x}, 0x{:x}) lies in the MMIO gap [0x{:x}, 0x{:x})",
                                bundle->guest_addr, kernel_end, x86_64::kMmioGapStart, x86_64::kMmioGapEnd));
            }
            auto* host = reinterpret_cast<std::uint8_t*>(bundle->host_addr);
            // The kernel runs from the host memory it already lies in; nothing is copied. A bundle
            // with a view passes it to the region. Without one, nothing here owns that memory, so
            // whoever mapped it must keep it mapped while the guest uses it.
            auto region =
                bundle->view ? memory::GuestRegion::kept(bundle->guest_addr, host, bundle->size, bundle->view)
                             : memory::GuestRegion::borrowed(bundle->guest_addr, host, bundle->size);
            if (!region) return fail(Kind::GuestMemoryMmap, "Failed to create GuestRegionMmap");
            // with_region returns a new GuestMemory, and `memory` is replaced only after that
            // succeeded.
            auto with_kernel = payload.memory.with_region(std::move(*region));
            if (!with_kernel) return fail(Kind::GuestMemoryMmap, with_kernel.error().text());
            payload.memory = std::move(*with_kernel);
            payload.entry_address = bundle->entry_addr;
            break;
        }
        case PayloadKind::ExternalKernel: {
            if (!resources.external_kernel) return fail(Kind::ElfOpenKernel, "no external kernel");
            const ExternalKernel& kernel = *resources.external_kernel;
            // Starts out as a failure, so the formats below that only break are reported as
            // unsupported.
            std::expected<LoadedKernel, MicrovmStartError> loaded = fail(Kind::KernelFormatUnsupported);
            switch (kernel.format) {
                case KernelFormat::Elf:
                    // Takes no size limit, because the file is copied piece by piece and each
                    // segment must lie in guest memory anyway.
                    loaded = load_elf_file(payload.memory, kernel.kernel_path);
                    break;
                case KernelFormat::ImageBz2:
                    // `mem_size` bounds both the file and the decompressed kernel, so a small file
                    // that expands enormously is stopped early.
                    loaded = load_image(payload.memory, kernel.kernel_path, kBzip2, mem_size);
                    break;
                case KernelFormat::ImageGz:
                    loaded = load_image(payload.memory, kernel.kernel_path, kGzip, mem_size);
                    break;
                case KernelFormat::ImageZstd:
                    loaded = load_image(payload.memory, kernel.kernel_path, kZstd, mem_size);
                    break;
                case KernelFormat::PeGz:
                case KernelFormat::Raw:
                    break;
            }
            if (!loaded) return std::unexpected(loaded.error());
            log_debug(kTarget, "load_external_kernel: 0x{:x}", loaded->entry);
            payload.entry_address = loaded->entry;

            if (kernel.initramfs_path) {
                // More than the guest's memory cannot fit anywhere in it.
                auto initrd = read_at_most(*kernel.initramfs_path, mem_size);
                if (!initrd && !initrd.error().too_large) return fail(Kind::InitrdRead, initrd.error().text);
                if (!initrd) {
                    return fail(
                        Kind::InitrdLoad,
                        fmt::format("an initramfs of more than {} bytes does not fit in the guest's memory",
                                    mem_size));
                }
                // Below the MMIO gap (the zero page holds 32 bits of its address) and above the
                // kernel's last byte, whatever size the file has now.
                auto address = x86_64::place_initrd(payload.memory, loaded->end, initrd->size(), page_size);
                if (!address) return fail(Kind::InitrdLoad, address.error());
                if (auto written = payload.memory.write(*address, as_bytes(*initrd)); !written) {
                    return fail(Kind::InitrdLoad, written.error().text());
                }
                // The address is kept in two places, the layout info and the placement, and they
                // must agree. The size is the file's own, not rounded up to pages.
                payload.info.initrd_addr = *address;
                payload.initrd = x86_64::InitrdPlacement{*address, initrd->size()};
            }
            // The payload's own line, which compose_kernel_cmdline puts before the prolog and the
            // default.
            payload.cmdline = kernel.cmdline;
            break;
        }
        case PayloadKind::Firmware:
            // Only the entry point is set here; the firmware's bytes follow in step 7.
            payload.entry_address = x86_64::kFirmwareEntry;
            break;
    }

    // 7. Firmware bytes below 4 GiB.
    if (firmware && kind != PayloadKind::ExternalKernel) {
        if (auto written = payload.memory.write(payload.info.firmware_addr, as_bytes(*firmware)); !written) {
            return fail(Kind::FirmwareInvalidAddress, written.error().text());
        }
    }
    return payload;
}

}  // namespace vmm::builder

// The guest controls every byte of a file-system request. This feeds the FUSE server sequences
// of requests, each laid in guest memory as one descriptor chain (the request split over a few
// readable buffers, the reply room over a few writable ones), over a fresh passthrough file
// system of a temporary shared directory. The directory holds bait: symbolic links to files
// beside it, a FIFO and a directory. Nothing may crash, hang, or change anything
// outside the shared directory (checked after every input); files are capped in size so that
// the host's disk is never filled.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devices/virtio/fs/linux/passthrough.hpp"
#include "devices/virtio/fs/server.hpp"
#include "devices/virtio/queue.hpp"
#include "fuzz_input.hpp"

using namespace devices::virtio;
namespace files = std::filesystem;

namespace {

constexpr std::uint64_t kMemorySize = 4 << 20;
constexpr std::uint64_t kDescTable = 0x0;
constexpr std::uint64_t kAvailRing = 0x400;
constexpr std::uint64_t kUsedRing = 0x800;
constexpr std::uint16_t kQueueSize = 16;
constexpr std::uint64_t kRequestAt = 0x1000;
constexpr std::uint64_t kRequestRoom = 0x1f000;
constexpr std::uint64_t kReplyAt = 0x20000;
constexpr std::uint64_t kReplyRoom = kMemorySize - kReplyAt;
constexpr std::uint64_t kWindowSize = 1 << 20;
constexpr rlim_t kFileSizeLimit = 16 << 20;

// What must not change: every file beside the shared directory, with its mode, owner, size and
// modification time, and the list of names in the base directory.
std::string fingerprint(const files::path& base) {
    std::string text;
    std::vector<files::path> pending{base};
    while (!pending.empty()) {
        files::path path = pending.back();
        pending.pop_back();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            text += path.string() + " missing\n";
            continue;
        }
        // The base directory's link count follows the shared directory's coming and going.
        if (path != base)
            text += path.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                    std::to_string(st.st_gid) + " " + std::to_string(st.st_nlink) + "\n";
        if (S_ISDIR(st.st_mode)) {
            // The directory's own mtime changes when the shared directory is made anew; only
            // its names count.
            std::error_code error;
            for (const auto& entry : files::directory_iterator(path, error)) {
                if (path == base && entry.path().filename() == "shared") continue;
                pending.push_back(entry.path());
            }
        } else {
            text += " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) +
                    "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
        }
    }
    return text;
}

struct Fixture {
    Fixture() {
        // Writes beyond this fail with EFBIG instead of filling the disk.
        const rlimit limit{kFileSizeLimit, kFileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        char pattern[] = "/tmp/virtiofs-fuzz-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) std::abort();
        base = pattern;
        shared = base / "shared";
        outside = base / "outside";
        files::create_directories(outside / "dir");
        write(outside / "secret", "secret\n", 0600);
        write(outside / "dir" / "inner", "inner\n", 0644);
        expected = fingerprint(base);
        // A finished run leaves nothing behind; a crash leaves the tree for a look.
        static const files::path removed_at_exit = base;
        std::atexit([] {
            std::error_code ignored;
            files::remove_all(removed_at_exit, ignored);
        });

        const GuestMemory::RegionSpec spec{0, kMemorySize};
        memory = GuestMemory::anonymous(std::span(&spec, 1)).value();
        void* area = ::mmap(nullptr, kWindowSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (area == MAP_FAILED) std::abort();
        window = VirtioShmRegion{reinterpret_cast<std::uint64_t>(area), 0x100000000ULL, kWindowSize};
        exit_code = std::make_shared<std::atomic<std::int32_t>>(0);
    }

    static void write(const files::path& path, const std::string& text, mode_t mode) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        ::close(fd);
    }

    // The shared directory as every input finds it.
    void reset_shared() {
        std::error_code error;
        files::remove_all(shared, error);
        if (error || ::mkdir(shared.c_str(), 0755) != 0) std::abort();
        ::mkdir((shared / "d").c_str(), 0755);
        write(shared / "f", "contents of f\n", 0644);
        write(shared / "d" / "g", std::string(5000, 'g'), 0644);
        ::symlink("../outside", (shared / "escape").c_str());
        ::symlink("../outside/secret", (shared / "secret-link").c_str());
        ::mkfifo((shared / "pipe").c_str(), 0644);
    }

    files::path base, shared, outside;
    std::string expected;
    GuestMemory memory;
    VirtioShmRegion window;
    fs::VmmExitCode exit_code;
};

// One request in guest memory as a chain; the server serves it.
void serve_one(Fixture& fixture, fs::FuseServer& server, Input& in, Queue& queue, std::uint16_t& avail_idx) {
    const GuestMemory& memory = fixture.memory;
    const auto shape = in.take<std::uint8_t>();
    const auto opcode = in.take<std::uint8_t>();
    const auto nodeid_choice = in.take<std::uint8_t>();
    const auto body_length = in.take<std::uint16_t>() % 8192;
    const auto reply_choice = in.take<std::uint32_t>();

    const std::uint8_t* body = nullptr;
    const std::size_t body_size = in.take_bytes(body_length, &body);
    const std::uint64_t request_size = 40 + body_size;
    // The in-header: mostly a consistent one, so that handlers are reached.
    std::uint8_t header[40] = {};
    const std::uint32_t len = (shape & 0x80) ? reply_choice ^ static_cast<std::uint32_t>(body_size)
                                             : static_cast<std::uint32_t>(request_size);
    const std::uint32_t op = (shape & 0x40) ? opcode : opcode % 52;
    const std::uint64_t unique = avail_idx;
    const std::uint64_t nodeid =
        nodeid_choice < 240 ? nodeid_choice % 12 : 0xffffffffffffff00ULL | nodeid_choice;
    const std::uint32_t uid = (shape & 0x20) ? 1000 : 0;
    std::memcpy(header + 0, &len, 4);
    std::memcpy(header + 4, &op, 4);
    std::memcpy(header + 8, &unique, 8);
    std::memcpy(header + 16, &nodeid, 8);
    std::memcpy(header + 24, &uid, 4);
    std::memcpy(header + 28, &uid, 4);
    (void)memory.write(kRequestAt, std::span<const std::uint8_t>(header, 40));
    if (body_size != 0) (void)memory.write(kRequestAt + 40, std::span(body, body_size));

    // Readable buffers: the request split once or twice; writable ones: the reply room, once
    // split, sized by the input (from nothing to the whole area).
    struct Desc {
        std::uint64_t addr;
        std::uint32_t len;
        std::uint16_t flags;
    };
    std::vector<Desc> descs;
    const std::uint64_t cut =
        (shape & 0x10) && request_size > 1 ? 1 + reply_choice % (request_size - 1) : request_size;
    descs.push_back({kRequestAt, static_cast<std::uint32_t>(cut), 0});
    if (cut < request_size)
        descs.push_back({kRequestAt + cut, static_cast<std::uint32_t>(request_size - cut), 0});
    const std::uint64_t room = (shape & 0x08) ? reply_choice % 64 : reply_choice % (kReplyRoom + 1);
    if (room != 0) {
        const std::uint64_t first = (shape & 0x04) ? (room + 1) / 2 : room;
        descs.push_back({kReplyAt, static_cast<std::uint32_t>(first), VIRTQ_DESC_F_WRITE});
        if (first < room) {
            descs.push_back(
                {kReplyAt + first + 4096, static_cast<std::uint32_t>(room - first), VIRTQ_DESC_F_WRITE});
        }
    }
    for (std::size_t i = 0; i < descs.size(); ++i) {
        const std::uint64_t at = kDescTable + 16 * i;
        const bool last = i + 1 == descs.size();
        const std::uint16_t flags =
            static_cast<std::uint16_t>(descs[i].flags | (last ? 0 : VIRTQ_DESC_F_NEXT));
        const std::uint16_t next = static_cast<std::uint16_t>(last ? 0 : i + 1);
        (void)memory.write_obj(at, descs[i].addr);
        (void)memory.write_obj(at + 8, descs[i].len);
        (void)memory.write_obj(at + 12, flags);
        (void)memory.write_obj(at + 14, next);
    }
    (void)memory.write_obj(kAvailRing + 4 + 2 * (avail_idx % kQueueSize), std::uint16_t{0});
    ++avail_idx;
    (void)memory.store_u16(kAvailRing + 2, avail_idx, std::memory_order_release);
    auto chain = queue.pop(memory);
    if (!chain) std::abort();  // a chain laid out as above is always valid
    const std::optional<VirtioShmRegion> window =
        (shape & 0x02) ? std::optional<VirtioShmRegion>(fixture.window) : std::nullopt;
    (void)server.handle_chain(memory, *chain, window, fixture.exit_code);
    (void)queue.add_used(memory, chain->index, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    Input in{data, size};
    fixture.reset_shared();

    const auto flags = in.take<std::uint8_t>();
    auto config = fs::PassthroughConfig{};
    config.root_dir = fixture.shared.string();
    config.allow_root_removal = flags & 1;
    config.writeback = flags & 2;
    auto passthrough = fs::PassthroughFs::create(std::move(config));
    if (!passthrough) std::abort();
    fs::FuseServer server(std::move(*passthrough),
                          (flags & 4) ? fs::ServerMode::ReadOnly : fs::ServerMode::ReadWrite);

    Queue queue(kQueueSize);
    queue.size = kQueueSize;
    queue.ready = true;
    queue.desc_table = kDescTable;
    queue.avail_ring = kAvailRing;
    queue.used_ring = kUsedRing;
    (void)fixture.memory.store_u16(kAvailRing + 2, 0, std::memory_order_release);
    (void)fixture.memory.store_u16(kUsedRing + 2, 0, std::memory_order_release);
    std::uint16_t avail_idx = 0;
    for (int i = 0; i < 32 && in.size >= 9; ++i) serve_one(fixture, server, in, queue, avail_idx);

    if (fingerprint(fixture.base) != fixture.expected) {
        std::fprintf(stderr, "changed outside the shared directory:\n%s\nexpected:\n%s\n",
                     fingerprint(fixture.base).c_str(), fixture.expected.c_str());
        std::abort();
    }
    return 0;
}

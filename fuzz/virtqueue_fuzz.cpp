// The guest controls every byte of the rings and descriptors. This lays fuzzer-chosen descriptor
// tables, available rings and request headers in guest memory and drives the queue (pop and
// add_used, notification decisions), the descriptor reader and writer, and the block device's
// request handling against a small raw image. Nothing may reach outside guest memory or the
// image (AddressSanitizer watches the host side; the image must keep its size), hang or crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devices/virtio/block/device.hpp"
#include "devices/virtio/descriptor_utils.hpp"
#include "devices/virtio/queue.hpp"
#include "fuzz_input.hpp"

using namespace devices::virtio;

namespace {

constexpr std::uint64_t kMemoryBase = 0;
constexpr std::uint64_t kMemorySize = 64 << 10;
// A second region right after a hole, so that chains can straddle region edges.
constexpr std::uint64_t kHighBase = 0x20000;
constexpr std::uint64_t kHighSize = 4 << 10;
constexpr std::uint64_t kImageSize = 64 << 10;

struct Fixture {
    Fixture() {
        const GuestMemory::RegionSpec specs[] = {{kMemoryBase, kMemorySize}, {kHighBase, kHighSize}};
        memory = GuestMemory::anonymous(specs).value();
        image_fd = ::memfd_create("virtqueue-fuzz-image", MFD_CLOEXEC);
        if (image_fd < 0 || ::ftruncate(image_fd, kImageSize) != 0) std::abort();
        const std::string path = "/proc/self/fd/" + std::to_string(image_fd);
        auto storage = block::image::FileStorage::open(path, true, false).value();
        auto shared = std::make_shared<block::SharedDisk>();
        shared->image = block::image::open_raw(storage).value();
        disk = std::make_unique<block::BlockDisk>(shared, block::DeviceId{}, 0);
    }
    GuestMemory memory;
    int image_fd = -1;
    std::unique_ptr<block::BlockDisk> disk;
};

// Guest addresses mostly inside memory, sometimes anywhere.
std::uint64_t address(Input& in) {
    const auto raw = in.take<std::uint64_t>();
    switch (raw & 3) {
        case 0:
            return raw;
        case 1:
            return kHighBase + ((raw >> 2) % (kHighSize + 64));
        default:
            return (raw >> 2) % (kMemorySize + 64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    Input in{data, size};
    const GuestMemory& memory = fixture.memory;

    Queue queue(in.take<std::uint8_t>() % 2 ? 256 : 16);
    queue.size = in.take<std::uint16_t>();
    queue.event_idx = in.take<std::uint8_t>() & 1;
    queue.desc_table = address(in);
    queue.avail_ring = address(in);
    queue.used_ring = address(in);
    queue.next_avail = in.take<std::uint16_t>();
    queue.next_used = in.take<std::uint16_t>();

    // The rest of the input is the guest's memory, first region then second.
    for (const auto& region : memory.regions()) {
        const std::size_t n = std::min<std::size_t>(in.size, region.size());
        std::memset(region.host(), 0, region.size());
        std::memcpy(region.host(), in.data, n);
        in.data += n;
        in.size -= n;
    }

    (void)queue.disable_notification(memory);
    for (int popped = 0; popped < 300; ++popped) {
        auto chain = queue.pop(memory);
        if (!chain) break;
        // The byte views over the same chain.
        if (auto reader = DescriptorReader::create(memory, *chain)) {
            std::uint8_t buffer[97];
            (void)reader->read(buffer);
            (void)reader->read_exact(std::span(buffer, static_cast<std::size_t>(chain->len % sizeof buffer)));
        }
        if (auto writer = DescriptorWriter::create(memory, *chain)) {
            const std::size_t space = writer->available_bytes();
            if (auto second = writer->split_at(space == 0 ? 0 : chain->index % (space + 2))) {
                const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
                (void)second->write(bytes);
                (void)writer->write_all(bytes);
            }
        }
        // And the block device's handling of it as a request.
        const auto used = devices::virtio::block::handle_chain(memory, *chain, *fixture.disk);
        if (used) (void)queue.add_used(memory, chain->index, *used);
        (void)queue.needs_notification(memory);
        if (popped % 7 == 3) queue.undo_pop();
    }
    (void)queue.enable_notification(memory);
    (void)queue.len(memory);

    if (::lseek(fixture.image_fd, 0, SEEK_END) != static_cast<off_t>(kImageSize)) std::abort();
    return 0;
}

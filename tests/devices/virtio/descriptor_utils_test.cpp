// Reader and writer views over chains in real guest memory, and their transfers to real files.

#include "devices/virtio/descriptor_utils.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/virtqueue_driver.hpp"

namespace devices::virtio {
namespace {

using test_support::Buffer;
using test_support::DriverQueue;
using test_support::GuestArena;

// Lays the buffers out as linked descriptors through the driver, then parses them back out of
// guest memory with from_table, so the tests run over a chain that went through the real parser.
DescriptorChain chain_of(GuestArena& arena, DriverQueue& driver, std::initializer_list<Buffer> buffers) {
    const auto head = driver.make_chain(buffers);
    auto chain = DescriptorChain::from_table(arena.memory(), driver.desc_table, driver.size(), head);
    EXPECT_TRUE(chain);
    return *chain;
}

// A memfd is an anonymous file that disappears with its last descriptor, so nothing has to be
// cleaned up. Writing the content leaves the file offset at its end, which does no harm because
// file_text reads with an explicit offset.
base::Fd temp_file(std::string_view content = {}) {
    base::Fd fd(::memfd_create("descriptor-test", MFD_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(base::write_all(fd.get(), content), 0);
    return fd;
}

// Seeking to the end yields the size and moves the shared file offset. The pread at offset 0
// doesn't depend on that offset, so the call can be repeated between transfers.
std::string file_text(int fd) {
    std::string text(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    return text;
}

TEST(DescriptorReaderTest, ReadsTheReadableBuffersInOrder) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    // The total must be 6 + 0 + 5 = 11: the empty buffer in the middle adds nothing and must not
    // end the walk, and the 8 writable bytes don't count.
    const auto chain = chain_of(arena, driver,
                                {{arena.put("hello "), 6},
                                 {arena.put(""), 0},
                                 {arena.put("world"), 5},
                                 {arena.allocate(8), 8, true}});
    auto reader = DescriptorReader::create(arena.memory(), chain);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->available_bytes(), 11u);
    std::string text(4, '\0');
    // Four bytes end inside the first buffer, so the next read has to resume in the middle of it.
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(text.data()), 4)));
    EXPECT_EQ(text, "hell");
    text.assign(20, '\0');
    // Asks for 20 bytes with 11 - 4 = 7 left. Unlike read_exact, read returns the short count as a
    // success, here the last two bytes of the first buffer followed by "world".
    auto n = reader->read(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 7u);
    EXPECT_EQ(text.substr(0, 7), "o world");
    EXPECT_EQ(reader->bytes_read(), 11u);
    EXPECT_EQ(reader->available_bytes(), 0u);
}

TEST(DescriptorReaderTest, TransferMayConsumeAnotherChainOnTheSameThread) {
    // Copying one chain into another from inside the first one's transfer: the buffers handed to
    // the outer transfer must stay the outer chain's, whatever the inner call does.
    struct Case {
        const char* name;
        std::size_t outer_pieces;
        std::size_t inner_pieces;
    };
    // If the two transfers shared storage for their slice lists, an inner list of 40 would
    // overwrite an outer list of 2. The counts are varied so that short and long lists meet on
    // both sides.
    const std::vector<Case> cases = {
        {"both short", 2, 3},
        {"inner longer than the outer", 2, 40},
        {"both long", 20, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestArena arena;
        // Both chains sit in one descriptor table at once, at most 20 + 40 = 60 descriptors, so
        // the queue needs more than the 16 entries used elsewhere.
        DriverQueue driver(arena, 64);
        std::vector<Buffer> outer_buffers;
        std::string expected;
        for (std::size_t i = 0; i < c.outer_pieces; ++i) {
            // One letter per buffer makes the expected string spell out the buffer order: 20
            // pieces give "a" to "t", and a slice swapped or taken from the other chain changes
            // the text.
            const std::string piece(1, static_cast<char>('a' + i % 26));
            outer_buffers.push_back({arena.put(piece), 1});
            expected += piece;
        }
        std::vector<Buffer> inner_buffers;
        for (std::size_t i = 0; i < c.inner_pieces; ++i)
            inner_buffers.push_back({arena.allocate(1), 1, true});
        const auto outer_head = driver.make_chain(outer_buffers);
        const auto inner_head = driver.make_chain(inner_buffers);
        auto outer_chain =
            DescriptorChain::from_table(arena.memory(), driver.desc_table, driver.size(), outer_head);
        auto inner_chain =
            DescriptorChain::from_table(arena.memory(), driver.desc_table, driver.size(), inner_head);
        ASSERT_TRUE(outer_chain && inner_chain);
        auto outer = DescriptorReader::create(arena.memory(), *outer_chain);
        auto inner = DescriptorWriter::create(arena.memory(), *inner_chain);
        ASSERT_TRUE(outer && inner);
        std::string seen;
        // The outer slices are looked at after the inner consume has finished. That order is the
        // point of the test: reading them first would pass even if the inner call replaced them.
        auto moved = outer->consume(
            expected.size(), [&](std::span<const VolatileSlice> slices) -> IoResult<std::size_t> {
                // The inner callback writes nothing and just reports the size of its slices as
                // done. The writer advances by the count a callback returns, which is why
                // bytes_written ends at inner_pieces.
                auto filled = inner->consume(c.inner_pieces,
                                             [](std::span<const VolatileSlice> in) -> IoResult<std::size_t> {
                                                 std::size_t n = 0;
                                                 for (const auto& slice : in) n += slice.size;
                                                 return n;
                                             });
                if (!filled) return std::unexpected(filled.error());
                for (const auto& slice : slices)
                    seen.append(reinterpret_cast<const char*>(slice.data), slice.size);
                return seen.size();
            });
        ASSERT_TRUE(moved);
        EXPECT_EQ(*moved, expected.size());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(inner->bytes_written(), c.inner_pieces);
    }
}

TEST(DescriptorReaderTest, ChainWithoutReadableDescriptorsReadsNothing) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const auto chain = chain_of(arena, driver, {{arena.allocate(16), 16, true}});
    auto reader = DescriptorReader::create(arena.memory(), chain);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->available_bytes(), 0u);
    std::uint8_t byte = 0;
    // An exhausted or empty reader answers a plain read with success and a count of 0, so callers
    // must treat 0 as the end of the data and not wait for an error.
    auto n = reader->read(std::span(&byte, 1));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
}

TEST(DescriptorReaderTest, ShortReadExactFailsAfterConsumingWhatThereWas) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const auto chain = chain_of(arena, driver, {{arena.put("abcdef"), 6}});
    auto reader = DescriptorReader::create(arena.memory(), chain);
    ASSERT_TRUE(reader);
    std::vector<std::uint8_t> bytes(10);
    // Ten bytes are wanted and six exist. The six are taken before the call fails, so the reader
    // stands at the end afterwards and the same read can't simply be tried again.
    auto result = reader->read_exact(bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_EQ(result.error().text(), "failed to fill whole buffer");
    EXPECT_EQ(reader->bytes_read(), 6u);
}

TEST(DescriptorViewsTest, BuffersOutsideTheirRegionFailConstruction) {
    GuestArena arena(1 << 20);
    const GuestAddress end = 1 << 20;
    struct Case {
        Buffer buffer;
        DescriptorError::Kind kind;
        const char* text_prefix;
    };
    // The start address picks the error: a start inside the region with an end outside it is a
    // volatile memory error, a start in no region is a failed lookup. The last case guards the
    // arithmetic: 0xfffff + 0xffffffff is 0x1000ffffe, which cut to 32 bits would be 0xffffe and
    // seem to lie inside the region.
    const Case cases[] = {
        {{end - 8, 16}, DescriptorError::Kind::VolatileMemoryError, "volatile memory error: "},
        {{end + 0x1000, 16},
         DescriptorError::Kind::FindMemoryRegion,
         "no memory region for this address range"},
        {{end - 1, 0xffffffff}, DescriptorError::Kind::VolatileMemoryError, "volatile memory error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text_prefix);
        DriverQueue driver(arena, 4);
        const auto readable = chain_of(arena, driver, {c.buffer});
        // The range is checked when the view is made, so a bad buffer is reported before any byte
        // moves.
        auto reader = DescriptorReader::create(arena.memory(), readable);
        ASSERT_FALSE(reader);
        EXPECT_EQ(reader.error().kind, c.kind);
        EXPECT_TRUE(reader.error().text().starts_with(c.text_prefix)) << reader.error().text();
        Buffer writable = c.buffer;
        // The same range is offered again as device-writable, because a reader looks just at the
        // part before the first writable descriptor and a writer at the part from there on.
        writable.writable = true;
        DriverQueue other(arena, 4);
        auto writer = DescriptorWriter::create(arena.memory(), chain_of(arena, other, {writable}));
        ASSERT_FALSE(writer);
        EXPECT_EQ(writer.error().kind, c.kind);
    }
}

// Both views from one walk are the views that DescriptorReader::create and
// DescriptorWriter::create make: the same buffers in the same order, or the same error, the
// readable part's when both parts are bad.
TEST(DescriptorViewsTest, OneWalkGivesTheSameViewsAsTwo) {
    GuestArena arena(1 << 20);
    const GuestAddress end = 1 << 20;
    struct Piece {
        std::uint32_t len;
        bool writable;
        GuestAddress at = 0;  // 0: fresh memory in the arena
    };
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::optional<DescriptorError::Kind> error;
    };
    std::vector<Piece> many;
    // Neighbouring buffers differ in length, 3 to 14 bytes readable and 5 to 16 writable, so a
    // lost buffer changes the totals of 102 and 126 bytes.
    for (int i = 0; i < 12; ++i) many.push_back({static_cast<std::uint32_t>(3 + i), false});
    for (int i = 0; i < 12; ++i) many.push_back({static_cast<std::uint32_t>(5 + i), true});
    // In the case with a readable buffer after the first writable one, the reader gets 4 bytes and
    // the writer 8, since the last buffer's flag no longer matters. With both parts bad the two
    // errors differ in kind, so the expected kind shows which part was reported.
    const std::vector<Case> cases{
        {"request", {{16, false}, {4096, true}, {1, true}}, std::nullopt},
        {"readable only", {{6, false}, {0, false}, {5, false}}, std::nullopt},
        {"writable only", {{8, true}, {9, true}}, std::nullopt},
        {"readable after the first writable", {{4, false}, {4, true}, {4, false}}, std::nullopt},
        {"more buffers than held inline", many, std::nullopt},
        {"bad readable buffer",
         {{16, false, end + 0x1000}, {8, true}},
         DescriptorError::Kind::FindMemoryRegion},
        {"bad writable buffer",
         {{16, false}, {16, true, end - 8}},
         DescriptorError::Kind::VolatileMemoryError},
        {"both bad",
         {{16, false, end + 0x1000}, {16, true, end - 8}},
         DescriptorError::Kind::FindMemoryRegion},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DriverQueue driver(arena, 32);
        std::vector<Buffer> buffers;
        for (const auto& piece : c.pieces) {
            // An empty piece still takes one byte of the arena to get an address of its own; its
            // descriptor keeps the length 0.
            const GuestAddress at = piece.at != 0 ? piece.at : arena.allocate(piece.len == 0 ? 1 : piece.len);
            buffers.push_back({at, piece.len, piece.writable});
        }
        const auto head = driver.make_chain(buffers);
        const auto chain =
            DescriptorChain::from_table(arena.memory(), driver.desc_table, driver.size(), head);
        ASSERT_TRUE(chain);
        auto reader = DescriptorReader::create(arena.memory(), *chain);
        auto writer = DescriptorWriter::create(arena.memory(), *chain);
        auto views = DescriptorViews::create(arena.memory(), *chain);
        ASSERT_EQ(views.has_value(), !c.error.has_value());
        if (c.error) {
            ASSERT_FALSE(reader && writer);
            // Picks the error in the order the combined walk promises: the reader's if there is
            // one, otherwise the writer's. At least one of them failed, as asserted just above.
            const DescriptorError& separate = !reader ? reader.error() : writer.error();
            EXPECT_EQ(views.error().kind, *c.error);
            EXPECT_EQ(views.error().kind, separate.kind);
            EXPECT_EQ(views.error().text(), separate.text());
            continue;
        }
        ASSERT_TRUE(reader && writer);
        EXPECT_EQ(views->reader.available_bytes(), reader->available_bytes());
        EXPECT_EQ(views->writer.available_bytes(), writer->available_bytes());
        // The writable part is everything from the first writable buffer on, in chain order.
        std::size_t first_writable = buffers.size();
        for (std::size_t i = 0; i < buffers.size(); ++i) {
            if (buffers[i].writable) {
                first_writable = i;
                break;
            }
        }
        std::vector<std::uint8_t> readable_bytes;
        // Fills the buffers after the views were made, so the bytes can match only if the views
        // refer to live guest memory. Buffer i holds the value i + 1, which makes a wrong order
        // visible.
        for (std::size_t i = 0; i < first_writable; ++i) {
            std::vector<std::uint8_t> fill(buffers[i].len, static_cast<std::uint8_t>(i + 1));
            ASSERT_TRUE(arena.memory().write(buffers[i].addr, fill));
            readable_bytes.insert(readable_bytes.end(), fill.begin(), fill.end());
        }
        std::vector<std::uint8_t> read(readable_bytes.size());
        ASSERT_TRUE(views->reader.read_exact(read));
        EXPECT_EQ(read, readable_bytes);
        std::vector<std::uint8_t> pattern(views->writer.available_bytes());
        // The values depend on the position, so swapped buffers show. They wrap from 255 to 0,
        // which the 4097 writable bytes of the "request" case do many times.
        std::iota(pattern.begin(), pattern.end(), std::uint8_t{7});
        ASSERT_TRUE(views->writer.write_all(pattern));
        std::vector<std::uint8_t> written;
        // Collects from the first writable buffer to the end of the chain whatever the later flags
        // say, the same rule the writer follows.
        for (std::size_t i = first_writable; i < buffers.size(); ++i) {
            const auto bytes = arena.get(buffers[i].addr, buffers[i].len);
            written.insert(written.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(written, pattern);
    }
}

// Guest RAM next to a region of its own (the kernel image mapped in place): a buffer that runs
// from one into the other is one buffer to the guest.
TEST(DescriptorViewsTest, BuffersMayRunAcrossAdjacentRegions) {
    // The first two regions touch at 0x10000. Nothing backs 0x20000 to 0x2ffff, so the second and
    // third don't.
    const GuestMemory::RegionSpec specs[] = {{0, 0x10000}, {0x10000, 0x10000}, {0x30000, 0x10000}};
    auto memory = GuestMemory::anonymous(specs);
    ASSERT_TRUE(memory);
    DriverQueue driver(*memory, 4, 0x1000, 0x2000, 0x3000);
    const std::string text = "across the boundary";
    // The text starts at 0xfffa: "across" fills the last 6 bytes of the first region and the other
    // 13 bytes fall into the second.
    ASSERT_TRUE(memory->write(0x10000 - 6,
                              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    driver.set_descriptor(0, 0x10000 - 6, static_cast<std::uint32_t>(text.size()), VIRTQ_DESC_F_NEXT, 1);
    // Starts at 0x1fffc and ends at 0x20004, so just 4 of the 8 bytes have memory behind them.
    driver.set_descriptor(1, 0x20000 - 4, 8, VIRTQ_DESC_F_WRITE, 0);  // runs into the gap
    auto chain = DescriptorChain::from_table(*memory, driver.desc_table, driver.size(), 0);
    ASSERT_TRUE(chain);
    // Succeeds although the chain also holds the bad writable buffer, because a reader doesn't
    // check the writable part.
    auto reader = DescriptorReader::create(*memory, *chain);
    ASSERT_TRUE(reader);
    std::string read(text.size(), '\0');
    ASSERT_TRUE(reader->read_exact(std::span(reinterpret_cast<std::uint8_t*>(read.data()), read.size())));
    EXPECT_EQ(read, text);
    auto writer = DescriptorWriter::create(*memory, *chain);
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error().kind, DescriptorError::Kind::VolatileMemoryError);
}

TEST(DescriptorWriterTest, WritableSpaceRunsToTheEndWhateverTheLaterFlags) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const GuestAddress a = arena.allocate(4), b = arena.allocate(4), c = arena.allocate(4);
    // The last buffer is flagged readable but follows a writable one, so it counts as writable
    // space: 3 x 4 = 12 bytes. The text's last four characters have to land in it.
    const auto chain = chain_of(arena, driver, {{a, 4, true}, {b, 4, true}, {c, 4, false}});
    auto writer = DescriptorWriter::create(arena.memory(), chain);
    ASSERT_TRUE(writer);
    EXPECT_EQ(writer->available_bytes(), 12u);
    const std::string text = "0123456789ab";
    ASSERT_TRUE(
        writer->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    EXPECT_EQ(arena.text(c, 4), "89ab");
    // The space is used up, so even one byte fails. write_all reports that as an error and not as
    // a short count.
    auto more = writer->write_all(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), 1));
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().text(), "failed to write whole buffer");
}

TEST(DescriptorWriterTest, SplitAtKeepsExactlyTheFirstBytes) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> lengths;
        std::size_t offset;
        bool ok;
        std::size_t first_space;
        std::size_t second_space;
    };
    // Splitting 4096 bytes at 16 divides one buffer between both parts, 16 and 4080 bytes. An
    // offset equal to the total is still valid and leaves an empty second part; one byte more, 117
    // of 116, is refused. The spaces in the refused row aren't looked at.
    const std::vector<Case> cases = {
        {"at a buffer boundary", {16, 100}, 16, true, 16, 100},
        {"inside the only buffer", {4096}, 16, true, 16, 4080},
        {"at the total space", {16, 100}, 116, true, 116, 0},
        {"past the total space", {16, 100}, 117, false, 0, 0},
        {"zero", {8}, 0, true, 0, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestArena arena;
        DriverQueue driver(arena, 16);
        std::vector<Buffer> buffers;
        for (auto length : c.lengths) buffers.push_back({arena.allocate(length), length, true});
        const auto head = driver.make_chain(buffers);
        auto chain = DescriptorChain::from_table(arena.memory(), driver.desc_table, 16, head);
        ASSERT_TRUE(chain);
        auto writer = DescriptorWriter::create(arena.memory(), *chain);
        ASSERT_TRUE(writer);
        // Shrinks writer to the first offset bytes and returns a second writer for the rest, so
        // the two can be filled independently and in either order.
        auto second = writer->split_at(c.offset);
        ASSERT_EQ(second.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(second.error().kind, DescriptorError::Kind::SplitOutOfBounds);
            EXPECT_EQ(second.error().text(),
                      "`DescriptorChain` split is out of bounds: " + std::to_string(c.offset));
            continue;
        }
        EXPECT_EQ(writer->available_bytes(), c.first_space);
        EXPECT_EQ(second->available_bytes(), c.second_space);
        // The second part starts right after the first part's bytes.
        std::vector<std::uint8_t> ones(c.second_space, 1), twos(c.first_space, 2);
        // The second part is written first, so a first part reaching past the split would
        // overwrite some ones with twos and be seen below.
        ASSERT_TRUE(second->write_all(ones));
        ASSERT_TRUE(writer->write_all(twos));
        std::vector<std::uint8_t> all;
        for (const auto& b : buffers) {
            auto bytes = arena.get(b.addr, b.len);
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        std::vector<std::uint8_t> expected(c.first_space, 2);
        expected.insert(expected.end(), c.second_space, 1);
        EXPECT_EQ(all, expected);
    }
}

TEST(DescriptorFileIoTest, ReadToAtMovesExactlyTheBytesAsked) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const auto chain = chain_of(arena, driver, {{arena.put("abcdefgh"), 8}, {arena.put("ijkl"), 4}});
    auto reader = DescriptorReader::create(arena.memory(), chain);
    ASSERT_TRUE(reader);
    auto fd = temp_file("----------------");
    FileVolatileIo file(fd.get());
    // The arguments are the byte count and then the file offset: 3 bytes go to offset 2, and the
    // dashes around them must survive.
    auto moved = reader->read_to_at(file, 3, 2);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 3u);
    EXPECT_EQ(file_text(fd.get()), "--abc-----------");
    // Across the buffer boundary, continuing right after the first three bytes.
    moved = reader->read_to_at(file, 7, 8);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 7u);
    EXPECT_EQ(file_text(fd.get()), "--abc---defghij-");
    // 12 bytes less the 3 and the 7 already moved leaves "kl".
    EXPECT_EQ(reader->available_bytes(), 2u);
}

TEST(DescriptorFileIoTest, WriteFromAtFillsAcrossBuffersAndReportsShortReads) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const GuestAddress a = arena.allocate(3), b = arena.allocate(5);
    const auto chain = chain_of(arena, driver, {{a, 3, true}, {b, 5, true}});
    auto writer = DescriptorWriter::create(arena.memory(), chain);
    ASSERT_TRUE(writer);
    auto fd = temp_file("0123456789");
    FileVolatileIo file(fd.get());
    // Six bytes from file offset 1, "123456", fill the 3-byte buffer and the first three bytes of
    // the next, whose last two stay free.
    auto moved = writer->write_from_at(file, 6, 1);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 6u);
    EXPECT_EQ(arena.text(a, 3), "123");
    EXPECT_EQ(arena.text(b, 3), "456");
    // Two bytes of space are left but the file ends after one more byte.
    moved = writer->write_from_at(file, 2, 9);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, 1u);
    // The writer advances by the bytes that really arrived, 6 + 1 = 7, and not by the 2 asked for,
    // so the remaining byte can still be filled later.
    EXPECT_EQ(writer->bytes_written(), 7u);
    EXPECT_EQ(writer->available_bytes(), 1u);
}

TEST(DescriptorFileIoTest, FailedTransferConsumesNothing) {
    GuestArena arena;
    DriverQueue driver(arena, 16);
    const auto chain = chain_of(arena, driver, {{arena.put("abcd"), 4}});
    auto reader = DescriptorReader::create(arena.memory(), chain);
    ASSERT_TRUE(reader);
    // Descriptor -1 is never open, so the system call fails with EBADF before any data moves.
    FileVolatileIo closed(-1);
    auto moved = reader->read_to_at(closed, 4, 0);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().os_error, EBADF);
    // The reader hasn't moved, so the same bytes can be sent again. This differs from read_exact,
    // which keeps what it took before failing.
    EXPECT_EQ(reader->available_bytes(), 4u);
    EXPECT_EQ(reader->bytes_read(), 0u);
}

}  // namespace
}  // namespace devices::virtio

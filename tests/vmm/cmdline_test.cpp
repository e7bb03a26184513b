// The guest kernel command line buffer and its copy into guest memory.

#include "vmm/cmdline.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vmm {
namespace {

// Guest memory as regions of bytes at guest addresses.
class FakeMemory {
public:
    // Covers start up to start + bytes.size() - 1, so it must hold at least one byte for
    // last_address() to be right.
    struct Region {
        std::uint64_t start;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Region> regions;
    bool refuse_writes = false;

    // Gives the highest address that is still inside a region, not one past it: regions at 0 and
    // 0x20000 of 0x1000 bytes each give 0x20fff. Gaps between regions do not show in the answer,
    // and without regions there is none.
    std::optional<std::uint64_t> last_address() const {
        std::optional<std::uint64_t> last;
        for (const auto& region : regions) {
            const std::uint64_t end = region.start + region.bytes.size() - 1;
            if (!last || end > *last) last = end;
        }
        return last;
    }
    // Copies only when one region holds the whole range. A range that starts in a region but runs
    // past its end copies nothing and gives false.
    bool write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
        if (refuse_writes) return false;
        for (auto& region : regions) {
            if (address >= region.start && address + bytes.size() <= region.start + region.bytes.size()) {
                std::memcpy(region.bytes.data() + (address - region.start), bytes.data(), bytes.size());
                return true;
            }
        }
        return false;
    }
};

// An empty line is not inserted, so a case with no earlier text starts from an untouched buffer.
Cmdline with_line(std::size_t capacity, std::string_view line) {
    Cmdline cmdline(capacity);
    if (!line.empty()) {
        EXPECT_TRUE(cmdline.insert_str(line));
    }
    return cmdline;
}

TEST(Cmdline, InsertStrKeepsTheLineShorterThanTheCapacity) {
    struct Case {
        std::size_t capacity;
        std::string before;
        std::string fragment;
        std::optional<CmdlineError> error;
        std::string after;
    };
    // The capacity counts the closing NUL, so 10 leaves room for 9 characters. The separating
    // space counts too: "abcd" plus "1234" makes 4 + 1 + 4 = 9 and fits, while "12345" would make
    // 10. An empty fragment still adds the space after earlier text, but not to an empty line.
    const std::vector<Case> cases{
        {10, "", "123456789", std::nullopt, "123456789"},
        {10, "", "1234567890", CmdlineError::TooLarge, ""},
        {10, "abcd", "1234", std::nullopt, "abcd 1234"},
        {10, "abcd", "12345", CmdlineError::TooLarge, "abcd"},
        {10, "abcd", "", std::nullopt, "abcd "},
        {10, "", "", std::nullopt, ""},
        {100, "abcd", "a\tb", CmdlineError::InvalidAscii, "abcd"},
        {100, "abcd", "caf\xc3\xa9", CmdlineError::InvalidAscii, "abcd"},
        {100, "abcd", "line\n", CmdlineError::InvalidAscii, "abcd"},
        {100, "abcd", std::string("nul\0", 4), CmdlineError::InvalidAscii, "abcd"},
        {100, "a", " x=y z~", std::nullopt, "a  x=y z~"},
        // The printable check comes before the size check.
        {3, "", "\x7f\x7f\x7f\x7f", CmdlineError::InvalidAscii, ""},
    };
    for (const auto& c : cases) {
        auto cmdline = with_line(c.capacity, c.before);
        auto inserted = cmdline.insert_str(c.fragment);
        if (c.error) {
            // The assertion has to stop the test here, since error() may only be read from a
            // failed result.
            ASSERT_FALSE(inserted) << c.fragment;
            EXPECT_EQ(inserted.error(), *c.error) << c.fragment;
        } else {
            EXPECT_TRUE(inserted) << c.fragment;
        }
        // Checked for refused fragments too: a failed insert must leave the earlier line whole,
        // with no stray separator.
        EXPECT_EQ(cmdline.as_str(), c.after);
    }
}

// insert() joins key and value with an equals sign, so neither may contain one, or a space. The
// length to fit is separator + key + 1 + value: "x ab=cd" has 7 characters, so it fits a capacity
// of 8 and is refused at 7.
TEST(Cmdline, InsertChecksKeyThenValue) {
    struct Case {
        std::size_t capacity;
        std::string before;
        std::string key;
        std::string value;
        std::optional<CmdlineError> error;
        std::string after;
    };
    const std::vector<Case> cases{
        {100, "", "virtio_mmio.device", "4K@0xd0000000:5", std::nullopt,
         "virtio_mmio.device=4K@0xd0000000:5"},
        {100, "root=/dev/vda", "ro", "1", std::nullopt, "root=/dev/vda ro=1"},
        {100, "x", "a=b", "c", CmdlineError::HasEquals, "x"},
        {100, "x", "a", "b c", CmdlineError::HasSpace, "x"},
        {100, "x", "a", "b\nc", CmdlineError::InvalidAscii, "x"},
        {100, "x", "a b", "c\n", CmdlineError::HasSpace, "x"},  // the key is checked first
        {100, "x", "a", "b=c", CmdlineError::HasEquals, "x"},
        {100, "x", "k\xc3\xa9", "v", CmdlineError::InvalidAscii, "x"},
        {6, "", "ab", "cde", CmdlineError::TooLarge, ""},
        {7, "", "ab", "cde", std::nullopt, "ab=cde"},
        {8, "x", "ab", "cd", std::nullopt, "x ab=cd"},
        {7, "x", "ab", "cd", CmdlineError::TooLarge, "x"},
    };
    for (const auto& c : cases) {
        auto cmdline = with_line(c.capacity, c.before);
        auto inserted = cmdline.insert(c.key, c.value);
        if (c.error) {
            ASSERT_FALSE(inserted) << c.key << "=" << c.value;
            EXPECT_EQ(inserted.error(), *c.error) << c.key << "=" << c.value;
        } else {
            EXPECT_TRUE(inserted) << c.key << "=" << c.value;
        }
        EXPECT_EQ(cmdline.as_str(), c.after);
    }
}

TEST(Cmdline, ErrorTexts) {
    const std::vector<std::pair<CmdlineError, std::string>> cases{
        {CmdlineError::CommandLineCopy, "Failed to copy the command line string to guest memory"},
        {CmdlineError::CommandLineOverflow, "Command line string overflows guest memory"},
        {CmdlineError::InvalidAscii, "Command line string contains non-printable ASCII character"},
        {CmdlineError::HasSpace, "Command line string contains a space"},
        {CmdlineError::HasEquals, "Command line string contains an equals sign"},
        {CmdlineError::TooLarge, "Command line inserting string would make command line too long"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(cmdline_error_text(error), text);
    // Pins the numeric value as well as the text, so renumbering the errors fails here.
    EXPECT_EQ(static_cast<int>(CmdlineError::TooLarge), 5);
}

// The accepted 2047 characters and the refused 2048 fix the capacity at 2048. On the full line
// even an empty fragment is refused, because its separating space would be the 2048th character.
TEST(Cmdline, TheBuildersCapacityIsTheGuestKernelsLimit) {
    Cmdline cmdline(kCmdlineCapacity);
    EXPECT_EQ(cmdline.insert_str(std::string(2048, 'a')).error(), CmdlineError::TooLarge);
    EXPECT_TRUE(cmdline.insert_str(std::string(2047, 'a')));
    EXPECT_EQ(cmdline.insert_str("").error(), CmdlineError::TooLarge);
}

// The constructor has to end the process, and its message on stderr has to contain "capacity".
TEST(Cmdline, ZeroCapacityIsAProgrammingError) { EXPECT_DEATH(Cmdline(0), "capacity"); }

// The range check takes in the NUL: 0xffe characters at 0x20001 put it at 0x20fff, the last byte,
// and one address higher it falls at 0x21000. The check compares only with the highest address, so
// a line in the gap passes it and fails at the write, with CommandLineCopy instead of
// CommandLineOverflow. For the wrapping case, 0xfffffffffffffffe + 3 comes round to 1, which must
// not pass as a low address.
TEST(LoadCmdline, CopiesTheLineWithItsNulInsideGuestMemory) {
    struct Case {
        std::string name;
        std::string line;
        std::uint64_t address;
        bool refuse_writes;
        std::optional<CmdlineError> error;
    };
    // Two regions: 0x0..0xfff and 0x20000..0x20fff.
    const std::vector<Case> cases{
        {"fits", "console=hvc0 panic=-1", 0x20000, false, std::nullopt},
        {"empty writes nothing", "", 0x30000000, true, std::nullopt},
        {"ends on the last byte", std::string(0xffe, 'x'), 0x20001, false, std::nullopt},
        {"one byte past the end", std::string(0xffe, 'x'), 0x20002, false, CmdlineError::CommandLineOverflow},
        {"address wraps", "abc", 0xffffffffffffffffull - 1, false, CmdlineError::CommandLineOverflow},
        {"write refused", "abc", 0x20000, true, CmdlineError::CommandLineCopy},
        {"in the gap between regions", "abc", 0x10000, false, CmdlineError::CommandLineCopy},
    };
    for (const auto& c : cases) {
        FakeMemory memory;
        // The 0xee fill makes the NUL check below meaningful: a zero found there must have been
        // written by load_cmdline.
        memory.regions.push_back({0, std::vector<std::uint8_t>(0x1000, 0xee)});
        memory.regions.push_back({0x20000, std::vector<std::uint8_t>(0x1000, 0xee)});
        memory.refuse_writes = c.refuse_writes;
        Cmdline cmdline(0x10000);  // room for lines that span a whole region
        ASSERT_TRUE(cmdline.insert_str(c.line));
        auto loaded = load_cmdline(memory, c.address, cmdline);
        if (c.error) {
            ASSERT_FALSE(loaded) << c.name;
            EXPECT_EQ(loaded.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(loaded) << c.name;
        // The empty line's address lies outside both regions, so the offset below would be out of
        // range for it.
        if (c.line.empty()) continue;
        const auto& bytes = memory.regions[1].bytes;
        // Each case that succeeds with text loads into the second region, so offsets count from
        // its start. A new case in the first region would need this changed.
        const std::size_t offset = c.address - 0x20000;
        EXPECT_EQ(std::string(bytes.begin() + offset, bytes.begin() + offset + c.line.size()), c.line)
            << c.name;
        EXPECT_EQ(bytes[offset + c.line.size()], 0) << c.name;
    }
}

// With no last address to compare against, even address 0 counts as past the end, and the answer
// is an overflow, not a failed copy.
TEST(LoadCmdline, NoGuestMemoryAtAllOverflows) {
    FakeMemory memory;
    Cmdline cmdline(16);
    ASSERT_TRUE(cmdline.insert_str("a"));
    EXPECT_EQ(load_cmdline(memory, 0, cmdline).error(), CmdlineError::CommandLineOverflow);
}

}  // namespace
}  // namespace vmm

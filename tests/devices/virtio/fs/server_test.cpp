// The FUSE server and the passthrough file system over a temporary directory: requests laid out
// as descriptor chains in guest memory, replies read back as the guest reads them.

#include "devices/virtio/fs/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "devices/virtio/fs/fuse_messages.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "support/virtqueue_driver.hpp"
#include "support/vmm_log.hpp"

namespace devices::virtio::fs {
namespace {

namespace stdfs = std::filesystem;
using fs_test::body;
using fs_test::Bytes;
using fs_test::Caller;
using fs_test::names;
using fs_test::Reply;
using fs_test::request;
using tavrok::test_support::CapturedVmmLog;
using tavrok::test_support::TempDir;
using test_support::Buffer;
using test_support::DriverQueue;
using test_support::GuestArena;
using Kind = FuseServerError::Kind;

// SETXATTR's structure of protocol 7.27.
struct SetxattrIn {
    // Number of value bytes that follow the attribute name and its NUL. The server compares it
    // with what the request holds: a size of 3 with the four bytes of "four" behind the name is
    // the InvalidXattrSize(3, 4) row below.
    std::uint32_t size;
    // The structure ends here, after 8 bytes, and the name starts right behind it. Adding a field
    // would shift the name in every SETXATTR request built with it.
    std::uint32_t flags;
};

// Held in 64 bits so that InitNegotiation can combine it with the second flag word shifted up by
// 32. Its value still fits the 32-bit parameter of init_body.
constexpr std::uint64_t kOfferedFlags = 0xffffffffULL;  // every flag, FUSE_INIT_EXT included
constexpr std::uint32_t kAllFlags2 = 0xffffffffU;

// Returns the whole file byte for byte. A file that cannot be opened gives an empty string too, so
// comparing with "" does not tell a missing file from an empty one.
std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Replaces whatever the file held. The stream is closed on return, so the bytes are on the host
// before the next request is sent.
void write_text(const stdfs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}
// Type and permission bits of the node itself: lstat does not follow a link, so S_ISLNK can be
// checked on the result.
mode_t host_mode(const stdfs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Builds INIT's structure word by word because its length varies: 16 bytes without `flags2`, and
// 16 + 4 + 44 = 64 bytes with it. The short form lets a test offer the extension bit while leaving
// the extension out.
Bytes init_body(std::uint32_t major, std::uint32_t minor, std::uint32_t flags,
                std::optional<std::uint32_t> flags2) {
    Bytes bytes;
    fs_test::append(bytes, major);
    fs_test::append(bytes, minor);
    fs_test::append(bytes, std::uint32_t{0x20000});  // max_readahead
    fs_test::append(bytes, flags);
    if (flags2) {
        fs_test::append(bytes, *flags2);
        // The eleven unused words that complete the 64-byte form of the structure.
        for (int i = 0; i < 11; ++i) fs_test::append(bytes, std::uint32_t{0});
    }
    return bytes;
}

// A FUSE server over a fresh temporary directory, fed through chains of one driver queue.
class Server {
public:
    // What a test can vary about its server. Tests fill it with designated initializers, which
    // must follow the declaration order, so reordering the members can break a test that sets
    // several of them.
    struct Options {
        bool allow_root_removal = false;
        ServerMode mode = ServerMode::ReadWrite;
        // Without a window SETUPMAPPING and REMOVEMAPPING are answered ENOSYS. A test that passes
        // one must keep the mapping alive as long as the server.
        std::optional<VirtioShmRegion> window{};
        // When false the constructor sends no INIT, so the test's own INIT is the first request
        // this server sees.
        bool init = true;
        std::optional<std::size_t> max_descriptors{};
        std::optional<std::uint64_t> byte_budget{};
    };
    // `result` is what the server reports to the device: the number of reply bytes written, or an
    // error when no reply could be made. An errno answered to the guest is a success here, with 16
    // in `result` and the errno in `reply`.
    struct Outcome {
        ServerResult result;
        Reply reply;
    };

    // Delegates instead of giving the other constructor a default argument: Options has default
    // member initializers, and compilers reject their use in a default argument while the
    // enclosing class is still incomplete.
    Server() : Server(Options{}) {}
    // Sets up 64 MiB of guest memory, a queue of 256 descriptors and an exit code that starts
    // unset. The shared directory is opened to everyone because some requests create files in it
    // as uid 1000, which would otherwise be refused by the host.
    explicit Server(Options options)
        : arena_(64 << 20),
          queue_(arena_, 256),
          window_(options.window),
          exit_code_(std::make_shared<std::atomic<std::int32_t>>(kExitCodeUnset)) {
        ::chmod(dir_.path().c_str(), 0777);
        auto created =
            PassthroughFs::create(PassthroughConfig{.root_dir = dir_.path().string(),
                                                    .allow_root_removal = options.allow_root_removal,
                                                    .max_descriptors = options.max_descriptors,
                                                    .byte_budget = options.byte_budget});
        EXPECT_TRUE(created);
        // The server takes the file system over by move; tests reach it afterwards through
        // server().fs().
        server_.emplace(std::move(*created), options.mode);
        if (options.init) {
            // Offers version 7.31 with every flag in both words, so the options in force
            // afterwards are the server's own choice and not limited by the guest.
            auto outcome = call(request(FUSE_INIT, 0, init_body(7, 31, kOfferedFlags, kAllFlags2)));
            EXPECT_EQ(outcome.reply.error(), 0);
        }
    }

    // The host's path of the shared directory. Tests use it to prepare files and to check effects
    // without going through the server.
    const stdfs::path& root() const { return dir_.path(); }
    // Gives access to state that no reply shows, such as lookup counts, open handles and the
    // negotiated options.
    FuseServer& server() { return *server_; }
    // The pointer is the one passed with each chain, so a value stored by an ioctl can be read
    // here right after the call.
    const VmmExitCode& exit_code() const { return exit_code_; }
    GuestArena& arena() { return arena_; }

    // Sends one request with `reply_room` bytes of writable buffers (split in pieces of
    // `pieces` bytes when given).
    Outcome call(const Bytes& bytes, std::uint32_t reply_room = 4096, std::uint32_t piece = 0) {
        // The request goes into one readable buffer, followed by the writable ones. Virtio
        // requires all readable descriptors of a chain to come before the writable ones, so this
        // order must stay.
        std::vector<Buffer> buffers;
        buffers.push_back({arena_.put(bytes), static_cast<std::uint32_t>(bytes.size())});
        // Remembers where the reply buffers lie, in chain order, so that the reply can be put
        // together once the server has run.
        std::vector<std::pair<GuestAddress, std::uint32_t>> writable;
        std::uint32_t left = reply_room;
        // Cuts the reply room into buffers: a room of 10 with pieces of 4 gives 4, 4 and 2, and a
        // piece of 0 gives a single buffer. A room of 0 adds no writable buffer at all.
        while (left > 0) {
            const std::uint32_t size = piece == 0 ? left : std::min(piece, left);
            const GuestAddress at = arena_.allocate(size);
            buffers.push_back({at, size, true});
            writable.emplace_back(at, size);
            left -= size;
        }
        // Links the buffers in the descriptor table and returns the first index. The chain is then
        // read from that table and handed to the server directly, so the call has finished when
        // handle_chain returns.
        const std::uint16_t head = queue_.make_chain(buffers);
        auto chain = DescriptorChain::from_table(arena_.memory(), queue_.desc_table, queue_.size(), head);
        EXPECT_TRUE(chain);
        Outcome outcome{server_->handle_chain(arena_.memory(), *chain, window_, exit_code_), {}};
        // Copies the whole room, not just the bytes the server wrote. Reply::data() therefore cuts
        // at the header's len, and the tests that expect a len of 0 count on untouched reply
        // memory reading as zero.
        for (auto [at, size] : writable) {
            auto part = arena_.get(at, size);
            outcome.reply.bytes.insert(outcome.reply.bytes.end(), part.begin(), part.end());
        }
        return outcome;
    }

    // Helpers for the common requests; each expects success.
    fuse_entry_out lookup(std::uint64_t parent, std::string_view name) {
        // A lookup changes state: each success adds one to the inode's lookup count. Tests that
        // compare counts or forget an exact number must include the calls they make through this
        // helper.
        auto outcome = call(request(FUSE_LOOKUP, parent, names({name})));
        EXPECT_EQ(outcome.reply.error(), 0) << name;
        return outcome.reply.out<fuse_entry_out>();
    }
    // Sends mode and umask separately, as the guest does; applying the umask is the server's part.
    // With 0777 and 022 the directory ends up 0755.
    fuse_entry_out mkdir(std::uint64_t parent, std::string_view name, std::uint32_t mode = 0755,
                         std::uint32_t umask = 0, Caller caller = {}) {
        auto outcome = call(request(FUSE_MKDIR, parent, body(fuse_mkdir_in{mode, umask}, {name}), 7, caller));
        EXPECT_EQ(outcome.reply.error(), 0) << name;
        return outcome.reply.out<fuse_entry_out>();
    }
    // CREATE: the entry and the handle.
    std::pair<fuse_entry_out, std::uint64_t> create(std::uint64_t parent, std::string_view name,
                                                    std::uint32_t mode = 0644, std::uint32_t umask = 0,
                                                    std::uint32_t flags = O_RDWR, Caller caller = {}) {
        auto outcome = call(request(
            FUSE_CREATE, parent,
            body(fuse_create_in{.flags = flags, .mode = mode, .umask = umask, .open_flags = 0}, {name}), 7,
            caller));
        EXPECT_EQ(outcome.reply.error(), 0) << name;
        // The out-header of 16 bytes, the entry of 128 and the open structure of 16 make 160.
        EXPECT_EQ(outcome.reply.len(), 160u);
        // Both structures come back in one reply, so the handle is read 128 bytes behind the
        // out-header, right after the entry.
        return {outcome.reply.out<fuse_entry_out>(),
                outcome.reply.out<fuse_open_out>(sizeof(fuse_entry_out)).fh};
    }
    // OPEN and OPENDIR take the same structure and answer with the same one, so the opcode is the
    // only difference between opening a file and a directory.
    std::uint64_t open(std::uint64_t inode, std::uint32_t flags, std::uint32_t opcode = FUSE_OPEN) {
        auto outcome = call(request(opcode, inode, body(fuse_open_in{.flags = flags, .open_flags = 0})));
        EXPECT_EQ(outcome.reply.error(), 0);
        return outcome.reply.out<fuse_open_out>().fh;
    }
    // The data follows its structure directly and `size` is taken from it, so the two agree.
    // Nothing is expected of the outcome because several tests want the write refused.
    Outcome write(std::uint64_t inode, std::uint64_t fh, std::uint64_t offset, std::string_view data) {
        Bytes bytes =
            body(fuse_write_in{.fh = fh, .offset = offset, .size = static_cast<std::uint32_t>(data.size())});
        fs_test::append(bytes, data);
        return call(request(FUSE_WRITE, inode, bytes));
    }
    // `room` has to hold the out-header as well as the data: a READ meant to return a full 1 MiB
    // needs a room of 1 MiB + 16.
    Outcome read(std::uint64_t inode, std::uint64_t fh, std::uint64_t offset, std::uint32_t size,
                 std::uint32_t room = 4096) {
        return call(request(FUSE_READ, inode, body(fuse_read_in{.fh = fh, .offset = offset, .size = size})),
                    room);
    }
    // Serves READDIR and READDIRPLUS, which share READ's structure. `size` is the guest's limit
    // for the entries and `room` the buffer behind it: a size of 8192 with 4096 bytes of room is
    // refused, while 4096 with 4096 is accepted. `offset` is 0 or the `off` of the last entry
    // received.
    Outcome listing(std::uint32_t opcode, std::uint64_t inode, std::uint64_t fh, std::uint32_t size,
                    std::uint32_t room, std::uint64_t offset = 0) {
        return call(request(opcode, inode, body(fuse_read_in{.fh = fh, .offset = offset, .size = size})),
                    room);
    }

private:
    // Declared first so that it is destroyed last: the server closes its descriptors before the
    // directory is removed. The arena likewise has to come before the queue that is built in it.
    TempDir dir_{"tavrok-fs"};
    GuestArena arena_;
    DriverQueue queue_;
    std::optional<VirtioShmRegion> window_;
    VmmExitCode exit_code_;
    // Optional because the file system it needs is created in the constructor's body. It is filled
    // there once and stays filled.
    std::optional<FuseServer> server_;
};

// The names of a READDIR reply's entries.
std::vector<std::string> dirent_names(const Bytes& data, bool plus) {
    // Walks the records by their own lengths and returns the names in the order of the reply,
    // which is the host directory's order. Callers sort them before comparing.
    std::vector<std::string> found;
    std::size_t at = 0;
    while (at < data.size()) {
        // In a READDIRPLUS reply each record starts with a 128-byte entry, and the dirent follows
        // it.
        if (plus) at += sizeof(fuse_entry_out);
        fuse_dirent dirent{};
        // A dirent that does not fit ends the walk, so a cut reply yields fewer names rather than
        // a read past the data.
        if (at + sizeof(dirent) > data.size()) break;
        std::memcpy(&dirent, data.data() + at, sizeof(dirent));
        found.emplace_back(reinterpret_cast<const char*>(data.data() + at + sizeof(dirent)), dirent.namelen);
        // Records are padded to 8 bytes. With the 24-byte dirent a one-letter name takes 24 + 1,
        // rounded up to 32; "fifth" takes 29, also 32; a ten-letter name takes 34, rounded up to
        // 40.
        at += (sizeof(dirent) + dirent.namelen + 7) & ~std::size_t{7};
    }
    return found;
}

// Malformed requests: the server answers none of them, and says why.
TEST(FuseServerTest, MalformedRequestsGetNoReply) {
    // One request with the kind of error it must produce. `debug_text` is compared only in the
    // rows that set it.
    struct Case {
        const char* what;
        Bytes bytes;
        Kind kind;
        std::string debug_text = {};
    };
    // Appends raw bytes without a NUL, which names() cannot do. It works on a copy, so the
    // structure can be built inside the table.
    auto with_bytes = [](Bytes structure, std::string_view tail) {
        fs_test::append(structure, tail);
        return structure;
    };
    // The lengths sit just below what each request needs: 39 is one short of the 40-byte
    // in-header, and 47 one short of the header plus LINK's 8-byte structure. MKDIR with 48 has
    // its structure but no byte of a name, which is a missing parameter, while one byte that is no
    // NUL is a bad string.
    const Case cases[] = {
        {"LOOKUP of an empty name", request(FUSE_LOOKUP, 1, {}), Kind::InvalidCString},
        {"LOOKUP of a name with two NULs",
         request(FUSE_LOOKUP, 1, with_bytes({}, std::string_view("a\0\0", 3))), Kind::InvalidCString},
        {"LOOKUP with len below the header", request(FUSE_LOOKUP, 1, names({"a"}), 7, {}, 39),
         Kind::InvalidHeaderLength},
        {"LINK with len 47", request(FUSE_LINK, 1, body(fuse_link_in{3}), 7, {}, 47),
         Kind::InvalidHeaderLength},
        {"MKDIR with len 48", request(FUSE_MKDIR, 1, body(fuse_mkdir_in{0755, 0})), Kind::MissingParameter},
        {"MKDIR of one byte that is no NUL",
         request(FUSE_MKDIR, 1, with_bytes(body(fuse_mkdir_in{0755, 0}), "x")), Kind::InvalidCString},
        {"SYMLINK without a NUL", request(FUSE_SYMLINK, 1, with_bytes({}, "name")), Kind::MissingParameter},
        {"SYMLINK target without a NUL", request(FUSE_SYMLINK, 1, with_bytes(names({"name"}), "target")),
         Kind::InvalidCString},
        {"RENAME with bytes behind the new name",
         request(FUSE_RENAME, 1, with_bytes(body(fuse_rename_in{1}, {"old", "new"}), "x")),
         Kind::InvalidCString},
        {"RENAME without a NUL", request(FUSE_RENAME, 1, with_bytes(body(fuse_rename_in{1}), "old")),
         Kind::MissingParameter},
        {"SETXATTR value longer than its size",
         request(FUSE_SETXATTR, 1, with_bytes(body(SetxattrIn{3, 0}, {"user.a"}), "four")),
         Kind::InvalidXattrSize, "InvalidXattrSize(3, 4)"},
        {"GETATTR without its structure", request(FUSE_GETATTR, 1, {}), Kind::DecodeMessage,
         "DecodeMessage(failed to fill whole buffer)"},
        {"READ without its structure", request(FUSE_READ, 1, Bytes(8)), Kind::DecodeMessage},
        {"BATCH_FORGET with an entry missing",
         request(FUSE_BATCH_FORGET, 1, body(fuse_batch_forget_in{2, 0})), Kind::DecodeMessage},
        {"in-header cut short", Bytes(20), Kind::DecodeMessage},
    };
    // Each row gets a new server, so an earlier request cannot influence a later one.
    for (const auto& c : cases) {
        Server server;
        auto outcome = server.call(c.bytes);
        // Must stop the test: the next lines read the error, which exists only when the result is
        // a failure.
        ASSERT_FALSE(outcome.result) << c.what;
        EXPECT_EQ(outcome.result.error().kind, c.kind)
            << c.what << ": " << outcome.result.error().debug_text();
        if (!c.debug_text.empty()) {
            EXPECT_EQ(outcome.result.error().debug_text(), c.debug_text) << c.what;
        }
        // The error goes to the device alone; the reply buffer stays untouched, so its len still
        // reads 0.
        EXPECT_EQ(outcome.reply.len(), 0u) << c.what;
    }
}

// The limits the server answers with an error reply carrying the request's unique.
TEST(FuseServerTest, LimitsAreAnsweredWithErrors) {
    // The requests carry the unique 9 instead of the default 7, so that the check below shows the
    // number being taken from the request.
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t error;
    };
    // Sizes are one past the limit. The first row only claims its length: a few bytes are really
    // there, so the header's len alone decides. The READ and WRITE rows name handles that were
    // never opened, yet get ENOMEM and not EBADF, because the size is checked before the handle.
    const Case cases[] = {
        {"request longer than the limit", request(FUSE_LOOKUP, 1, names({"a"}), 9, {}, kMaxRequestLength + 1),
         -ENOMEM},
        {"READ above 1 MiB", request(FUSE_READ, 1, body(fuse_read_in{.size = kMaxBufferSize + 1}), 9),
         -ENOMEM},
        {"WRITE above 1 MiB", request(FUSE_WRITE, 1, body(fuse_write_in{.size = kMaxBufferSize + 1}), 9),
         -ENOMEM},
        {"READDIR above 1 MiB", request(FUSE_READDIR, 1, body(fuse_read_in{.size = kMaxBufferSize + 1}), 9),
         -ENOMEM},
        {"READDIR larger than the reply room", request(FUSE_READDIR, 1, body(fuse_read_in{.size = 8192}), 9),
         -ENOMEM},
        {"GETXATTR above 1 MiB",
         request(FUSE_GETXATTR, 1, body(fuse_getxattr_in{kMaxBufferSize + 1, 0}, {"user.a"}), 9), -ENOMEM},
        {"LISTXATTR above 1 MiB",
         request(FUSE_LISTXATTR, 1, body(fuse_getxattr_in{kMaxBufferSize + 1, 0}), 9), -ENOMEM},
        {"BATCH_FORGET of 65537", request(FUSE_BATCH_FORGET, 1, body(fuse_batch_forget_in{65537, 0}), 9),
         -ENOMEM},
        {"SETUPMAPPING without a window", request(FUSE_SETUPMAPPING, 2, body(fuse_setupmapping_in{}), 9),
         -ENOSYS},
        {"REMOVEMAPPING without a window", request(FUSE_REMOVEMAPPING, 1, body(fuse_removemapping_in{0}), 9),
         -ENOSYS},
    };
    for (const auto& c : cases) {
        Server server;
        auto outcome = server.call(c.bytes);
        // Being over a limit is an ordinary answer for the guest, not a failure of the server, so
        // `result` holds the 16 bytes of the bare header.
        ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().debug_text();
        EXPECT_EQ(outcome.reply.error(), c.error) << c.what;
        EXPECT_EQ(outcome.reply.len(), 16u) << c.what;
        EXPECT_EQ(outcome.reply.header().unique, 9u) << c.what;
        EXPECT_EQ(*outcome.result, 16u) << c.what;
    }
}

// The counterpart of the first row above: a len equal to the limit gets through. Opcode 50 is
// unassigned, so ENOSYS proves that the request reached the dispatch instead of being stopped with
// ENOMEM.
TEST(FuseServerTest, RequestOfExactlyTheLimitIsDispatched) {
    Server server;
    auto outcome = server.call(request(50, 1, {}, 5, {}, kMaxRequestLength));
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.reply.error(), -ENOSYS);
    EXPECT_EQ(outcome.reply.header().unique, 5u);
}

// guest_errno takes a positive errno and returns the one the guest is given. In these rows 12, 38,
// 71, 75 and 131 pass unchanged, while 0, -1, 7, 34 and 132 become 5, which is EIO, so a failure
// can never turn into a reply with error 0.
TEST(FuseServerTest, ErrnoTranslation) {
    const std::pair<int, int> cases[] = {{34, 5},  {0, 5},   {132, 5}, {12, 12},   {38, 38},
                                         {71, 71}, {75, 75}, {7, 5},   {131, 131}, {-1, 5}};
    for (auto [in, out] : cases) EXPECT_EQ(guest_errno(in), out) << in;
}

// INIT settles which features are on. The enabled set is what the guest offers, cut down to what
// the server is capable of and to what it wants or turns on by default.
TEST(FuseServerTest, InitNegotiation) {
    const std::uint64_t wanted = FUSE_DO_READDIRPLUS | FUSE_READDIRPLUS_AUTO | FUSE_SUBMOUNTS;
    // Both words as one number: the second word of flags occupies bits 32 to 63, which is also how
    // the reply is split again further down.
    const std::uint64_t all = kOfferedFlags | (std::uint64_t{kAllFlags2} << 32);
    struct Case {
        const char* what;
        Bytes body;
        std::int32_t error;
        std::uint32_t len;
        std::uint64_t enabled;
        bool changes_options;
    };
    // Clears bit 30, FUSE_INIT_EXT. Without it the second word does not exist, so the enabled
    // flags can come only from the lower 32 bits.
    const std::uint32_t without_ext = 0xffffffffU & ~(1u << 30);
    // An older version, 7.26 or major 6, is refused with a bare header. A newer major gets a full
    // reply of 16 + 64 = 80 bytes that names the server's version but enables nothing, as the
    // protocol then has the guest send INIT again with that version.
    const Case cases[] = {
        {"7.26", init_body(7, 26, 0xffffffffU, kAllFlags2), -EPROTO, 16, 0, false},
        {"6.40", init_body(6, 40, 0xffffffffU, kAllFlags2), -EPROTO, 16, 0, false},
        {"8.0", init_body(8, 0, 0xffffffffU, kAllFlags2), 0, 80, 0, false},
        {"7.31 offering every flag", init_body(7, 31, 0xffffffffU, kAllFlags2), 0, 80,
         kCapableMask & all & (wanted | kDefaultOptions), true},
        {"7.27 without the extension", init_body(7, 27, without_ext, std::nullopt), 0, 80,
         kCapableMask & without_ext & (wanted | kDefaultOptions), true},
    };
    for (const auto& c : cases) {
        // The automatic INIT must be left out: it would already have set the options that this
        // test expects to be 0 in the rows that change nothing.
        Server server({.init = false});
        auto outcome = server.call(request(FUSE_INIT, 0, c.body));
        ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().debug_text();
        EXPECT_EQ(outcome.reply.error(), c.error) << c.what;
        EXPECT_EQ(outcome.reply.len(), c.len) << c.what;
        // A refused or postponed negotiation must leave the server's own options at 0, whatever
        // its reply contains.
        EXPECT_EQ(server.server().options(), c.changes_options ? c.enabled : 0) << c.what;
        // An error reply has no structure behind its header, so there is nothing more to compare.
        if (c.error != 0) continue;
        const auto out = outcome.reply.out<fuse_init_out>();
        EXPECT_EQ(out.major, 7u) << c.what;
        // The server names its own minor version even when the guest offers 31.
        EXPECT_EQ(out.minor, 27u) << c.what;
        EXPECT_EQ(out.flags, static_cast<std::uint32_t>(c.enabled)) << c.what;
        EXPECT_EQ(out.flags2, static_cast<std::uint32_t>(c.enabled >> 32)) << c.what;
        if (c.changes_options) {
            EXPECT_EQ(out.max_write, 1048576u) << c.what;
            // The value init_body sent, handed back unchanged.
            EXPECT_EQ(out.max_readahead, 0x20000u) << c.what;
            EXPECT_EQ(out.max_background, 0xffff) << c.what;
            // Three quarters of max_background, divided first: 65535 / 4 = 16383, times 3 is
            // 49149, or 0xbffd. Multiplying first would give a different number.
            EXPECT_EQ(out.congestion_threshold, 0xbffd) << c.what;
            EXPECT_EQ(out.time_gran, 1u) << c.what;
            // The pages needed for 1 MiB, rounded up: with 4 KiB pages 0xfffff / 4096 = 255, plus
            // 1 is 256. The result follows the host's page size.
            EXPECT_EQ(out.max_pages, 0xfffff / ::sysconf(_SC_PAGESIZE) + 1) << c.what;
        } else {
            EXPECT_EQ(out.max_write, 0u) << c.what;
            EXPECT_EQ(out.max_readahead, 0u) << c.what;
        }
    }
}

// With FUSE_INIT_EXT offered the extension must be there; without it nothing behind the first
// part is read.
TEST(FuseServerTest, InitReadsTheExtensionOnlyWhenOffered) {
    // One server takes both requests, which also shows that an INIT that failed to decode does not
    // keep a later one from succeeding.
    Server server({.init = false});
    // Promises the extension with bit 30 but ends after 16 bytes. The next request has the same
    // length without the bit and is accepted.
    auto cut = server.call(request(FUSE_INIT, 0, init_body(7, 31, 1u << 30, std::nullopt)));
    ASSERT_FALSE(cut.result);
    EXPECT_EQ(cut.result.error().kind, Kind::DecodeMessage);
    auto plain = server.call(request(FUSE_INIT, 0, init_body(7, 31, 0, std::nullopt)));
    ASSERT_TRUE(plain.result);
    EXPECT_EQ(plain.reply.out<fuse_init_out>().flags2, 0u);
}

TEST(FuseServerTest, UnassignedOpcodesAnswerEnosysAndSomeNeedNoReply) {
    // The body of 64 zero bytes is there so that ENOSYS is about the opcode and not about a short
    // request.
    for (std::uint32_t opcode : {0u, 7u, 19u, 31u, 32u, 33u, 37u, 40u, 41u, 50u, 4096u}) {
        Server server;
        auto outcome = server.call(request(opcode, 1, Bytes(64)));
        ASSERT_TRUE(outcome.result) << opcode;
        EXPECT_EQ(outcome.reply.error(), -ENOSYS) << opcode;
    }
    // These three are accepted without an answer: a result of 0 bytes tells the device that
    // nothing was written, and the reply area stays empty.
    for (std::uint32_t opcode : {FUSE_INTERRUPT, FUSE_FORGET, FUSE_DESTROY}) {
        Server server;
        auto outcome = server.call(request(opcode, 1, Bytes(64)));
        ASSERT_TRUE(outcome.result) << opcode;
        EXPECT_EQ(*outcome.result, 0u) << opcode;
        EXPECT_EQ(outcome.reply.len(), 0u) << opcode;
    }
}

// The smallest reply is the 16-byte out-header. With 8 writable bytes not even an error can be
// delivered, so the failure goes to the device instead.
TEST(FuseServerTest, ReplyRoomBelowAHeaderIsAnEncodeError) {
    Server server;
    auto outcome = server.call(request(FUSE_GETATTR, 1, body(fuse_getattr_in{})), 8);
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error().debug_text(), "EncodeMessage(failed to write whole buffer)");
    // The same for READ, whose reply carries data instead of a structure: whatever it would
    // answer, its header does not fit into 8 bytes.
    auto read = server.read(1, 0, 0, 16, 8);
    ASSERT_FALSE(read.result);
    EXPECT_EQ(read.result.error().kind, Kind::EncodeMessage);
}

TEST(FuseServerTest, ExtensionsBehindNamesAreIgnoredWithoutTheSecurityOption) {
    Server server;
    // Laid out like an extension header, a size of 16 and then a 1, followed by bytes that make no
    // valid context. The explicit length keeps the embedded NULs. That MKDIR succeeds shows these
    // bytes are not parsed.
    Bytes bytes = body(fuse_mkdir_in{0755, 0}, {"dir"});
    fs_test::append(bytes, std::string_view("\x10\0\0\0\x01\0\0\0junkjunk", 16));
    auto outcome = server.call(request(FUSE_MKDIR, 1, bytes));
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.reply.error(), 0);
    EXPECT_TRUE(stdfs::is_directory(server.root() / "dir"));
}

// Calls the parser directly, since the option that turns it on is not among those the test server
// negotiates. The bytes behind the names start with a size and a second word that gives the number
// of contexts or, for larger values, another type.
TEST(FuseServerTest, SecurityContextExtensions) {
    auto extension = [](std::uint32_t size, std::uint32_t type, std::uint32_t value_size,
                        std::string_view rest) {
        // The name "n" with its NUL takes 2 bytes, which is the offset given to the parser below.
        // The two words of a context are added only when the claimed size has room for them, so
        // shorter sizes produce a bare header.
        Bytes bytes = names({"n"});
        fs_test::append(bytes, size);
        fs_test::append(bytes, type);
        if (size >= 16) {
            fs_test::append(bytes, value_size);
            fs_test::append(bytes, std::uint32_t{0});
        }
        fs_test::append(bytes, rest);
        return bytes;
    };
    struct Case {
        const char* what;
        Bytes body;
        std::optional<Kind> kind;
        std::string name = {};
    };
    // The length of 14 is explicit because of the NUL inside: 10 letters, the NUL and the 3 bytes
    // of the value.
    const std::string with_name = std::string("security.x\0val", 14);
    // A whole context is 16 + 14 = 30 bytes. The failing rows change one number each: a size of 64
    // reaches past the 30 bytes there, and a value size of 9 past the 3 left behind the name. A
    // count of 0 is valid and yields no context, while 2 is refused.
    const Case cases[] = {
        {"none behind the name", names({"n"}), Kind::MissingExtension},
        {"header shorter than 8", extension(4, 1, 0, ""), Kind::InvalidHeaderLength},
        {"type above 32", extension(8, 33, 0, ""), Kind::DecodeMessage},
        {"supplementary groups", extension(8, 32, 0, ""), Kind::DecodeMessage},
        {"two contexts", extension(8, 2, 0, ""), Kind::DecodeMessage},
        {"no context", extension(8, 0, 0, ""), std::nullopt},
        {"context of size 0", extension(16 + 14, 1, 0, with_name), Kind::DecodeMessage},
        {"context without its name", extension(16, 1, 3, ""), Kind::MissingParameter},
        {"size past the request", extension(64, 1, 3, with_name), Kind::DecodeMessage},
        {"value past the extension", extension(16 + 14, 1, 9, with_name), Kind::DecodeMessage},
        {"a context", extension(16 + 14, 1, 3, with_name), std::nullopt, "security.x"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_request_extensions(FUSE_SECURITY_CTX, 2, c.body);
        if (c.kind) {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error().kind, *c.kind) << c.what << ": " << parsed.error().debug_text();
        } else {
            ASSERT_TRUE(parsed) << c.what << ": " << parsed.error().debug_text();
            // Two levels: the outer result says whether the bytes could be parsed, the inner
            // optional whether they held a context.
            EXPECT_EQ(parsed->has_value(), !c.name.empty()) << c.what;
            if (*parsed) {
                EXPECT_EQ((*parsed)->name, c.name) << c.what;
            }
        }
    }
    // Without the option nothing is looked at.
    auto ignored = parse_request_extensions(0, 2, extension(4, 1, 0, ""));
    // The same 4-byte size failed above as an invalid header; with the option off it is accepted
    // and yields no context.
    ASSERT_TRUE(ignored);
    EXPECT_FALSE(*ignored);
}

// Names must be single components. "..", "." and anything with a slash are refused with EINVAL
// before they can leave the directory they are looked up in.
TEST(FuseServerTest, NamesAndTheirErrors) {
    Server server;
    const auto dir = server.mkdir(1, "dir");
    const auto [file, fh] = server.create(1, "file");
    // Numbers 1 and 2 are taken by the root and the init file, so the first inode handed out is
    // above 2, and later ones are larger still.
    ASSERT_GT(dir.nodeid, 2u);
    ASSERT_GT(file.nodeid, dir.nodeid);
    EXPECT_TRUE(S_ISDIR(host_mode(server.root() / "dir")));
    EXPECT_TRUE(S_ISREG(host_mode(server.root() / "file")));
    // Made on the host, without a lookup: it gives RENAME2 an existing target here and is renamed
    // itself further down.
    write_text(server.root() / "other", "x");

    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t error;
    };
    // Each row fails and must change nothing, because the steps after the loop still need "dir" to
    // be empty and "other" to be in place.
    const Case cases[] = {
        {"LOOKUP of a missing name", request(FUSE_LOOKUP, 1, names({"missing"})), -ENOENT},
        {"LOOKUP of ..", request(FUSE_LOOKUP, dir.nodeid, names({".."})), -EINVAL},
        {"LOOKUP of .", request(FUSE_LOOKUP, 1, names({"."})), -EINVAL},
        {"LOOKUP of a path", request(FUSE_LOOKUP, 1, names({"dir/x"})), -EINVAL},
        {"LOOKUP under an unknown inode", request(FUSE_LOOKUP, 999, names({"file"})), -EBADF},
        {"MKDIR of ..", request(FUSE_MKDIR, dir.nodeid, body(fuse_mkdir_in{0755, 0}, {".."})), -EINVAL},
        {"UNLINK of a directory", request(FUSE_UNLINK, 1, names({"dir"})), -EISDIR},
        {"RMDIR of a file", request(FUSE_RMDIR, 1, names({"file"})), -ENOTDIR},
        {"RENAME2 without replacing onto a name",
         request(FUSE_RENAME2, 1,
                 body(fuse_rename2_in{.newdir = 1, .flags = RENAME_NOREPLACE}, {"file", "other"})),
         -EEXIST},
        {"RENAME out of the shared directory",
         request(FUSE_RENAME, 1, body(fuse_rename_in{1}, {"file", "../escaped"})), -EINVAL},
        {"LINK under a path", request(FUSE_LINK, 1, body(fuse_link_in{file.nodeid}, {"dir/link"})), -EINVAL},
    };
    for (const auto& c : cases) {
        auto outcome = server.call(c.bytes);
        ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().debug_text();
        EXPECT_EQ(outcome.reply.error(), c.error) << c.what;
        EXPECT_EQ(outcome.reply.header().unique, 7u) << c.what;
    }
    // The rename with "../" would have put the file beside the shared directory, so the parent is
    // checked on the host.
    EXPECT_FALSE(stdfs::exists(server.root().parent_path() / "escaped"));

    // RENAME2 drops the whiteout bit and renames.
    auto renamed = server.call(request(
        FUSE_RENAME2, 1, body(fuse_rename2_in{.newdir = dir.nodeid, .flags = 4}, {"other", "moved"})));
    // The error alone would not show the move, so the content is read under the new name. The file
    // then has to go before RMDIR can remove the directory.
    EXPECT_EQ(renamed.reply.error(), 0);
    EXPECT_EQ(read_text(server.root() / "dir" / "moved"), "x");
    EXPECT_EQ(server.call(request(FUSE_UNLINK, dir.nodeid, names({"moved"}))).reply.error(), 0);
    EXPECT_EQ(server.call(request(FUSE_RMDIR, 1, names({"dir"}))).reply.error(), 0);
    EXPECT_FALSE(stdfs::exists(server.root() / "dir"));
}

// The server recognises a file by its identity on the host and not by its name, so both links lead
// to one inode number with one lookup count.
TEST(FuseServerTest, HardLinksShareAnInodeAndForgetEndsIt) {
    Server server;
    const auto [file, fh] = server.create(1, "a");
    auto linked = server.call(request(FUSE_LINK, 1, body(fuse_link_in{file.nodeid}, {"b"})));
    ASSERT_EQ(linked.reply.error(), 0);
    EXPECT_EQ(linked.reply.out<fuse_entry_out>().nodeid, file.nodeid);
    EXPECT_EQ(linked.reply.out<fuse_entry_out>().attr.nlink, 2u);
    EXPECT_EQ(server.lookup(1, "b").nodeid, file.nodeid);
    // CREATE, LINK and LOOKUP each returned an entry for this inode, which makes three.
    EXPECT_EQ(server.server().fs().lookup_count(file.nodeid), 3u);

    // Forgets 10 of 3 lookups. The count must stop at zero and drop the inode; a subtraction that
    // wrapped around would keep it for ever.
    server.call(request(FUSE_FORGET, file.nodeid, body(fuse_forget_in{10})));
    EXPECT_FALSE(server.server().fs().lookup_count(file.nodeid));
    EXPECT_EQ(server.call(request(FUSE_GETATTR, file.nodeid, body(fuse_getattr_in{}))).reply.error(), -EBADF);
    // A forgotten number is not handed out again: the same file gets a new, larger one, so a stale
    // number in the guest cannot point to another file.
    EXPECT_GT(server.lookup(1, "a").nodeid, file.nodeid);

    // A batch with a number never handed out still applies the rest.
    const auto again = server.lookup(1, "b");
    // Both names were looked up again since the inode was dropped, once as "a" and once as "b", so
    // its count is 2 and the second entry ends it exactly.
    Bytes batch = body(fuse_batch_forget_in{2, 0});
    fs_test::append(batch, fuse_forget_one{12345, 1});
    fs_test::append(batch, fuse_forget_one{again.nodeid, 2});
    // The entry for 12345 comes first, so the inode being gone afterwards shows that the batch
    // went on past it. A batch gets no reply, not even for an unknown number.
    auto outcome = server.call(request(FUSE_BATCH_FORGET, 0, batch));
    EXPECT_EQ(outcome.reply.len(), 0u);
    EXPECT_FALSE(server.server().fs().lookup_count(again.nodeid));
}

// However much the guest forgets of the root, it stays: every name is looked up from it.
TEST(FuseServerTest, ForgettingTheRootNeverRemovesIt) {
    Server server;
    write_text(server.root() / "a", "a");
    Bytes batch = body(fuse_batch_forget_in{1, 0});
    // The largest possible count, to show that the root's count neither wraps nor reaches zero.
    fs_test::append(batch, fuse_forget_one{1, ~std::uint64_t{0}});
    const Bytes forgets[] = {request(FUSE_FORGET, 1, body(fuse_forget_in{std::uint64_t{1} << 40})),
                             request(FUSE_BATCH_FORGET, 0, batch)};
    for (const auto& forget : forgets) {
        EXPECT_EQ(server.call(forget).reply.len(), 0u);
        // The root's count stays at 1 after each form of forgetting, single and batched.
        EXPECT_EQ(server.server().fs().lookup_count(1), 1u);
        EXPECT_EQ(server.call(request(FUSE_GETATTR, 1, body(fuse_getattr_in{}))).reply.error(), 0);
        EXPECT_EQ(server.call(request(FUSE_LOOKUP, 1, names({"a"}))).reply.error(), 0);
    }
}

// A link is handed to the guest as a link, and the guest resolves it in its own tree. The server
// never goes through it, so a target outside the shared directory stays out of reach.
TEST(FuseServerTest, SymbolicLinksAreNeverFollowed) {
    Server server;
    TempDir outside("tavrok-fs-outside");
    write_text(outside.path() / "secret", "host");
    ASSERT_EQ(::symlink(outside.path().c_str(), (server.root() / "out").c_str()), 0);
    const auto link = server.lookup(1, "out");
    EXPECT_TRUE(S_ISLNK(link.attr.mode));
    // The link leads to a real directory containing "secret", so following it would succeed.
    // ENOTDIR shows that the link itself was taken as the parent.
    EXPECT_EQ(server.call(request(FUSE_LOOKUP, link.nodeid, names({"secret"}))).reply.error(), -ENOTDIR);
    auto target = server.call(request(FUSE_READLINK, link.nodeid, {}));
    const std::string outside_path = outside.path().string();
    // READLINK returns the bare text of the target, without a NUL, and does not alter a path that
    // points outside.
    EXPECT_EQ(target.reply.data(), Bytes(outside_path.begin(), outside_path.end()));
    EXPECT_NE(server.call(request(FUSE_OPENDIR, link.nodeid, body(fuse_open_in{}))).reply.error(), 0);

    // SYMLINK carries two names: first that of the new link, then its target. The target is stored
    // as text and need not exist for the server.
    auto made = server.call(request(FUSE_SYMLINK, 1, names({"mine", "/etc/passwd"})));
    ASSERT_EQ(made.reply.error(), 0);
    EXPECT_TRUE(S_ISLNK(host_mode(server.root() / "mine")));
    EXPECT_EQ(stdfs::read_symlink(server.root() / "mine"), "/etc/passwd");
}

TEST(FuseServerTest, ReadsAndWrites) {
    Server server;
    const auto [file, fh] = server.create(1, "data");
    auto written = server.write(file.nodeid, fh, 0, "hello world");
    ASSERT_EQ(written.reply.error(), 0);
    EXPECT_EQ(written.reply.out<fuse_write_out>().size, 11u);
    // A sparse write far behind the end.
    EXPECT_EQ(server.write(file.nodeid, fh, 1 << 20, "tail").reply.out<fuse_write_out>().size, 4u);
    // The hole counts towards the size: 1 MiB to the write's offset plus its 4 bytes.
    EXPECT_EQ(stdfs::file_size(server.root() / "data"), (1u << 20) + 4);

    auto head = server.read(file.nodeid, fh, 6, 5);
    // 16 bytes of header and the 5 asked for; `result` has to report the same number.
    EXPECT_EQ(head.reply.len(), 21u);
    EXPECT_EQ(head.reply.data(), Bytes({'w', 'o', 'r', 'l', 'd'}));
    EXPECT_EQ(*head.result, 21u);
    // Reading exactly at the end is no error. The guest learns of the end from a reply without
    // data.
    auto at_end = server.read(file.nodeid, fh, (1 << 20) + 4, 100);
    EXPECT_EQ(at_end.reply.error(), 0);
    EXPECT_EQ(at_end.reply.len(), 16u);

    // 1 MiB in one READ, into buffers of 4 KiB.
    auto large = server.read(file.nodeid, fh, 4, kMaxBufferSize, kMaxBufferSize + 16);
    ASSERT_TRUE(large.result);
    // Offset 4 in a file of 1 MiB + 4 bytes leaves exactly 1 MiB, so the reply is full.
    EXPECT_EQ(large.reply.len(), kMaxBufferSize + 16);
    // The last four bytes of the data are "tail", so its first letter lies at 16 + 1 MiB - 4.
    EXPECT_EQ(large.reply.bytes[16 + kMaxBufferSize - 4], 't');

    EXPECT_EQ(server.read(file.nodeid, fh + 100, 0, 4).reply.error(), -EBADF);
    // A handle used with another inode.
    const auto [other, other_fh] = server.create(1, "other");
    // A handle belongs to the inode it was opened for. Used with another it is as invalid as an
    // unknown one, for RELEASE as well as READ.
    EXPECT_EQ(server.read(other.nodeid, fh, 0, 4).reply.error(), -EBADF);
    EXPECT_EQ(server.call(request(FUSE_RELEASE, other.nodeid, body(fuse_release_in{.fh = fh}))).reply.error(),
              -EBADF);
    // The refused RELEASE must not have closed the handle, which its owner still uses in the calls
    // below.
    EXPECT_TRUE(server.server().fs().has_handle(fh));
    EXPECT_EQ(server.call(request(FUSE_FLUSH, file.nodeid, body(fuse_flush_in{.fh = fh}))).reply.error(), 0);
    EXPECT_EQ(server.call(request(FUSE_FSYNC, file.nodeid, body(fuse_fsync_in{.fh = fh, .fsync_flags = 1})))
                  .reply.error(),
              0);
    EXPECT_EQ(server.call(request(FUSE_RELEASE, file.nodeid, body(fuse_release_in{.fh = fh}))).reply.error(),
              0);
    EXPECT_FALSE(server.server().fs().has_handle(fh));
}

// SETATTR applies the fields whose bit is set in `valid` and leaves the rest alone; its reply
// carries the attributes after the change.
TEST(FuseServerTest, SetattrSteps) {
    Server server;
    write_text(server.root() / "f", "0123456789");
    const auto file = server.lookup(1, "f");
    auto setattr = [&](fuse_setattr_in in) {
        return server.call(request(FUSE_SETATTR, file.nodeid, body(in)));
    };

    // No handle is given, so the server has to truncate by inode.
    auto truncated = setattr({.valid = FATTR_SIZE, .size = 4});
    ASSERT_EQ(truncated.reply.error(), 0);
    EXPECT_EQ(truncated.reply.out<fuse_attr_out>().attr.size, 4u);
    EXPECT_EQ(read_text(server.root() / "f"), "0123");

    auto timed = setattr({.valid = FATTR_MTIME, .mtime = 1000, .mtimensec = 5});
    ASSERT_EQ(timed.reply.error(), 0);
    const auto attr = timed.reply.out<fuse_attr_out>().attr;
    EXPECT_EQ(attr.mtime, 1000u);
    EXPECT_EQ(attr.mtimensec, 5u);
    EXPECT_NE(attr.atime, 1000u);  // left as it was
    // The guest may keep these attributes for 5 seconds, the same time the init file's entry is
    // given.
    EXPECT_EQ(timed.reply.out<fuse_attr_out>().attr_valid, 5u);

    auto moded = setattr({.valid = FATTR_MODE, .mode = 0600});
    // The reply's mode includes the file type, which SETATTR cannot change, so the expected value
    // has S_IFREG added.
    EXPECT_EQ(moded.reply.out<fuse_attr_out>().attr.mode, S_IFREG | 0600u);

    // Only FATTR_FH and FATTR_LOCKOWNER: nothing changes, the handle is still checked.
    EXPECT_EQ(setattr({.valid = 0x240, .fh = 999}).reply.error(), -EBADF);
    // With the FATTR_FH bit cleared the handle is not looked at, and the request succeeds without
    // touching the file.
    auto nothing = setattr({.valid = 0x240 & ~FATTR_FH});
    EXPECT_EQ(nothing.reply.error(), 0);
    EXPECT_EQ(read_text(server.root() / "f"), "0123");
}

TEST(FuseServerTest, DirectoryListings) {
    Server server;
    // READDIR of size 0 answers empty whatever the handle.
    auto empty = server.listing(FUSE_READDIR, 1, 12345, 0, 64);
    EXPECT_EQ(empty.reply.error(), 0);
    EXPECT_EQ(empty.reply.len(), 16u);

    const auto root_fh = server.open(1, 0, FUSE_OPENDIR);
    // An empty directory lists as a bare header: "." and ".." are not returned.
    EXPECT_EQ(server.listing(FUSE_READDIR, 1, root_fh, 4096, 4096).reply.len(), 16u);

    // Created after the directory was opened: the same handle has to show them, so a listing from
    // offset 0 must read the directory afresh.
    for (const char* name : {"a", "b", "c"}) write_text(server.root() / name, name);
    write_text(server.root() / "fifth", "5");
    // A 32-byte size in a 48-byte area: one one-letter entry fits, the second does not.
    auto one = server.listing(FUSE_READDIR, 1, root_fh, 32, 48);
    ASSERT_EQ(one.reply.error(), 0);
    // The header's 16 bytes and one padded entry of 32. The second entry is left out whole, never
    // cut.
    EXPECT_EQ(one.reply.len(), 48u);
    EXPECT_EQ(dirent_names(one.reply.data(), false).size(), 1u);

    auto all = server.listing(FUSE_READDIR, 1, root_fh, 4096, 4096);
    auto listed = dirent_names(all.reply.data(), false);
    // The host returns names in no fixed order, so sorting comes before the comparison.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c", "fifth"}));

    // READDIRPLUS: an entry before each name, never "." or "..", each looked up.
    auto plus = server.listing(FUSE_READDIRPLUS, 1, root_fh, 4096, 4096);
    auto plus_names = dirent_names(plus.reply.data(), true);
    std::sort(plus_names.begin(), plus_names.end());
    EXPECT_EQ(plus_names, (std::vector<std::string>{"a", "b", "c", "fifth"}));
    // Four records of 128 + 32 bytes and the header: 656. "fifth" pads to the same 32 bytes as the
    // one-letter names.
    EXPECT_EQ(plus.reply.len(), 16u + 3 * (128 + 32) + (128 + 32));
    // One lookup from READDIRPLUS and one from the helper inside this very line. Plain READDIR,
    // which ran twice, adds none.
    EXPECT_EQ(server.server().fs().lookup_count(server.lookup(1, "fifth").nodeid), 2u);

    // The listing goes on from the offset of the last entry received.
    fuse_dirent first{};
    // Takes the first dirent of the one-entry reply. Its `off` marks the position after that
    // entry, so the listing from there has the other three of the four files.
    std::memcpy(&first, one.reply.data().data(), sizeof(first));
    auto rest = server.listing(FUSE_READDIR, 1, root_fh, 4096, 4096, first.off);
    EXPECT_EQ(dirent_names(rest.reply.data(), false).size(), 3u);
    // OPENDIR adds O_DIRECTORY: a file cannot be listed.
    const auto file = server.lookup(1, "a");
    EXPECT_EQ(server.call(request(FUSE_OPENDIR, file.nodeid, body(fuse_open_in{}))).reply.error(), -ENOTDIR);
}

// READDIRPLUS looks an entry up before it knows whether it fits the reply; one that does not
// reaches the guest later, and only then counts as looked up.
TEST(FuseServerTest, ReaddirplusCountsOnlyTheEntriesItReturns) {
    Server server;
    write_text(server.root() / "a", "a");
    write_text(server.root() / "b", "b");
    // Looks both files up beforehand, so each starts with a count of 1 and keeps its number
    // whichever of them is listed.
    const std::uint64_t a = server.lookup(1, "a").nodeid;
    const std::uint64_t b = server.lookup(1, "b").nodeid;
    const auto fh = server.open(1, 0, FUSE_OPENDIR);
    // Room for one entry with a one-letter name (its entry and its dirent): the second does not fit.
    auto one = server.listing(FUSE_READDIRPLUS, 1, fh, sizeof(fuse_entry_out) + 32, 4096);
    ASSERT_EQ(one.reply.error(), 0);
    const auto listed = dirent_names(one.reply.data(), true);
    ASSERT_EQ(listed.size(), 1u);
    // Which file comes first depends on the host, so the expected counts are worked out from the
    // name that was returned: 2 for the listed one, 1 for the other.
    const bool a_listed = listed.front() == "a";
    EXPECT_EQ(server.server().fs().lookup_count(a), a_listed ? 2u : 1u);
    EXPECT_EQ(server.server().fs().lookup_count(b), a_listed ? 1u : 2u);
}

// Every inode the guest holds and every file it has open keep a host descriptor: past the limit
// the guest is answered ENFILE, and what it forgets or releases makes room again.
TEST(FuseServerTest, HostDescriptorsStayWithinTheLimit) {
    // Has to exist before the server sends its refusals, since the last line looks for one in the
    // captured log.
    CapturedVmmLog log;
    Server server({.max_descriptors = 4});  // the root and three more
    for (const char* name : {"a", "b", "c", "d"}) write_text(server.root() / name, name);
    const auto a = server.lookup(1, "a");
    server.lookup(1, "b");
    const auto c = server.lookup(1, "c");
    // Server's own lookup() expects success, so the refusals go through this version, which hands
    // back the outcome.
    auto lookup = [&](const char* name) { return server.call(request(FUSE_LOOKUP, 1, names({name}))); };
    auto open = [&](std::uint64_t inode, std::uint32_t opcode) {
        return server.call(request(opcode, inode, body(fuse_open_in{.flags = O_RDONLY})));
    };
    EXPECT_EQ(lookup("d").reply.error(), -ENFILE);
    // An inode that is already held needs no further descriptor, so this works even at the limit.
    EXPECT_EQ(lookup("a").reply.error(), 0);  // held already
    EXPECT_EQ(open(a.nodeid, FUSE_OPEN).reply.error(), -ENFILE);
    EXPECT_EQ(open(1, FUSE_OPENDIR).reply.error(), -ENFILE);
    auto created = server.call(
        request(FUSE_CREATE, 1,
                body(fuse_create_in{.flags = O_RDWR, .mode = 0644, .umask = 0, .open_flags = 0}, {"new"})));
    EXPECT_EQ(created.reply.error(), -ENFILE);
    // The limit has to be checked before the file is made; otherwise a refused CREATE would leave
    // an empty file behind.
    EXPECT_FALSE(stdfs::exists(server.root() / "new"));

    // "c" was looked up once, so forgetting one drops it and frees one descriptor. Opening "a"
    // takes that place at once, which is why "d" is still refused afterwards.
    server.call(request(FUSE_FORGET, c.nodeid, body(fuse_forget_in{1})));
    auto opened = open(a.nodeid, FUSE_OPEN);
    ASSERT_EQ(opened.reply.error(), 0);
    EXPECT_EQ(lookup("d").reply.error(), -ENFILE);
    const auto fh = opened.reply.out<fuse_open_out>().fh;
    // Releasing the open file frees its descriptor though "a" itself is still held, and "d" can
    // then be looked up.
    EXPECT_EQ(server.call(request(FUSE_RELEASE, a.nodeid, body(fuse_release_in{.fh = fh}))).reply.error(), 0);
    EXPECT_EQ(lookup("d").reply.error(), 0);
    EXPECT_TRUE(log.contains("answering ENFILE")) << log.text();
}

// The shared directory's files have a byte budget, counted in whole 4 KiB blocks: every way a
// file can grow past it answers ENOSPC and leaves the file as it was; what the guest removes, and
// only that, makes room again.
TEST(FuseServerTest, FilesStayWithinTheByteBudget) {
    // 16 blocks of 4 KiB. The first file takes 15 of them, 61440 bytes, and the single byte
    // written to the second file takes the sixteenth.
    constexpr std::uint64_t kBudget = 64 * 1024;
    constexpr std::uint64_t kBlock = 4096;
    Server server({.byte_budget = kBudget});
    const auto [full, full_fh] = server.create(1, "full");
    const auto [other, other_fh] = server.create(1, "other");
    const std::string almost(kBudget - kBlock, 'a');
    ASSERT_EQ(server.write(full.nodeid, full_fh, 0, almost).reply.error(), 0);
    // One byte takes the last block: growth within it is free, past it refused.
    ASSERT_EQ(server.write(other.nodeid, other_fh, 0, "b").reply.error(), 0);
    // Writes one byte at `offset`. At 4096 that is the first byte of a second block, the smallest
    // write that goes past the budget.
    auto write_in = [&](std::uint64_t offset) {
        Bytes bytes = body(fuse_write_in{.fh = other_fh, .offset = offset, .size = 1});
        fs_test::append(bytes, "c");
        return request(FUSE_WRITE, other.nodeid, bytes);
    };
    // 4097 bytes need two blocks where the file has one. With FALLOC_FL_KEEP_SIZE the size would
    // not change, yet the blocks would be taken, so that form is refused as well.
    auto fallocate_in = [&](std::uint32_t mode) {
        return request(
            FUSE_FALLOCATE, other.nodeid,
            body(fuse_fallocate_in{.fh = other_fh, .offset = 0, .length = kBlock + 1, .mode = mode}));
    };
    auto truncate = [&](std::uint64_t size) {
        return request(FUSE_SETATTR, other.nodeid, body(fuse_setattr_in{.valid = FATTR_SIZE, .size = size}));
    };
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // The far write ends at 2^64 - 1, where rounding up to whole blocks would overflow: it has to
    // be refused, not wrap to a small number. COPY_FILE_RANGE is addressed to its source, and the
    // budget is checked for the file it writes to.
    const Case cases[] = {
        {"WRITE", write_in(kBlock)},
        {"WRITE far past the end", write_in(~std::uint64_t{0} - 1)},
        {"FALLOCATE", fallocate_in(0)},
        {"FALLOCATE keeping the size", fallocate_in(FALLOC_FL_KEEP_SIZE)},
        {"COPY_FILE_RANGE", request(FUSE_COPY_FILE_RANGE, full.nodeid,
                                    body(fuse_copy_file_range_in{.fh_in = full_fh,
                                                                 .off_in = 0,
                                                                 .nodeid_out = other.nodeid,
                                                                 .fh_out = other_fh,
                                                                 .off_out = kBlock,
                                                                 .len = 100,
                                                                 .flags = 0}))},
        {"SETATTR growth", truncate(kBlock + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each refusal must come before any effect, so the same two files can serve all rows.
        EXPECT_EQ(server.call(c.bytes).reply.error(), -ENOSPC);
        EXPECT_EQ(read_text(server.root() / "other"), "b");
        EXPECT_EQ(stdfs::file_size(server.root() / "full"), kBudget - kBlock);
    }
    // Grows the file from 1 to 4096 bytes inside the block it already has, which costs nothing.
    EXPECT_EQ(server.call(truncate(kBlock)).reply.error(), 0);
    // A file the guest removed while it still holds it takes its bytes until it is released.
    EXPECT_EQ(server.call(request(FUSE_UNLINK, 1, names({"full"}))).reply.error(), 0);
    EXPECT_EQ(server.call(write_in(kBlock)).reply.error(), -ENOSPC);
    EXPECT_EQ(
        server.call(request(FUSE_RELEASE, full.nodeid, body(fuse_release_in{.fh = full_fh}))).reply.error(),
        0);
    // CREATE was the only lookup of this file, so one is enough to drop the inode. With the name
    // and the handle already gone, nothing holds the file any more.
    server.call(request(FUSE_FORGET, full.nodeid, body(fuse_forget_in{1})));
    // 61440 bytes from offset 4096 end at 65536, exactly the budget.
    EXPECT_EQ(server.write(other.nodeid, other_fh, kBlock, almost).reply.error(), 0);
    // Shrinking gives back; growth up to the budget and not one byte past it.
    EXPECT_EQ(server.call(truncate(0)).reply.error(), 0);
    // Growing by truncation leaves a hole and takes no space on the host, but it counts in full:
    // one more byte is refused.
    EXPECT_EQ(server.call(truncate(kBudget)).reply.error(), 0);
    EXPECT_EQ(server.call(truncate(kBudget + 1)).reply.error(), -ENOSPC);
    EXPECT_EQ(stdfs::file_size(server.root() / "other"), kBudget);
}

// Reads a directory that is far too large for one reply the way a guest does: each request
// continues from the `off` of the last entry received, until a reply comes back empty.
TEST(FuseServerTest, ManyEntriesAreListedAcrossRequests) {
    Server server;
    for (int i = 0; i < 3000; ++i) write_text(server.root() / ("entry-" + std::to_string(i)), "");
    const auto fh = server.open(1, 0, FUSE_OPENDIR);
    // A set, so the final count shows that no name was missed, while a name returned twice would
    // not show.
    std::set<std::string> seen;
    std::uint64_t offset = 0;
    // The limit only keeps a listing that never ends from hanging the test. Records of at most 40
    // bytes give about 100 names a reply, so some 30 rounds are enough.
    for (int round = 0; round < 1000; ++round) {
        auto page = server.listing(FUSE_READDIR, 1, fh, 4096, 4096, offset);
        ASSERT_EQ(page.reply.error(), 0);
        const auto data = page.reply.data();
        if (data.empty()) break;
        std::size_t at = 0;
        while (at < data.size()) {
            fuse_dirent dirent{};
            std::memcpy(&dirent, data.data() + at, sizeof(dirent));
            seen.emplace(reinterpret_cast<const char*>(data.data() + at + sizeof(dirent)), dirent.namelen);
            // Overwritten for each record, so after the loop it holds the position behind the last
            // one.
            offset = dirent.off;
            at += (sizeof(dirent) + dirent.namelen + 7) & ~std::size_t{7};
        }
    }
    EXPECT_EQ(seen.size(), 3000u);
}

TEST(FuseServerTest, ExtendedAttributes) {
    Server server;
    write_text(server.root() / "f", "");
    const auto file = server.lookup(1, "f");
    // The size must equal the bytes appended next: 5 for "green".
    Bytes set = body(SetxattrIn{5, 0}, {"user.colour"});
    fs_test::append(set, "green");
    ASSERT_EQ(server.call(request(FUSE_SETXATTR, file.nodeid, set)).reply.error(), 0);

    auto sized =
        server.call(request(FUSE_GETXATTR, file.nodeid, body(fuse_getxattr_in{0, 0}, {"user.colour"})));
    // A size of 0 asks for the length only: the answer is the header and an 8-byte structure
    // instead of the value.
    EXPECT_EQ(sized.reply.len(), 24u);
    EXPECT_EQ(sized.reply.out<fuse_getxattr_out>().size, 5u);
    auto value =
        server.call(request(FUSE_GETXATTR, file.nodeid, body(fuse_getxattr_in{64, 0}, {"user.colour"})));
    EXPECT_EQ(value.reply.data(), Bytes({'g', 'r', 'e', 'e', 'n'}));
    // One byte is too small for the five of the value. The guest gets ERANGE rather than a
    // shortened value.
    EXPECT_EQ(server.call(request(FUSE_GETXATTR, file.nodeid, body(fuse_getxattr_in{1, 0}, {"user.colour"})))
                  .reply.error(),
              -ERANGE);
    auto list = server.call(request(FUSE_LISTXATTR, file.nodeid, body(fuse_getxattr_in{0, 0})));
    // A list holds each name with its NUL, and sizeof of the literal counts that NUL too: 11
    // letters plus 1.
    EXPECT_EQ(list.reply.out<fuse_getxattr_out>().size, sizeof("user.colour"));
    EXPECT_EQ(server.call(request(FUSE_REMOVEXATTR, file.nodeid, names({"user.colour"}))).reply.error(), 0);
    EXPECT_EQ(server.call(request(FUSE_GETXATTR, file.nodeid, body(fuse_getxattr_in{64, 0}, {"user.colour"})))
                  .reply.error(),
              -ENODATA);
}

// Symbolic links, FIFOs and sockets are never opened: their attributes are reached through the
// O_PATH descriptor's /proc link, which ends at the node itself (never at a link's target).
TEST(FuseServerTest, ExtendedAttributesOfNodesThatAreNeverOpened) {
    Server server;
    write_text(server.root() / "target", "");
    // The link's target has the attribute that the loop asks the link for. Following the link
    // would return "T" instead of ENODATA.
    ASSERT_EQ(::setxattr((server.root() / "target").c_str(), "user.t", "T", 1, 0), 0);
    ASSERT_EQ(::symlink("target", (server.root() / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((server.root() / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((server.root() / "socket").c_str(), S_IFSOCK | 0644, 0), 0);
    // Writing security.* needs CAP_SYS_ADMIN, and a host file system that keeps it on such nodes.
    const bool security_kept =
        ::lsetxattr((server.root() / "link").c_str(), "security.probe", "p", 1, 0) == 0 &&
        ::lremovexattr((server.root() / "link").c_str(), "security.probe") == 0;
    // Reads the attribute on the host without following a link. A failure and a missing attribute
    // both come back as an empty string, which is what the check after the removal relies on.
    auto host_value = [&](const char* node) {
        char value[16] = {};
        const ssize_t n =
            ::lgetxattr((server.root() / node).c_str(), "security.tavrok", value, sizeof(value));
        return n < 0 ? std::string() : std::string(value, static_cast<std::size_t>(n));
    };
    for (const char* node : {"link", "fifo", "socket"}) {
        SCOPED_TRACE(node);
        const auto inode = server.lookup(1, node).nodeid;
        // As the guest's own file system answers for user.* on such nodes.
        Bytes user = body(SetxattrIn{1, 0}, {"user.t"});
        fs_test::append(user, "u");
        EXPECT_EQ(server.call(request(FUSE_SETXATTR, inode, user)).reply.error(), -EPERM);
        EXPECT_EQ(server.call(request(FUSE_GETXATTR, inode, body(fuse_getxattr_in{64, 0}, {"user.t"})))
                      .reply.error(),
                  -ENODATA);
        // The rest of the round needs security.* attributes that can be set on these nodes; the
        // checks of user.* above run in any case.
        if (!security_kept) continue;

        Bytes set = body(SetxattrIn{5, 0}, {"security.tavrok"});
        fs_test::append(set, "value");
        EXPECT_EQ(server.call(request(FUSE_SETXATTR, inode, set)).reply.error(), 0);
        EXPECT_EQ(host_value(node), "value");
        auto got =
            server.call(request(FUSE_GETXATTR, inode, body(fuse_getxattr_in{64, 0}, {"security.tavrok"})));
        EXPECT_EQ(got.reply.error(), 0);
        const auto value = got.reply.data();
        EXPECT_EQ(std::string(value.begin(), value.end()), "value");
        auto listed = server.call(request(FUSE_LISTXATTR, inode, body(fuse_getxattr_in{4096, 0})));
        EXPECT_EQ(listed.reply.error(), 0);
        const auto list = listed.reply.data();
        // Searches the list instead of comparing it, because the host may keep further attributes
        // on the node.
        EXPECT_NE(std::string(list.begin(), list.end()).find("security.tavrok"), std::string::npos);
        EXPECT_EQ(server.call(request(FUSE_REMOVEXATTR, inode, names({"security.tavrok"}))).reply.error(), 0);
        EXPECT_EQ(host_value(node), "");
    }
    // The value written through the link must not have landed on the file it points to.
    EXPECT_EQ(host_value("target"), "");
    // Skips only at the end, so the user.* checks have already run for all three nodes.
    if (!security_kept) GTEST_SKIP() << "security.* attributes cannot be set here (needs root)";
}

TEST(FuseServerTest, AccessChecks) {
    Server server;
    struct Case {
        mode_t mode;
        std::uint32_t uid;
        std::uint32_t mask;
        std::int32_t error;
    };
    // Uid 0 may read and write whatever the mode says, but may execute only if some x bit is set:
    // 0644 fails and 0744 passes. Uid 1000 stands for a caller who is neither the owner nor in the
    // group, so the last digit decides: 0640 gives nothing and 0604 lets it read. F_OK needs no
    // bit at all.
    const Case cases[] = {
        {0644, 0, X_OK, -EACCES},    {0000, 0, R_OK, 0},          {0000, 0, W_OK, 0},
        {0744, 0, X_OK, 0},          {0640, 1000, R_OK, -EACCES}, {0604, 1000, R_OK, 0},
        {0660, 1000, W_OK, -EACCES}, {0001, 1000, X_OK, 0},       {0000, 1000, F_OK, 0},
    };
    write_text(server.root() / "f", "");
    const auto file = server.lookup(1, "f");
    for (const auto& c : cases) {
        // Changed on the host after the lookup, so the server has to use the mode of the moment
        // and not one it remembered.
        ASSERT_EQ(::chmod((server.root() / "f").c_str(), c.mode), 0);
        auto outcome = server.call(
            request(FUSE_ACCESS, file.nodeid, body(fuse_access_in{c.mask, 0}), 7, {c.uid, c.uid}));
        EXPECT_EQ(outcome.reply.error(), c.error)
            << std::oct << c.mode << " uid " << std::dec << c.uid << " mask " << c.mask;
    }
}

// A new node must belong to the guest's caller, so the server takes on that uid and gid while it
// creates it. Only a privileged process can do this.
TEST(FuseServerTest, CreatingRequestsRunAsTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Server server;
    const auto dir = server.mkdir(1, "dir", 0777, 022, {1000, 1001});
    EXPECT_EQ(dir.attr.uid, 1000u);
    EXPECT_EQ(dir.attr.gid, 1001u);
    // The guest's umask applied to the mode: 0777 without 022 is 0755.
    EXPECT_EQ(dir.attr.mode, S_IFDIR | 0755u);
    // The worker's own credentials are back afterwards.
    EXPECT_EQ(::geteuid(), 0u);
    // Checked on the calling thread, which is the one the request ran on; credentials left behind
    // would make later requests run as uid 1000.
    EXPECT_EQ(::getegid(), 0u);
    // Creates directly in the root directory, which uid 1000 can do only because the constructor
    // opened it to everyone.
    const auto [file, fh] = server.create(1, "file", 0644, 0, O_RDWR, {1000, 1000});
    EXPECT_EQ(file.attr.uid, 1000u);
}

TEST(FuseServerTest, InitFileIsEverywhere) {
    Server server;
    const auto program = init_program();
    const auto dir = server.mkdir(1, "dir");
    // Inode 777 does not exist, yet the lookup succeeds: this name is recognised before the parent
    // is looked at.
    for (std::uint64_t parent : {std::uint64_t{1}, dir.nodeid, std::uint64_t{777}}) {
        auto entry = server.call(request(FUSE_LOOKUP, parent, names({"init.zerp"})));
        ASSERT_EQ(entry.reply.error(), 0) << parent;
        const auto out = entry.reply.out<fuse_entry_out>();
        EXPECT_EQ(out.nodeid, INIT_INODE);
        // Size and mode are made up from the program held in memory; no such file exists in the
        // shared directory.
        EXPECT_EQ(out.attr.size, program.size());
        EXPECT_EQ(out.attr.mode, S_IFREG | 0755u);
        EXPECT_EQ(out.attr.ino, 2u);
        EXPECT_EQ(out.entry_valid, 5u);
    }
    EXPECT_EQ(server.call(request(FUSE_LOOKUP, 1, names({"init"}))).reply.error(), -ENOENT);
    // Only the exact name is served: neither a shorter name nor one that merely starts with it.
    EXPECT_EQ(server.call(request(FUSE_LOOKUP, 1, names({"init.zerpx"}))).reply.error(), -ENOENT);

    // The open succeeds whatever the flags and returns one fixed handle. The refusal comes with
    // the write itself.
    EXPECT_EQ(server.open(INIT_INODE, O_WRONLY), INIT_HANDLE);
    EXPECT_EQ(server.write(INIT_INODE, INIT_HANDLE, 0, "x").reply.error(), -EBADF);
    // The inode has no file behind it, so GETATTR does not know it; its attributes reach the guest
    // with the lookup's entry.
    EXPECT_EQ(server.call(request(FUSE_GETATTR, INIT_INODE, body(fuse_getattr_in{}))).reply.error(), -EBADF);
    EXPECT_EQ(server.call(request(FUSE_GETXATTR, INIT_INODE, body(fuse_getxattr_in{0, 0}, {"user.a"})))
                  .reply.error(),
              -ENODATA);

    auto past = server.read(INIT_INODE, INIT_HANDLE, program.size(), 4096);
    EXPECT_EQ(past.reply.len(), 16u);
    // An offset beyond the end must give an empty reply; subtracting it from the size would wrap
    // around.
    EXPECT_EQ(server.read(INIT_INODE, INIT_HANDLE, program.size() + 100, 4096).reply.len(), 16u);
    // What comes before holds for an empty program too; the tail check needs at least 6 bytes.
    if (program.size() < 6) GTEST_SKIP() << "this program carries no init program";
    auto tail = server.read(INIT_INODE, INIT_HANDLE, program.size() - 6, 4096);
    EXPECT_EQ(tail.reply.data(), Bytes(program.end() - 6, program.end()));
    auto whole = server.read(INIT_INODE, INIT_HANDLE, 0, kMaxBufferSize, kMaxBufferSize + 16);
    const auto data = whole.reply.data();
    // One READ returns 1 MiB at most, so a larger program is compared only up to there.
    const std::size_t expected = std::min<std::size_t>(program.size(), kMaxBufferSize);
    ASSERT_EQ(data.size(), expected);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), program.begin()));
}

// The guest reports its program's status through this ioctl. The server stores it in the exit code
// shared with the caller and still answers with a normal ioctl reply.
TEST(FuseServerTest, ExitCodeIoctl) {
    Server server;
    struct Case {
        std::uint64_t arg;
        std::int32_t stored;
    };
    // Only the low 32 bits of the argument count, read as signed: 0xabcd00000005 stores 5 and
    // 0xffffffff stores -1. The rows share one server, so each value also has to replace the one
    // before, down to a plain 0.
    const Case cases[] = {{3, 3}, {0xabcd00000005ULL, 5}, {0xffffffffULL, -1}, {0, 0}};
    for (const auto& c : cases) {
        auto outcome =
            server.call(request(FUSE_IOCTL, 1, body(fuse_ioctl_in{.cmd = EXIT_CODE_IOCTL, .arg = c.arg})));
        ASSERT_EQ(outcome.reply.error(), 0);
        EXPECT_EQ(outcome.reply.len(), 16u + sizeof(fuse_ioctl_out));
        EXPECT_EQ(server.exit_code()->load(), c.stored) << c.arg;
    }
    // The descriptor export checks its output size first: 8 is invalid, while 16 gets as far as
    // the answer that it is not supported. Root removal is refused like an unknown command as long
    // as the option is off.
    const std::pair<fuse_ioctl_in, std::int32_t> others[] = {
        {{.cmd = EXPORT_FD_IOCTL, .out_size = 8}, -EINVAL},
        {{.cmd = EXPORT_FD_IOCTL, .out_size = 16}, -EOPNOTSUPP},
        {{.cmd = 0x1234}, -EOPNOTSUPP},
        {{.cmd = REMOVE_ROOT_IOCTL}, -EOPNOTSUPP},
    };
    for (const auto& [in, error] : others) {
        EXPECT_EQ(server.call(request(FUSE_IOCTL, 1, body(in))).reply.error(), error) << in.cmd;
    }
    EXPECT_TRUE(stdfs::is_directory(server.root()));
}

TEST(FuseServerTest, RootRemovalIoctl) {
    Server server({.allow_root_removal = true});
    // Made through the server, so it holds an inode inside the tree it is about to delete. The
    // levels below are created on the host, unknown to the server.
    server.mkdir(1, "a");
    stdfs::create_directories(server.root() / "a" / "b" / "c");
    write_text(server.root() / "a" / "b" / "c" / "f", "x");
    auto outcome = server.call(request(FUSE_IOCTL, 1, body(fuse_ioctl_in{.cmd = REMOVE_ROOT_IOCTL})));
    EXPECT_EQ(outcome.reply.error(), 0);
    EXPECT_FALSE(stdfs::exists(server.root()));
    // The root's descriptor is still held: lookups under it find nothing.
    EXPECT_EQ(server.call(request(FUSE_LOOKUP, 1, names({"a"}))).reply.error(), -ENOENT);
}

// A reserved window of `size` bytes, inaccessible until mapped into.
class Window {
public:
    // Only reserves the address range: PROT_NONE makes any access fault until the server maps
    // something into it, and MAP_NORESERVE keeps it from claiming memory.
    explicit Window(std::size_t size) : size_(size) {
        base_ = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(base_, MAP_FAILED);
    }
    // Unmaps the whole range, including whatever the server placed inside it.
    ~Window() { ::munmap(base_, size_); }
    VirtioShmRegion region() const {
        // The guest address plays no part in these tests, which name places in the window by their
        // offset.
        return {
            .host_addr = reinterpret_cast<std::uint64_t>(base_), .guest_addr = 0x100000000ULL, .size = size_};
    }
    const std::uint8_t* at(std::size_t offset) const {
        return static_cast<const std::uint8_t*>(base_) + offset;
    }
    // The protection of the page at `offset` as /proc/self/maps shows it ("rw-p", "---p").
    std::string protection(std::size_t offset) const {
        // Finds the mapping whose half-open range holds the address. An empty result means that
        // nothing is mapped there, which differs from "---p", the reserved state.
        const auto address = reinterpret_cast<std::uintptr_t>(at(offset));
        std::ifstream maps("/proc/self/maps");
        std::string line;
        while (std::getline(maps, line)) {
            std::uintptr_t start = 0;
            std::uintptr_t end = 0;
            char perms[5] = {};
            if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && address >= start &&
                address < end)
                return perms;
        }
        return "";
    }

private:
    std::size_t size_;
    void* base_;
};

TEST(FuseServerTest, MappingsOfTheWindow) {
    // Declared before the server so that it outlives it.
    Window window(8 << 20);
    Server server({.window = window.region()});
    const auto program = init_program();
    auto setup = [&](std::uint64_t inode, fuse_setupmapping_in in) {
        return server.call(request(FUSE_SETUPMAPPING, inode, body(in))).reply.error();
    };
    // The init program is mapped from its start whatever the file offset says: 12345 is ignored,
    // as the comparison below shows.
    EXPECT_EQ(setup(INIT_INODE, {.foffset = 12345, .len = 0x200000, .moffset = 0}), 0);
    // Private and writable: the guest gets a copy in memory, and what it writes there does not
    // reach the program.
    EXPECT_EQ(window.protection(0), "rw-p");
    EXPECT_TRUE(std::equal(program.begin(), program.end(), window.at(0)));
    // The rest of the 2 MiB mapping behind the program reads as zero.
    EXPECT_EQ(*window.at(0x200000 - 1), 0);

    write_text(server.root() / "f", "mapped bytes");
    const auto file = server.lookup(1, "f");
    EXPECT_EQ(setup(file.nodeid, {.len = 4096, .moffset = 0x400000}), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(window.at(0x400000)), 12), "mapped bytes");
    // No flag asks for write access, so the file is mapped shared and read-only.
    EXPECT_EQ(window.protection(0x400000), "r--s");

    // Starts 4096 bytes before the end of the window and is one byte longer than that.
    EXPECT_EQ(setup(file.nodeid, {.len = 4097, .moffset = (8 << 20) - 4096}), -EINVAL);
    EXPECT_EQ(setup(file.nodeid, {.len = 0, .moffset = 8 << 20}),
              -EINVAL);  // passes the window, mmap refuses
    EXPECT_EQ(setup(999, {.len = 4096, .moffset = 0}), -EBADF);

    // Two entries, the second starting right at the window's end. The request fails as a whole,
    // but the valid entry before it has already been carried out.
    Bytes remove = body(fuse_removemapping_in{2});
    fs_test::append(remove, fuse_removemapping_one{.moffset = 0x400000, .len = 4096});
    fs_test::append(remove, fuse_removemapping_one{.moffset = 8 << 20, .len = 4096});
    EXPECT_EQ(server.call(request(FUSE_REMOVEMAPPING, 1, remove)).reply.error(), -EINVAL);
    // The range goes back to being reserved instead of leaving a hole, into which the host could
    // place an unrelated mapping.
    EXPECT_EQ(window.protection(0x400000), "---p");
    // No entries follow, so the count alone is refused, before any entry is read.
    EXPECT_EQ(server.call(request(FUSE_REMOVEMAPPING, 1, body(fuse_removemapping_in{65537}))).reply.error(),
              -ENOMEM);
    EXPECT_EQ(server.call(request(FUSE_REMOVEMAPPING, 1, body(fuse_removemapping_in{0}))).reply.error(), 0);
}

TEST(FuseServerTest, ReadOnlyVariant) {
    Server server({.mode = ServerMode::ReadOnly});
    write_text(server.root() / "f", "x");
    const auto file = server.lookup(1, "f");
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t error;
    };
    // A complete, valid SETXATTR, so that EROFS can only come from the server's mode.
    Bytes set = body(SetxattrIn{1, 0}, {"user.a"});
    fs_test::append(set, "v");
    // O_TRUNC is refused even with read-only access, because opening alone would change the file.
    // The exit code is still accepted, as it changes nothing in the directory. An oversized WRITE
    // gets ENOMEM, so the size is checked before the mode.
    const Case cases[] = {
        {"OPEN read-only", request(FUSE_OPEN, file.nodeid, body(fuse_open_in{.flags = O_RDONLY})), 0},
        {"OPEN read-write", request(FUSE_OPEN, file.nodeid, body(fuse_open_in{.flags = O_RDWR})), -EROFS},
        {"OPEN truncating", request(FUSE_OPEN, file.nodeid, body(fuse_open_in{.flags = O_TRUNC})), -EROFS},
        {"MKDIR", request(FUSE_MKDIR, 1, body(fuse_mkdir_in{0755, 0}, {"d"})), -EROFS},
        {"SETXATTR", request(FUSE_SETXATTR, file.nodeid, set), -EROFS},
        {"ACCESS for writing", request(FUSE_ACCESS, file.nodeid, body(fuse_access_in{W_OK, 0})), -EROFS},
        {"ACCESS for reading", request(FUSE_ACCESS, file.nodeid, body(fuse_access_in{R_OK, 0})), 0},
        {"root removal", request(FUSE_IOCTL, 1, body(fuse_ioctl_in{.cmd = REMOVE_ROOT_IOCTL})), -EROFS},
        {"exit code", request(FUSE_IOCTL, 1, body(fuse_ioctl_in{.cmd = EXIT_CODE_IOCTL, .arg = 4})), 0},
        {"WRITE above 1 MiB",
         request(FUSE_WRITE, file.nodeid, body(fuse_write_in{.size = kMaxBufferSize + 1})), -ENOMEM},
    };
    for (const auto& c : cases) {
        auto outcome = server.call(c.bytes);
        ASSERT_TRUE(outcome.result) << c.what << ": " << outcome.result.error().debug_text();
        EXPECT_EQ(outcome.reply.error(), c.error) << c.what;
    }
    EXPECT_FALSE(stdfs::exists(server.root() / "d"));
    // The ioctl in the table was carried out and not merely answered.
    EXPECT_EQ(server.exit_code()->load(), 4);
    // Malformed requests fail the same way as in the writable variant.
    auto malformed = server.call(request(FUSE_MKDIR, 1, body(fuse_mkdir_in{0755, 0})));
    ASSERT_FALSE(malformed.result);
    EXPECT_EQ(malformed.result.error().kind, Kind::MissingParameter);
    // The constructor's INIT offered this flag along with all others, so its absence is the
    // server's decision.
    EXPECT_EQ(server.server().options() & FUSE_WRITEBACK_CACHE, 0u);
}

// What a guest must not gain on the host through a writable shared directory.
TEST(FuseServerTest, DeviceNodesAreRefused) {
    Server server;
    struct Case {
        const char* name;
        std::uint32_t mode;
        std::uint32_t rdev;
        std::int32_t error;
    };
    // Nodes that lead to a host device are refused; FIFOs, sockets and regular files are allowed.
    // The kernel itself refuses device nodes without CAP_MKNOD, so it takes a run as root to see
    // the server's own refusal.
    const Case cases[] = {
        {"null", S_IFCHR | 0666, static_cast<std::uint32_t>(makedev(1, 3)), -EPERM},
        {"disk", S_IFBLK | 0600, static_cast<std::uint32_t>(makedev(8, 0)), -EPERM},
        {"fifo", S_IFIFO | 0644, 0, 0},
        {"socket", S_IFSOCK | 0644, 0, 0},
        {"regular", S_IFREG | 0644, 0, 0},
    };
    for (const auto& c : cases) {
        auto outcome =
            server.call(request(FUSE_MKNOD, 1, body(fuse_mknod_in{c.mode, c.rdev, 0, 0}, {c.name})));
        EXPECT_EQ(outcome.reply.error(), c.error) << c.name;
        if (c.error != 0) {
            EXPECT_FALSE(stdfs::exists(server.root() / c.name)) << c.name;
        } else {
            // The umask in the request is 0, so the mode must arrive complete, type included,
            // whatever umask the process has.
            EXPECT_EQ(host_mode(server.root() / c.name), c.mode) << c.name;
        }
    }
}

// Set-user-ID and set-group-ID bits are dropped on each way to give a file its mode: a file made
// by a guest must not run with another user's rights on the host.
TEST(FuseServerTest, SetIdBitsAreNeverGranted) {
    Server server;
    // The mode is S_IFREG with 04777. The umask takes it to 04755 and the server drops the
    // set-user-ID bit, which leaves 0755.
    const auto [file, fh] = server.create(1, "created", 0104777, 022);
    EXPECT_EQ(host_mode(server.root() / "created"), S_IFREG | 0755u);
    EXPECT_EQ(file.attr.mode, S_IFREG | 0755u);
    server.mkdir(1, "dir", 02777, 0);
    EXPECT_EQ(host_mode(server.root() / "dir"), S_IFDIR | 0777u);
    server.call(request(FUSE_MKNOD, 1, body(fuse_mknod_in{S_IFREG | 06755, 0, 0, 0}, {"node"})));
    EXPECT_EQ(host_mode(server.root() / "node"), S_IFREG | 0755u);
    auto moded = server.call(
        request(FUSE_SETATTR, file.nodeid, body(fuse_setattr_in{.valid = FATTR_MODE, .mode = 06711})));
    EXPECT_EQ(moded.reply.out<fuse_attr_out>().attr.mode, S_IFREG | 0711u);
    // The host is checked as well as the reply, so bits that were merely hidden from the guest
    // would be noticed.
    EXPECT_EQ(host_mode(server.root() / "created"), S_IFREG | 0711u);

    // A change of owner clears bits the file had on the host.
    write_text(server.root() / "host", "");
    ASSERT_EQ(::chmod((server.root() / "host").c_str(), 06755), 0);
    const auto host = server.lookup(1, "host");
    // Sets the group to the test's own, which an unprivileged owner may do too, so the row needs
    // no root.
    auto owned = server.call(
        request(FUSE_SETATTR, host.nodeid, body(fuse_setattr_in{.valid = FATTR_GID, .gid = ::getegid()})));
    ASSERT_EQ(owned.reply.error(), 0);
    EXPECT_EQ(host_mode(server.root() / "host"), S_IFREG | 0755u);
}

TEST(FuseServerTest, PrivilegedExtendedAttributesAreRefused) {
    Server server;
    write_text(server.root() / "f", "");
    const auto file = server.lookup(1, "f");
    // Names that carry privileges on the host. They are refused by name, and the query on the host
    // afterwards shows that nothing was stored.
    for (const char* name : {"security.capability", "trusted.overlay.opaque", "trusted.x"}) {
        Bytes set = body(SetxattrIn{4, 0}, {name});
        fs_test::append(set, std::string_view("\x01\0\0\x02", 4));
        EXPECT_EQ(server.call(request(FUSE_SETXATTR, file.nodeid, set)).reply.error(), -EPERM) << name;
        EXPECT_EQ(::getxattr((server.root() / "f").c_str(), name, nullptr, 0), -1) << name;
    }
}

// A FIFO would hold the only worker until a writer came, a device node would reach the host's
// device: whatever request opens a name, only regular files and directories are opened. Each row
// has a deadline; a request still blocked then is released by opening the FIFO's other end.
TEST(FuseServerTest, OnlyRegularFilesAndDirectoriesAreOpened) {
    Server server;
    const auto fifo_path = server.root() / "fifo";
    ASSERT_EQ(::mkfifo(fifo_path.c_str(), 0666), 0);
    base::Fd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    const std::string socket_path = (server.root() / "socket").string();
    // Strictly less, because the path is copied without its NUL: the zeroed rest of sun_path has
    // to provide it.
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size());
    ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    write_text(server.root() / "regular", "kept");
    // Making a device node takes root; without it the two rows for the device are left out and the
    // others still run.
    const bool have_device =
        ::geteuid() == 0 && ::mknod((server.root() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    const auto fifo = server.lookup(1, "fifo");
    auto create = [](const char* name, std::uint32_t flags) {
        return request(
            FUSE_CREATE, 1,
            body(fuse_create_in{.flags = flags, .mode = 0644, .umask = 0, .open_flags = 0}, {name}));
    };
    struct Case {
        const char* what;
        Bytes bytes;
        std::int32_t error;
    };
    // A host open with O_NONBLOCK would succeed on a FIFO at once, so ENXIO in the first row is
    // the server's own refusal. Truncation and CREATE open by other routes and need the same
    // check.
    std::vector<Case> cases = {
        {"OPEN of a FIFO",
         request(FUSE_OPEN, fifo.nodeid, body(fuse_open_in{.flags = O_RDONLY | O_NONBLOCK})), -ENXIO},
        {"truncation of a FIFO",
         request(FUSE_SETATTR, fifo.nodeid, body(fuse_setattr_in{.valid = FATTR_SIZE})), -ENXIO},
        {"CREATE on a FIFO for reading", create("fifo", O_RDONLY), -ENXIO},
        {"CREATE on a FIFO for writing", create("fifo", O_WRONLY), -ENXIO},
        {"CREATE on a FIFO for both", create("fifo", O_RDWR), -ENXIO},
        {"CREATE on a socket", create("socket", O_RDWR), -ENXIO},
        {"CREATE on a regular file", create("regular", O_RDWR), 0},
    };
    if (have_device) {
        const auto null = server.lookup(1, "null");
        cases.push_back({"OPEN of a device",
                         request(FUSE_OPEN, null.nodeid, body(fuse_open_in{.flags = O_RDWR})), -ENXIO});
        cases.push_back({"CREATE on a device", create("null", O_RDWR), -ENXIO});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Runs on another thread so that this one can watch the time. The thread uses `server` and
        // `c` by reference, so it has to finish before the loop goes on.
        auto pending = std::async(std::launch::async, [&] { return server.call(c.bytes); });
        if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "still blocked after 10 s";
            // The reader goes first: a non-blocking open for writing fails with ENXIO while nobody
            // reads. The pair frees a request blocked on either end, so wait() can return.
            base::Fd reader(::open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
            base::Fd writer(::open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            pending.wait();
        }
        EXPECT_EQ(pending.get().reply.error(), c.error);
    }
    // CREATE on an existing name opened the file and kept its content, since no O_TRUNC was given.
    EXPECT_EQ(read_text(server.root() / "regular"), "kept");
    EXPECT_TRUE(S_ISFIFO(host_mode(fifo_path)));
}

// The worker thread gets its own umask: the guest's umask is applied alone and the process's
// stays as it was.
TEST(FuseServerTest, TheProcessUmaskIsNeverChanged) {
    // Sets a known umask that would show in the modes below, and keeps the previous one so that it
    // can be put back.
    const mode_t before = ::umask(022);
    std::optional<Server> server;
    // The server is created and used on this thread only, the way the device's worker uses it.
    // Being joined before the checks, it leaves no request running when the umask is read.
    std::thread worker([&] {
        server.emplace();
        server->create(1, "open", 0666, 0);
        server->mkdir(1, "dir", 0777, 0);
    });
    worker.join();
    // umask can only be read by setting it, so this one call both fetches the present value and
    // restores the old one.
    const mode_t now = ::umask(before);
    EXPECT_EQ(now, 022u);
    // Under the process's umask of 022 this would be 0644. The full mode shows that only the umask
    // in the request, 0, was applied.
    EXPECT_EQ(host_mode(server->root() / "open"), S_IFREG | 0666u);
    EXPECT_EQ(host_mode(server->root() / "dir"), S_IFDIR | 0777u);
}

TEST(RemoveTreeTest, RemovesByDescriptorsWithoutFollowingLinks) {
    TempDir outside("tavrok-fs-outside");
    write_text(outside.path() / "keep", "host");
    TempDir parent("tavrok-fs-tree");
    const auto root = parent.path() / "root";
    stdfs::create_directories(root / "a" / "b" / "c");
    write_text(root / "a" / "b" / "c" / "deep", "x");
    write_text(root / "top", "x");
    // One link to a directory and one to a file, both outside the tree. Removal must delete the
    // links and leave what they point to.
    stdfs::create_directory_symlink(outside.path(), root / "a" / "to-outside");
    stdfs::create_symlink(outside.path() / "keep", root / "file-link");
    for (int i = 0; i < 200; ++i) stdfs::create_directory(root / "a" / ("d" + std::to_string(i)));
    auto deep = root / "deep";
    // Nests 400 directories, so a removal that keeps one descriptor open for each level has to
    // manage with 400 of them.
    for (int i = 0; i < 400; ++i) deep /= "d";  // one descriptor a level: far below the limit
    stdfs::create_directories(deep);
    write_text(deep / "bottom", "x");

    // The trailing slash must not confuse the step that removes the root itself from its parent.
    EXPECT_EQ(remove_tree(root.string() + "/"), 0);
    // symlink_status looks at the name itself, so a leftover link would count as present even if
    // its target were gone.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
    EXPECT_EQ(read_text(outside.path() / "keep"), "host");

    // A root that is a link is removed itself.
    stdfs::create_directory_symlink(outside.path(), parent.path() / "link-root");
    EXPECT_EQ(remove_tree((parent.path() / "link-root").string()), 0);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(parent.path() / "link-root")));
    EXPECT_EQ(read_text(outside.path() / "keep"), "host");
    // Failures come back as positive errno values, unlike the negative ones in FUSE replies.
    EXPECT_EQ(remove_tree((parent.path() / "missing").string()), ENOENT);
}

TEST(RemoveTreeTest, NeverCrossesIntoAnotherMount) {
    TempDir parent("tavrok-fs-tree");
    const auto root = parent.path() / "root";
    stdfs::create_directories(root / "mnt");
    write_text(root / "x", "x");
    // Needs the right to mount, so the test is skipped where it is missing.
    if (::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, nullptr) != 0)
        GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
    write_text(root / "mnt" / "inside", "kept");
    // The removal stops at the mount point and reports EBUSY. The test makes no claim about the
    // files outside the mount, which may be gone by then.
    EXPECT_EQ(remove_tree(root.string()), EBUSY);
    EXPECT_EQ(read_text(root / "mnt" / "inside"), "kept");
    ::umount2((root / "mnt").c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace devices::virtio::fs

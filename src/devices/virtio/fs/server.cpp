/*
 * Decodes one FUSE request from a guest descriptor chain, runs it against the passthrough file
 * system and encodes the reply into the same chain. The chain becomes a reader and a writer, the
 * request header is read and its length bounded, and then a switch on the opcode decodes the rest,
 * applies the read-only rules and calls the file system. Failures take two roads: an errno becomes
 * a reply the guest sees, while a malformed request or a failed write returns a FuseServerError to
 * the caller. A result is the reply's length in bytes, or 0 for operations that have no reply.
 * INIT has to come first, because the options it stores decide whether creating requests are
 * searched for a security context.
 */
#include "devices/virtio/fs/server.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vmm_base/logging.hpp"

namespace devices::virtio::fs {
namespace {

constexpr std::string_view kTarget = "devices::virtio::fs::server";
constexpr std::size_t kInHeaderSize = sizeof(fuse_in_header);
constexpr std::size_t kOutHeaderSize = sizeof(fuse_out_header);
// Requests and replies are copied as raw bytes, so a structure of another size would shift the
// fields behind it. These checks turn such a mismatch into a build failure.
static_assert(kInHeaderSize == 40 && kOutHeaderSize == 16);
static_assert(sizeof(fuse_entry_out) == 128 && sizeof(fuse_attr) == 88 && sizeof(fuse_attr_out) == 104);
static_assert(sizeof(fuse_init_out) == 64 && sizeof(fuse_open_out) == 16 && sizeof(fuse_kstatfs) == 80);
static_assert(sizeof(fuse_setattr_in) == 88 && sizeof(fuse_read_in) == 40 && sizeof(fuse_write_in) == 40);
static_assert(sizeof(fuse_create_in) == 16 && sizeof(fuse_mknod_in) == 16 && sizeof(fuse_mkdir_in) == 8);
static_assert(sizeof(fuse_ioctl_in) == 32 && sizeof(fuse_copy_file_range_in) == 56);
static_assert(sizeof(fuse_setupmapping_in) == 40 && sizeof(fuse_removemapping_one) == 16);

// The protocol 7.27 forms: INIT's first part, and SETXATTR without the extended flags.
struct InitIn {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t max_readahead;
    std::uint32_t flags;
};
// Read only when the guest sets FUSE_INIT_EXT. Together with the 16 bytes before it, it makes up a
// 64-byte INIT body, and flags2 supplies option bits 32 to 63.
struct InitInExtension {
    std::uint32_t flags2;
    std::uint32_t unused[11];
};
static_assert(sizeof(InitInExtension) == 48);
// The attribute name starts right behind these 8 bytes. That holds only while the extended
// SETXATTR form is not negotiated, since that form puts 8 more bytes before the name.
struct SetxattrIn {
    std::uint32_t size;
    std::uint32_t flags;
};

// Bounds the list reserved for BATCH_FORGET before any record is read: 65536 pairs of 16 bytes are
// 1 MiB at most.
constexpr std::uint32_t kMaxForgetCount = 65536;
constexpr std::uint32_t kMaxMappingCount = 65536;
// One common bit is enough to refuse an open in read-only mode. The low two bits cover the access
// mode, so write-only (1) and read-write (2) both give EROFS while read-only (0) passes.
constexpr std::uint32_t kReadOnlyOpenFlags = 0x410203;
// Leaves out the handle bit 0x40, because the handle reaches setattr as an optional argument
// instead. A size change through a handle arrives as 0x48 and is passed on as 0x8.
constexpr std::uint32_t kSetattrValidMask = 0xdbf;

using Kind = FuseServerError::Kind;

std::unexpected<FuseServerError> error(Kind kind) { return std::unexpected(FuseServerError{.kind = kind}); }
std::unexpected<FuseServerError> decode_error(IoError io) {
    return std::unexpected(FuseServerError{.kind = Kind::DecodeMessage, .io = std::move(io)});
}
std::unexpected<FuseServerError> encode_error(IoError io) {
    return std::unexpected(FuseServerError{.kind = Kind::EncodeMessage, .io = std::move(io)});
}
// For bytes that were read but make no sense. The EINVAL inside goes to the caller as a decode
// error, not to the guest as a reply.
std::unexpected<FuseServerError> invalid_input() { return decode_error(IoError::from_errno(EINVAL)); }

// Each call moves the reader forward by sizeof(T), so structures must be read in the order in
// which they lie in the request. A request that ends too early becomes a decode error.
template <typename T>
std::expected<T, FuseServerError> read_obj(DescriptorReader& reader) {
    auto value = reader.read_obj<T>();
    if (!value) return decode_error(value.error());
    return *value;
}

// Allocates `count` bytes before reading any, so the count must be bounded first. The callers
// derive it from the header's length, which handle_message has already checked against
// kMaxRequestLength.
std::expected<std::vector<std::uint8_t>, FuseServerError> read_bytes(DescriptorReader& reader,
                                                                     std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (auto read = reader.read_exact(bytes); !read) return decode_error(read.error());
    return bytes;
}

// A view of the value's own memory, not a copy. A temporary may be passed only when the view is
// used up within the same full expression, as in the write_all calls here.
template <typename T>
std::span<const std::uint8_t> bytes_of(const T& value) {
    return {reinterpret_cast<const std::uint8_t*>(&value), sizeof(T)};
}

std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A name must be one NUL-terminated string: at least one byte, its only NUL the last byte.
// Answers the name without its NUL.
std::expected<std::string_view, FuseServerError> c_string(std::span<const std::uint8_t> bytes,
                                                          Kind kind = Kind::InvalidCString) {
    if (bytes.empty())
        return std::unexpected(
            FuseServerError{.kind = kind, .detail = "data provided is not nul terminated"});
    const auto nul = std::find(bytes.begin(), bytes.end(), 0);
    if (nul == bytes.end())
        return std::unexpected(
            FuseServerError{.kind = kind, .detail = "data provided is not nul terminated"});
    // An interior NUL is refused rather than taken as the end, so nothing can hide behind a name.
    // The bytes "a\0b\0" fail with position 1, while "ab\0" gives "ab".
    if (nul + 1 != bytes.end()) {
        return std::unexpected(FuseServerError{
            .kind = kind,
            .detail =
                "data provided contains an interior nul byte at pos " + std::to_string(nul - bytes.begin())});
    }
    // A lone NUL passes all checks and gives an empty name; refusing that is left to the file
    // system. The view shares the memory of `bytes`, which must outlive it.
    return as_text(bytes.first(bytes.size() - 1));
}

// The bytes up to and including the first NUL at or after `from`; none when there is no NUL.
std::optional<std::size_t> end_of_string(std::span<const std::uint8_t> bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        // One past the NUL, so the answer serves both as the length of the first string and as the
        // start of the next. In "ab\0c" a search from 0 gives 3, and a search from 3 finds
        // nothing.
        if (bytes[i] == 0) return i + 1;
    }
    return std::nullopt;
}

// `out` is the operation's fixed structure and `data` its variable part; either may be empty. The
// header goes first and needs the total length in advance: a bare or failed reply is 16 bytes, an
// entry reply 16 + 128 = 144. The writer must be unused so far, because the returned count is
// everything written to it.
ServerResult write_reply(DescriptorWriter& writer, std::uint64_t unique, std::int32_t error_value,
                         std::span<const std::uint8_t> out, std::span<const std::uint8_t> data) {
    const fuse_out_header header{
        .len = static_cast<std::uint32_t>(kOutHeaderSize + out.size() + data.size()),
        .error = error_value,
        .unique = unique,
    };
    if (auto written = writer.write_all(bytes_of(header)); !written) return encode_error(written.error());
    if (!out.empty()) {
        if (auto written = writer.write_all(out); !written) return encode_error(written.error());
    }
    if (!data.empty()) {
        if (auto written = writer.write_all(data); !written) return encode_error(written.error());
    }
    return writer.bytes_written();
}

ServerResult reply_ok(DescriptorWriter& writer, std::uint64_t unique, std::span<const std::uint8_t> out = {},
                      std::span<const std::uint8_t> data = {}) {
    return write_reply(writer, unique, 0, out, data);
}

// The file system's errors go to the guest unchanged; 0 would read as success, so it becomes EIO.
ServerResult reply_error(DescriptorWriter& writer, std::uint64_t unique, int error_number) {
    // FUSE carries errors as negative errno values, so ENOENT (2) is sent as -2 with no body
    // behind the header.
    return write_reply(writer, unique, -(error_number == 0 ? EIO : error_number), {}, {});
}

// The inode number set here is the host's, which is not the node id the guest uses to address the
// file. Starting from a zeroed structure keeps stray stack bytes out of the reply.
fuse_attr to_fuse_attr(const struct stat& st, std::uint32_t flags) {
    fuse_attr attr{};
    attr.ino = st.st_ino;
    attr.size = static_cast<std::uint64_t>(st.st_size);
    attr.blocks = static_cast<std::uint64_t>(st.st_blocks);
    attr.atime = static_cast<std::uint64_t>(st.st_atim.tv_sec);
    attr.mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    attr.ctime = static_cast<std::uint64_t>(st.st_ctim.tv_sec);
    attr.atimensec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
    attr.mtimensec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    attr.ctimensec = static_cast<std::uint32_t>(st.st_ctim.tv_nsec);
    attr.mode = st.st_mode;
    attr.nlink = static_cast<std::uint32_t>(st.st_nlink);
    attr.uid = st.st_uid;
    attr.gid = st.st_gid;
    attr.rdev = static_cast<std::uint32_t>(st.st_rdev);
    attr.blksize = static_cast<std::uint32_t>(st.st_blksize);
    attr.flags = flags;
    return attr;
}

// The guest sends `nodeid` back in later requests for this entry. The two timeouts are separate:
// one says how long the name may be cached, the other how long the attributes may.
fuse_entry_out to_entry_out(const Entry& entry) {
    fuse_entry_out out{};
    out.nodeid = entry.inode;
    out.generation = entry.generation;
    out.entry_valid = entry.entry_timeout.seconds;
    out.entry_valid_nsec = entry.entry_timeout.nanoseconds;
    out.attr_valid = entry.attr_timeout.seconds;
    out.attr_valid_nsec = entry.attr_timeout.nanoseconds;
    out.attr = to_fuse_attr(entry.attr, entry.attr_flags);
    return out;
}

fuse_attr_out to_attr_out(const AttrReply& reply) {
    fuse_attr_out out{};
    out.attr_valid = reply.timeout.seconds;
    out.attr_valid_nsec = reply.timeout.nanoseconds;
    out.attr = to_fuse_attr(reply.attr, 0);
    return out;
}

fuse_open_out to_open_out(std::optional<std::uint64_t> handle, std::uint32_t open_flags) {
    fuse_open_out out{};
    // A missing handle is sent as 0, the same number as INIT_HANDLE; next_handle_ starts at 1.
    out.fh = handle.value_or(0);
    out.open_flags = open_flags;
    return out;
}

// The guest's kernel knows these numbers; the others it would misread.
constexpr bool unknown_to_guest(int n) {
    return n == 7 || n == 34 || n == 41 || (n >= 44 && n <= 59) || n == 64 || n == 65 || n == 68 || n == 69 ||
           n == 70 || n == 73 || (n >= 76 && n <= 83) || n == 85 || n == 86 || (n >= 117 && n <= 121) ||
           n == 123 || n == 124 || (n >= 126 && n <= 129);
}

// Appends one listing entry when it fits in `size` bytes of the data part.
IoResult<std::size_t> add_dirent(DescriptorWriter& data, std::uint32_t size, const DirEntry& dirent,
                                 const Entry* entry) {
    if (dirent.name.size() > 0xffffffffULL) return os_error(guest_errno(EOVERFLOW));
    const std::size_t name_length = dirent.name.size();
    // Records are padded to multiples of 8. A 5-byte name gives (5 + 24 + 7) & ~7 = 32, which
    // leaves 3 bytes of padding; an 8-byte name also gives 32 and needs none.
    const std::size_t dirent_size = (name_length + 24 + 7) & ~std::size_t{7};
    const std::size_t total = dirent_size + (entry != nullptr ? sizeof(fuse_entry_out) : 0);
    const std::size_t written = data.bytes_written();
    // `size` limits the whole listing, not one entry, so what earlier calls wrote is taken off.
    // The comparison keeps the unsigned subtraction from wrapping to a huge room once the limit is
    // reached.
    const std::size_t room = size > written ? size - written : 0;
    // A reply area shorter than the size asked for ends the listing rather than cut an entry.
    if (room < total || data.available_bytes() < total) return 0;
    // In READDIRPLUS the entry's attributes come before its directory record, adding 128 bytes: a
    // 5-byte name then takes 160 in all.
    if (entry != nullptr) {
        if (auto done = data.write_all(bytes_of(to_entry_out(*entry))); !done)
            return std::unexpected(done.error());
    }
    // The fixed part of a directory record without the name that follows it. `off` is the position
    // the guest sends back to continue the listing behind this entry.
    struct {
        std::uint64_t ino;
        std::uint64_t off;
        std::uint32_t namelen;
        std::uint32_t type;
    } head{dirent.ino, dirent.offset, static_cast<std::uint32_t>(name_length), dirent.type};
    static_assert(sizeof(head) == 24);
    if (auto done = data.write_all(bytes_of(head)); !done) return std::unexpected(done.error());
    if (auto done = data.write_all(dirent.name); !done) return std::unexpected(done.error());
    // Rounding up to 8 leaves at most 7 bytes to fill, so these 8 zeros suffice. Writing them
    // explicitly means the guest finds zeros there, not old buffer contents.
    static constexpr std::array<std::uint8_t, 8> kPadding{};
    const std::size_t padding = dirent_size - (name_length + 24);
    if (padding > 0) {
        if (auto done = data.write_all(std::span(kPadding).first(padding)); !done)
            return std::unexpected(done.error());
    }
    // Never 0, since a record has at least its 24 fixed bytes. That lets the 0 above mean that the
    // entry did not fit and nothing was written.
    return total;
}

}  // namespace

std::string FuseServerError::debug_text() const {
    static constexpr const char* kNames[] = {
        "DecodeMessage",    "EncodeMessage",  "EventFd",         "MissingExtension",
        "MissingParameter", "InvalidCString", "InvalidCString2", "InvalidHeaderLength",
        "InvalidXattrSize", "QueueReader",    "QueueWriter",
    };
    // Checks only the number of names. Their order must follow the enumerators of Kind by hand,
    // because the kind's value is the index.
    static_assert(std::size(kNames) == static_cast<std::size_t>(Kind::QueueWriter) + 1);
    const std::string name = kNames[static_cast<std::size_t>(kind)];
    // Each kind fills different fields of the error, so only the ones that belong to it are
    // printed: the I/O error, the detail text, or the announced and the actual attribute size.
    switch (kind) {
        case Kind::DecodeMessage:
        case Kind::EncodeMessage:
        case Kind::EventFd:
            return name + "(" + io.text() + ")";
        case Kind::InvalidCString:
        case Kind::InvalidCString2:
        case Kind::QueueReader:
        case Kind::QueueWriter:
            return name + "(" + detail + ")";
        case Kind::InvalidXattrSize:
            return name + "(" + std::to_string(size) + ", " + std::to_string(length) + ")";
        default:
            return name;
    }
}

// Numbers outside 1 to 131, and those in the list above, become EIO, so the guest still sees a
// failure. ENOSYS (38) passes unchanged, while 7 and 0 both give EIO.
int guest_errno(int n) {
    if (n < 1 || n > 131 || unknown_to_guest(n)) return EIO;
    return n;
}

int guest_errno(const IoError& error) {
    // Errors that did not come from the operating system have no errno to translate; the 0 used
    // for them turns into EIO.
    return guest_errno(error.kind == IoError::Kind::Os ? error.os_error : 0);
}

// Parses what lies behind a creating request's strings, with `start` the offset just past the last
// of them. The area has a size and a second word of 4 bytes each, then for a context its value
// size, 4 unread bytes, the NUL-terminated name from offset 16 and the value. No context comes
// back when neither option was negotiated, or when the area announces none.
std::expected<std::optional<SecurityContext>, FuseServerError> parse_request_extensions(
    std::uint64_t options, std::size_t start, std::span<const std::uint8_t> body) {
    const bool security = (options & FUSE_SECURITY_CTX) != 0;
    if (!security && (options & FUSE_CREATE_SUPP_GROUP) == 0) return std::nullopt;
    if (body.size() < start) return invalid_input();
    // Nothing behind the strings is an error once security contexts are negotiated, because the
    // guest then has to send at least an empty header. With the group option alone it is the
    // normal case.
    if (body.size() == start) {
        if (security) return error(Kind::MissingExtension);
        return std::nullopt;
    }
    // Copies the bytes because the area follows strings of arbitrary length and may be unaligned.
    // It does no bounds check of its own, so each use relies on a length test made before it.
    auto read_u32 = [&](std::size_t at) {
        std::uint32_t value = 0;
        std::memcpy(&value, body.data() + at, 4);
        return value;
    };
    const std::size_t left = body.size() - start;
    if (left < 8) return invalid_input();
    const std::uint32_t size = read_u32(start);
    const std::uint32_t type = read_u32(start + 4);
    if (size < 8) return error(Kind::InvalidHeaderLength);
    // An extension that claims more than the request holds is refused, never read past.
    if (size > left) return invalid_input();
    // In this form the second word is the number of contexts, which stays below 32; larger values
    // mark other extensions. Without the security option an extension is refused whatever its
    // type, so group lists are not accepted even when that option is set.
    if (!security || type >= 32) return invalid_input();
    std::optional<SecurityContext> context;
    // Exactly one context is supported. A count of 0 is valid and leaves the result empty, and 2
    // or more is refused below.
    if (type == 1) {
        if (size < 16) return invalid_input();
        const std::uint32_t value_size = read_u32(start + 8);
        if (value_size == 0) return invalid_input();
        if (size == 16) return error(Kind::MissingParameter);
        // Cutting the view to the announced size keeps the name and value from running into bytes
        // behind the extension.
        const auto extension = body.subspan(start, size);
        // Without a NUL the name reaches to the end of the extension and c_string then refuses it.
        // With a 17-byte name including its NUL and a 10-byte value, the size is 43, name_end is
        // 33 and exactly 10 bytes remain.
        const auto name_end = end_of_string(extension, 16).value_or(extension.size());
        auto name = c_string(extension.subspan(16, name_end - 16), Kind::InvalidCString2);
        if (!name) return std::unexpected(name.error());
        if (value_size > extension.size() - name_end) return invalid_input();
        const auto value = extension.subspan(name_end, value_size);
        // Copies both parts, so the context does not depend on the request body's lifetime.
        context = SecurityContext{std::string(*name), std::vector<std::uint8_t>(value.begin(), value.end())};
    } else if (type >= 2) {
        return invalid_input();
    }
    const std::size_t after = start + size;
    // One extension is the limit: whatever follows is refused, and the length test only chooses
    // which error is reported.
    if (after < body.size()) {
        const std::size_t rest = body.size() - after;
        if (rest < 8) return invalid_input();
        if (read_u32(after) < 8) return error(Kind::InvalidHeaderLength);
        return invalid_input();
    }
    return context;
}

// The state of one request while it is handled. Apart from the copied header it holds references,
// so it must not outlive the handle_message call that builds it. Replies made through it carry the
// request's unique number, by which the guest matches them.
struct FuseServer::Request {
    fuse_in_header header;
    DescriptorReader& reader;
    DescriptorWriter& writer;
    const std::optional<VirtioShmRegion>& window;
    const VmmExitCode& exit_code;

    RequestContext context() const { return {header.uid, header.gid, header.pid}; }
    std::uint64_t unique() const { return header.unique; }
    ServerResult ok(std::span<const std::uint8_t> out = {}, std::span<const std::uint8_t> data = {}) {
        return reply_ok(writer, header.unique, out, data);
    }
    // For errors from the file system and for EROFS, which are sent as they are. Limits and
    // unsupported operations found by the server go through refuse() instead.
    ServerResult fail(int error_number) { return reply_error(writer, header.unique, error_number); }
    // The server's own errors, in the guest's numbering.
    ServerResult refuse(int error_number) { return fail(guest_errno(error_number)); }

    // The name filling the rest of the request.
    std::expected<std::string_view, FuseServerError> whole_name(std::vector<std::uint8_t>& storage) {
        // Guards the subtraction below: a length under 40 would wrap to a huge byte count. A
        // length of 46 leaves 6 bytes, enough for "hello" and its NUL.
        if (header.len < kInHeaderSize) return error(Kind::InvalidHeaderLength);
        auto bytes = read_bytes(reader, header.len - kInHeaderSize);
        if (!bytes) return std::unexpected(bytes.error());
        // The returned name points into `storage`, so the caller must keep that vector alive and
        // unchanged for as long as it uses the name.
        storage = std::move(*bytes);
        return c_string(storage);
    }
    // The body behind a fixed structure of `size` bytes that was read already.
    std::expected<std::vector<std::uint8_t>, FuseServerError> body_after(std::size_t size) {
        // `size` must match what was really read, since the reader's position is not consulted
        // here. A MKDIR of length 52 leaves 52 - 40 - 8 = 4 bytes for the name and what follows.
        if (header.len < kInHeaderSize + size) return error(Kind::InvalidHeaderLength);
        return read_bytes(reader, header.len - kInHeaderSize - size);
    }
};

// Builds a reader and a writer over the same chain and hands both on. If either cannot be built,
// the error goes to the caller and the guest gets no reply from here.
ServerResult FuseServer::handle_chain(const GuestMemory& memory, const DescriptorChain& chain,
                                      const std::optional<VirtioShmRegion>& window,
                                      const VmmExitCode& exit_code) {
    auto reader = DescriptorReader::create(memory, chain);
    if (!reader)
        return std::unexpected(FuseServerError{.kind = Kind::QueueReader, .detail = reader.error().text()});
    auto writer = DescriptorWriter::create(memory, chain);
    if (!writer)
        return std::unexpected(FuseServerError{.kind = Kind::QueueWriter, .detail = writer.error().text()});
    return handle_message(*reader, *writer, window, exit_code);
}

ServerResult FuseServer::handle_message(DescriptorReader& reader, DescriptorWriter& writer,
                                        const std::optional<VirtioShmRegion>& window,
                                        const VmmExitCode& exit_code) {
    auto header = read_obj<fuse_in_header>(reader);
    if (!header) return std::unexpected(header.error());
    Request request{*header, reader, writer, window, exit_code};
    // Must stand before dispatch: it is what bounds the buffers later allocated from the header's
    // length. The guest gets an ENOMEM reply and the body stays unread.
    if (header->len > kMaxRequestLength) return request.refuse(ENOMEM);
    vmm::log_debug(kTarget, "opcode: {}", header->opcode);
    return dispatch(request);
}

// Negotiates version and options. A lower major version, or the same major with a minor below 27,
// is refused with EPROTO; a higher major gets only the version offered here.
ServerResult FuseServer::fuse_init(Request& request) {
    auto in = read_obj<InitIn>(request.reader);
    if (!in) return std::unexpected(in.error());
    std::uint64_t offered = in->flags;
    if ((in->flags & FUSE_INIT_EXT) != 0) {
        auto extension = read_obj<InitInExtension>(request.reader);
        if (!extension) return std::unexpected(extension.error());
        // The second flags word supplies the upper half of the 64-bit option set, so its bit 0
        // becomes option bit 32.
        offered |= std::uint64_t{extension->flags2} << 32;
    }
    if (in->major < FUSE_KERNEL_VERSION) {
        vmm::log_error(kTarget, "Unsupported fuse protocol version: {}.{}", in->major, in->minor);
        return request.refuse(EPROTO);
    }
    fuse_init_out out{};
    if (in->major > FUSE_KERNEL_VERSION) {
        // The guest's kernel answers with a new INIT of the version offered here.
        out.major = FUSE_KERNEL_VERSION;
        // Returning from here leaves the stored options unchanged and the file system
        // uninitialized; both happen on the guest's next INIT.
        out.minor = 27;
        return request.ok(bytes_of(out));
    }
    if (in->minor < 27) {
        vmm::log_error(kTarget, "Unsupported fuse protocol minor version: {}.{}", in->major, in->minor);
        return request.refuse(EPROTO);
    }
    const std::uint64_t capable = offered & kCapableMask;
    auto wanted = fs_->init(capable);
    if (!wanted) return request.fail(wanted.error());
    const std::uint64_t asked = mode_ == ServerMode::ReadOnly ? *wanted & kReadOnlyWantedMask : *wanted;
    // Masking with `capable` last means no option is enabled that the guest did not offer, even a
    // default one. With capable 0110, asked 0011 and defaults 0100 the result is 0110.
    const std::uint64_t enabled = capable & (asked | kDefaultOptions);
    // Later creating requests read this to decide whether an extension area follows their names,
    // so it must equal what the reply announces.
    options_ = enabled;
    out.major = FUSE_KERNEL_VERSION;
    out.minor = 27;
    out.max_readahead = in->max_readahead;
    out.flags = static_cast<std::uint32_t>(enabled);
    out.max_background = 0xffff;
    out.congestion_threshold = 0xbffd;
    // The same limit that WRITE is checked against below, so a guest that keeps to it does not run
    // into ENOMEM there.
    out.max_write = kMaxBufferSize;
    out.time_gran = 1;
    // The number of pages that hold 1 MiB: with 4096-byte pages 0xfffff / 4096 is 255, plus 1
    // gives 256; with 64 KiB pages it is 16.
    out.max_pages =
        static_cast<std::uint16_t>(0xfffff / static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + 1);
    out.map_alignment = 0;
    out.flags2 = static_cast<std::uint32_t>(enabled >> 32);
    return request.ok(bytes_of(out));
}

// Most cases follow one order: decode the structure, then the names, then test for read-only mode,
// then call the file system. Decoding comes before the read-only test, so a malformed request is
// reported as such and does not get EROFS.
ServerResult FuseServer::dispatch(Request& request) {
    const bool read_only = mode_ == ServerMode::ReadOnly;
    const std::uint64_t nodeid = request.header.nodeid;
    const auto context = request.context();
    auto& reader = request.reader;
    PassthroughFs& fs = *fs_;

    auto entry_reply = [&](const FsResult<Entry>& entry) -> ServerResult {
        if (!entry) return request.fail(entry.error());
        const auto out = to_entry_out(*entry);
        return request.ok(bytes_of(out));
    };
    auto empty_reply = [&](const FsResult<void>& done) -> ServerResult {
        if (!done) return request.fail(done.error());
        return request.ok();
    };
    auto attr_reply = [&](const FsResult<AttrReply>& attr) -> ServerResult {
        if (!attr) return request.fail(attr.error());
        const auto out = to_attr_out(*attr);
        return request.ok(bytes_of(out));
    };
    auto xattr_reply = [&](const FsResult<XattrReply>& answer) -> ServerResult {
        if (!answer) return request.fail(answer.error());
        // A count answers a guest that asks only how large its buffer must be, and it is wrapped
        // in a structure. The attribute bytes themselves go out directly behind the header.
        if (const auto* count = std::get_if<std::uint32_t>(&*answer)) {
            const fuse_getxattr_out out{.size = *count, .padding = 0};
            return request.ok(bytes_of(out));
        }
        return request.ok({}, std::get<std::vector<std::uint8_t>>(*answer));
    };
    // A creating request's name and the security context behind it; the name is validated after
    // the extension area has been parsed.
    struct Creating {
        // Owns the bytes that `name` points into. Moving the structure hands over the vector's
        // buffer and keeps the view valid; a copy would leave its name pointing into the
        // original's buffer.
        std::vector<std::uint8_t> body;
        std::string_view name;
        std::optional<SecurityContext> security;
    };
    auto creating_name = [&](std::size_t structure_size) -> std::expected<Creating, FuseServerError> {
        auto body = request.body_after(structure_size);
        if (!body) return std::unexpected(body.error());
        if (body->empty()) return error(Kind::MissingParameter);
        // Without a NUL the whole body counts as the name, and c_string below refuses it.
        const std::size_t name_end = end_of_string(*body, 0).value_or(body->size());
        auto security = parse_request_extensions(options_ & kCapableMask, name_end, *body);
        if (!security) return std::unexpected(security.error());
        // The body moves to its final owner before the name is taken, so the view is made from the
        // buffer that is returned.
        Creating made{std::move(*body), {}, std::move(*security)};
        auto name = c_string(std::span<const std::uint8_t>(made.body).first(name_end));
        if (!name) return std::unexpected(name.error());
        made.name = *name;
        return made;
    };
    // READ, READDIR and READDIRPLUS: the reply's data goes behind room kept for the out-header.
    auto split_reply = [&]() -> std::expected<DescriptorWriter, FuseServerError> {
        // After the split the original writer covers just the 16 header bytes and the returned one
        // the rest. An error reply still fits, since it is a header alone.
        auto data = request.writer.split_at(kOutHeaderSize);
        if (!data) {
            return encode_error(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
        }
        return std::move(*data);
    };

    switch (request.header.opcode) {
        case FUSE_LOOKUP: {
            std::vector<std::uint8_t> storage;
            auto name = request.whole_name(storage);
            if (!name) return std::unexpected(name.error());
            return entry_reply(fs.lookup(context, nodeid, *name));
        }
        case FUSE_FORGET: {
            auto in = read_obj<fuse_forget_in>(reader);
            if (!in) return std::unexpected(in.error());
            fs.forget(context, nodeid, in->nlookup);
            // FORGET has no reply in the protocol, so nothing is written and the length is 0.
            return 0;
        }
        case FUSE_GETATTR: {
            // The structure is read only to require its presence. Its handle is not used:
            // attributes are looked up by inode.
            if (auto in = read_obj<fuse_getattr_in>(reader); !in) return std::unexpected(in.error());
            return attr_reply(fs.getattr(nodeid));
        }
        case FUSE_SETATTR: {
            auto in = read_obj<fuse_setattr_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only) return request.fail(EROFS);
            struct stat attr {};
            attr.st_mode = in->mode;
            attr.st_uid = in->uid;
            attr.st_gid = in->gid;
            attr.st_size = static_cast<off_t>(in->size);
            attr.st_atim = {static_cast<time_t>(in->atime), static_cast<long>(in->atimensec)};
            attr.st_mtim = {static_cast<time_t>(in->mtime), static_cast<long>(in->mtimensec)};
            attr.st_ctim = {static_cast<time_t>(in->ctime), static_cast<long>(in->ctimensec)};
            // The handle field means something only when its validity bit is set; otherwise the
            // file system is told that there is none.
            const std::optional<std::uint64_t> handle =
                (in->valid & FATTR_FH) != 0 ? std::optional<std::uint64_t>(in->fh) : std::nullopt;
            return attr_reply(fs.setattr(nodeid, attr, handle, in->valid & kSetattrValidMask));
        }
        case FUSE_READLINK: {
            auto target = fs.readlink(nodeid);
            if (!target) return request.fail(target.error());
            return request.ok({}, *target);
        }
        case FUSE_SYMLINK: {
            // This request has no fixed structure: the new link's name comes first, then its
            // target, then any extension. For "ln\0/etc/x\0" name_end is 3 and target_end is 10.
            auto body = request.body_after(0);
            if (!body) return std::unexpected(body.error());
            if (body->empty()) return error(Kind::MissingParameter);
            const auto name_end = end_of_string(*body, 0);
            if (!name_end) return error(Kind::MissingParameter);
            // A target without a NUL, or none at all, gets through this step and is refused by
            // c_string below.
            const std::size_t target_end = end_of_string(*body, *name_end).value_or(body->size());
            auto security = parse_request_extensions(options_ & kCapableMask, target_end, *body);
            if (!security) return std::unexpected(security.error());
            const std::span<const std::uint8_t> bytes(*body);
            auto target = c_string(bytes.subspan(*name_end, target_end - *name_end));
            if (!target) return std::unexpected(target.error());
            auto name = c_string(bytes.first(*name_end));
            if (!name) return std::unexpected(name.error());
            if (read_only) return request.fail(EROFS);
            return entry_reply(fs.symlink(context, *target, nodeid, *name, *security));
        }
        case FUSE_MKNOD: {
            auto in = read_obj<fuse_mknod_in>(reader);
            if (!in) return std::unexpected(in.error());
            auto made = creating_name(sizeof(fuse_mknod_in));
            if (!made) return std::unexpected(made.error());
            if (read_only) return request.fail(EROFS);
            return entry_reply(
                fs.mknod(context, nodeid, made->name, in->mode, in->rdev, in->umask, made->security));
        }
        case FUSE_MKDIR: {
            auto in = read_obj<fuse_mkdir_in>(reader);
            if (!in) return std::unexpected(in.error());
            auto made = creating_name(sizeof(fuse_mkdir_in));
            if (!made) return std::unexpected(made.error());
            if (read_only) return request.fail(EROFS);
            return entry_reply(fs.mkdir(context, nodeid, made->name, in->mode, in->umask, made->security));
        }
        case FUSE_CREATE: {
            auto in = read_obj<fuse_create_in>(reader);
            if (!in) return std::unexpected(in.error());
            auto made = creating_name(sizeof(fuse_create_in));
            if (!made) return std::unexpected(made.error());
            if (read_only) return request.fail(EROFS);
            const bool kill_priv = (in->open_flags & FUSE_OPEN_KILL_SUIDGID) != 0;
            auto created = fs.create(context, nodeid, made->name, in->mode, kill_priv, in->flags, in->umask,
                                     made->security);
            if (!created) return request.fail(created.error());
            // The reply is both structures back to back, 128 + 16 = 144 bytes. The check on the
            // size rules out padding between them.
            struct {
                fuse_entry_out entry;
                fuse_open_out open;
            } out{to_entry_out(created->entry), to_open_out(created->handle, created->open_flags)};
            static_assert(sizeof(out) == 144);
            return request.ok(bytes_of(out));
        }
        case FUSE_UNLINK:
        case FUSE_RMDIR: {
            std::vector<std::uint8_t> storage;
            auto name = request.whole_name(storage);
            if (!name) return std::unexpected(name.error());
            if (read_only) return request.fail(EROFS);
            return empty_reply(request.header.opcode == FUSE_UNLINK ? fs.unlink(nodeid, *name)
                                                                    : fs.rmdir(nodeid, *name));
        }
        case FUSE_RENAME:
        case FUSE_RENAME2: {
            std::uint64_t new_dir = 0;
            std::uint32_t flags = 0;
            std::size_t structure_size = 0;
            // The two forms differ only in the flags, which the older one lacks. The structure's
            // size is kept because the names start directly behind it.
            if (request.header.opcode == FUSE_RENAME) {
                auto in = read_obj<fuse_rename_in>(reader);
                if (!in) return std::unexpected(in.error());
                new_dir = in->newdir;
                structure_size = sizeof(fuse_rename_in);
            } else {
                auto in = read_obj<fuse_rename2_in>(reader);
                if (!in) return std::unexpected(in.error());
                new_dir = in->newdir;
                // Other flag bits are dropped rather than refused, so the rename goes ahead
                // without them.
                flags = in->flags & (RENAME_NOREPLACE | RENAME_EXCHANGE);
                structure_size = sizeof(fuse_rename2_in);
            }
            auto body = request.body_after(structure_size);
            if (!body) return std::unexpected(body.error());
            const auto old_end = end_of_string(*body, 0);
            if (!old_end) return error(Kind::MissingParameter);
            const std::span<const std::uint8_t> bytes(*body);
            auto old_name = c_string(bytes.first(*old_end));
            if (!old_name) return std::unexpected(old_name.error());
            // Takes everything behind the old name, so it must be exactly one string. "a\0b\0"
            // renames a to b, and bytes after the second NUL make the request fail.
            auto new_name = c_string(bytes.subspan(*old_end));
            if (!new_name) return std::unexpected(new_name.error());
            if (read_only) return request.fail(EROFS);
            return empty_reply(fs.rename(context, nodeid, *old_name, new_dir, *new_name, flags));
        }
        case FUSE_LINK: {
            auto in = read_obj<fuse_link_in>(reader);
            if (!in) return std::unexpected(in.error());
            auto body = request.body_after(sizeof(fuse_link_in));
            if (!body) return std::unexpected(body.error());
            auto name = c_string(*body);
            if (!name) return std::unexpected(name.error());
            if (read_only) return request.fail(EROFS);
            // The header's node is the directory that receives the new name; the existing inode
            // comes from the structure.
            return entry_reply(fs.link(context, in->oldnodeid, nodeid, *name));
        }
        case FUSE_OPEN: {
            auto in = read_obj<fuse_open_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only && (in->flags & kReadOnlyOpenFlags) != 0) return request.fail(EROFS);
            auto opened = fs.open(context, nodeid, (in->open_flags & FUSE_OPEN_KILL_SUIDGID) != 0, in->flags);
            if (!opened) return request.fail(opened.error());
            const auto out = to_open_out(opened->handle, opened->open_flags);
            return request.ok(bytes_of(out));
        }
        case FUSE_OPENDIR: {
            auto in = read_obj<fuse_open_in>(reader);
            if (!in) return std::unexpected(in.error());
            // Only the access mode is tested here, not the wider mask used for OPEN.
            if (read_only && (in->flags & O_ACCMODE) != 0) return request.fail(EROFS);
            auto opened = fs.opendir(context, nodeid, in->flags);
            if (!opened) return request.fail(opened.error());
            const auto out = to_open_out(opened->handle, opened->open_flags);
            return request.ok(bytes_of(out));
        }
        case FUSE_READ: {
            auto in = read_obj<fuse_read_in>(reader);
            if (!in) return std::unexpected(in.error());
            // Checked before the split, while the whole writer is still available for the refusal.
            if (in->size > kMaxBufferSize) return request.refuse(ENOMEM);
            auto data = split_reply();
            if (!data) return std::unexpected(data.error());
            // The data is written before the header, because the header's length depends on how
            // much was read. A short read simply gives a shorter reply.
            auto read = fs.read(context, nodeid, in->fh, *data, in->size, in->offset);
            if (!read) return request.fail(read.error());
            const fuse_out_header header{.len = static_cast<std::uint32_t>(kOutHeaderSize + *read),
                                         .error = 0,
                                         .unique = request.unique()};
            if (auto written = request.writer.write_all(bytes_of(header)); !written)
                return encode_error(written.error());
            // Computed rather than taken from the writer, which since the split counts only the
            // header's 16 bytes.
            return kOutHeaderSize + *read;
        }
        case FUSE_WRITE: {
            auto in = read_obj<fuse_write_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (in->size > kMaxBufferSize) return request.refuse(ENOMEM);
            if (read_only) return request.fail(EROFS);
            const bool kill_priv = (in->write_flags & FUSE_WRITE_KILL_SUIDGID) != 0;
            // The reader now stands right behind the structure, at the first data byte, so the
            // file system takes the payload directly from the chain. The reply reports how many
            // bytes it accepted, which may be fewer than asked.
            auto written = fs.write(context, nodeid, in->fh, reader, in->size, in->offset, kill_priv);
            if (!written) return request.fail(written.error());
            const fuse_write_out out{.size = static_cast<std::uint32_t>(*written), .padding = 0};
            return request.ok(bytes_of(out));
        }
        case FUSE_STATFS: {
            auto st = fs.statfs(nodeid);
            if (!st) return request.fail(st.error());
            fuse_statfs_out out{};
            out.st.blocks = st->f_blocks;
            out.st.bfree = st->f_bfree;
            out.st.bavail = st->f_bavail;
            out.st.files = st->f_files;
            out.st.ffree = st->f_ffree;
            out.st.bsize = static_cast<std::uint32_t>(st->f_bsize);
            out.st.namelen = static_cast<std::uint32_t>(st->f_namemax);
            out.st.frsize = static_cast<std::uint32_t>(st->f_frsize);
            return request.ok(bytes_of(out));
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR: {
            auto in = read_obj<fuse_release_in>(reader);
            if (!in) return std::unexpected(in.error());
            // Files and directories share one handle table, so both opcodes end in the same call.
            return empty_reply(fs.release(nodeid, in->fh));
        }
        case FUSE_FSYNC:
        case FUSE_FSYNCDIR: {
            auto in = read_obj<fuse_fsync_in>(reader);
            if (!in) return std::unexpected(in.error());
            // Bit 0 asks for the data to be synced without metadata that is not needed to read it
            // back.
            return empty_reply(fs.fsync(nodeid, (in->fsync_flags & 1) != 0, in->fh));
        }
        case FUSE_SETXATTR: {
            auto in = read_obj<SetxattrIn>(reader);
            if (!in) return std::unexpected(in.error());
            auto body = request.body_after(sizeof(SetxattrIn));
            if (!body) return std::unexpected(body.error());
            const auto name_end = end_of_string(*body, 0);
            if (!name_end) return error(Kind::MissingParameter);
            const std::span<const std::uint8_t> bytes(*body);
            // A value may itself contain NULs, so it is everything behind the first one and is
            // checked by length alone. With "user.a\0xyz" name_end is 7 and the value has 3 bytes,
            // which must equal the announced size.
            const auto value = bytes.subspan(*name_end);
            if (value.size() != in->size) {
                return std::unexpected(FuseServerError{
                    .kind = Kind::InvalidXattrSize, .size = in->size, .length = value.size()});
            }
            if (read_only) return request.fail(EROFS);
            // The name needs no c_string call: it was cut at the first NUL, so dropping its last
            // byte leaves none inside.
            return empty_reply(fs.setxattr(nodeid, as_text(bytes.first(*name_end - 1)), value, in->flags));
        }
        case FUSE_GETXATTR: {
            auto in = read_obj<fuse_getxattr_in>(reader);
            if (!in) return std::unexpected(in.error());
            auto body = request.body_after(sizeof(fuse_getxattr_in));
            if (!body) return std::unexpected(body.error());
            if (in->size > kMaxBufferSize) return request.refuse(ENOMEM);
            auto name = c_string(*body);
            if (!name) return std::unexpected(name.error());
            return xattr_reply(fs.getxattr(nodeid, *name, in->size));
        }
        case FUSE_LISTXATTR: {
            auto in = read_obj<fuse_getxattr_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (in->size > kMaxBufferSize) return request.refuse(ENOMEM);
            return xattr_reply(fs.listxattr(nodeid, in->size));
        }
        case FUSE_REMOVEXATTR: {
            std::vector<std::uint8_t> storage;
            auto name = request.whole_name(storage);
            if (!name) return std::unexpected(name.error());
            if (read_only) return request.fail(EROFS);
            return empty_reply(fs.removexattr(nodeid, *name));
        }
        case FUSE_FLUSH: {
            auto in = read_obj<fuse_flush_in>(reader);
            if (!in) return std::unexpected(in.error());
            return empty_reply(fs.flush(nodeid, in->fh));
        }
        case FUSE_INIT:
            return fuse_init(request);
        case FUSE_READDIR:
        case FUSE_READDIRPLUS: {
            auto in = read_obj<fuse_read_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (in->size > kMaxBufferSize) return request.refuse(ENOMEM);
            // Compares with the whole area, header room included. An area of exactly 4096 bytes
            // passes for a size of 4096 but leaves 4080 for entries, which is why add_dirent also
            // looks at the space really available.
            if (request.writer.available_bytes() < in->size) return request.refuse(ENOMEM);
            auto data = split_reply();
            if (!data) return std::unexpected(data.error());
            const std::uint32_t size = in->size;
            // Captures the data writer and the size by reference, so it must not be kept beyond
            // the call it is passed to. `plus` is null for entries listed without attributes.
            DirEntrySink sink = [&](const DirEntry& entry, const Entry* plus) {
                return add_dirent(*data, size, entry, plus);
            };
            auto listed = request.header.opcode == FUSE_READDIR
                              ? fs.readdir(nodeid, in->fh, size, in->offset, sink)
                              : fs.readdirplus(nodeid, in->fh, size, in->offset, sink);
            if (!listed) return request.fail(listed.error());
            // A listing that wrote no entries gives a length of 16, which the guest takes as the
            // end of the directory.
            const std::size_t length = kOutHeaderSize + data->bytes_written();
            const fuse_out_header header{
                .len = static_cast<std::uint32_t>(length), .error = 0, .unique = request.unique()};
            if (auto written = request.writer.write_all(bytes_of(header)); !written)
                return encode_error(written.error());
            return length;
        }
        case FUSE_ACCESS: {
            auto in = read_obj<fuse_access_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only && (in->mask & W_OK) != 0) return request.fail(EROFS);
            return empty_reply(fs.access(context, nodeid, in->mask));
        }
        // Interrupts are ignored: the request they name is not cancelled and still gets its own
        // reply.
        case FUSE_INTERRUPT:
            return 0;
        case FUSE_DESTROY:
            fs.destroy();
            return 0;
        case FUSE_IOCTL: {
            auto in = read_obj<fuse_ioctl_in>(reader);
            if (!in) return std::unexpected(in.error());
            // Root removal is the one command refused here in read-only mode; the others go on to
            // the file system, which decides by command.
            if (read_only && in->cmd == REMOVE_ROOT_IOCTL) return request.fail(EROFS);
            auto answer = fs.ioctl(nodeid, in->fh, in->flags, in->cmd, in->arg, in->in_size, in->out_size,
                                   request.exit_code);
            if (!answer) return request.fail(answer.error());
            // A zeroed structure reports result 0, success; the command's output bytes follow it.
            const fuse_ioctl_out out{};
            return request.ok(bytes_of(out), *answer);
        }
        case FUSE_BATCH_FORGET: {
            auto in = read_obj<fuse_batch_forget_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (in->count > kMaxForgetCount) return request.refuse(ENOMEM);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> list;
            list.reserve(in->count);
            for (std::uint32_t i = 0; i < in->count; ++i) {
                // The list is read completely before anything is forgotten, so a request cut short
                // leaves the lookup counts unchanged.
                auto one = read_obj<fuse_forget_one>(reader);
                if (!one) return std::unexpected(one.error());
                list.emplace_back(one->nodeid, one->nlookup);
            }
            fs.batch_forget(context, list);
            return 0;
        }
        case FUSE_FALLOCATE: {
            auto in = read_obj<fuse_fallocate_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only) return request.fail(EROFS);
            return empty_reply(fs.fallocate(nodeid, in->fh, in->mode, in->offset, in->length));
        }
        case FUSE_LSEEK: {
            auto in = read_obj<fuse_lseek_in>(reader);
            if (!in) return std::unexpected(in.error());
            // The resulting position comes back as a 64-bit offset, while failures travel in the
            // header's error field.
            auto offset = fs.lseek(nodeid, in->fh, in->offset, in->whence);
            if (!offset) return request.fail(offset.error());
            const fuse_lseek_out out{.offset = *offset};
            return request.ok(bytes_of(out));
        }
        case FUSE_COPY_FILE_RANGE: {
            auto in = read_obj<fuse_copy_file_range_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only) return request.fail(EROFS);
            // The header's node is the source and the structure names the destination. The reply
            // has the same form as that of WRITE and holds the number of bytes copied.
            auto copied = fs.copy_file_range(nodeid, in->fh_in, in->off_in, in->nodeid_out, in->fh_out,
                                             in->off_out, in->len, in->flags);
            if (!copied) return request.fail(copied.error());
            const fuse_write_out out{.size = static_cast<std::uint32_t>(*copied), .padding = 0};
            return request.ok(bytes_of(out));
        }
        case FUSE_SETUPMAPPING: {
            // Tested before the body is read: without a shared-memory window no mapping can be
            // made, so the contents do not matter.
            if (!request.window) return request.refuse(ENOSYS);
            auto in = read_obj<fuse_setupmapping_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (read_only && (in->flags & FUSE_SETUPMAPPING_FLAG_WRITE) != 0) return request.fail(EROFS);
            // The window's host address and size go along because the guest names only an offset
            // inside the window.
            return empty_reply(fs.setupmapping(nodeid, in->fh, in->foffset, in->len, in->flags, in->moffset,
                                               request.window->host_addr, request.window->size));
        }
        case FUSE_REMOVEMAPPING: {
            if (!request.window) return request.refuse(ENOSYS);
            auto in = read_obj<fuse_removemapping_in>(reader);
            if (!in) return std::unexpected(in.error());
            if (in->count > kMaxMappingCount) return request.refuse(ENOMEM);
            std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
            ranges.reserve(in->count);
            // As with the forget list, the ranges are collected first, so a truncated request
            // removes no mapping. The count limit keeps the reservation at 1 MiB or less.
            for (std::uint32_t i = 0; i < in->count; ++i) {
                auto one = read_obj<fuse_removemapping_one>(reader);
                if (!one) return std::unexpected(one.error());
                ranges.emplace_back(one->moffset, one->len);
            }
            return empty_reply(fs.removemapping(ranges, request.window->host_addr, request.window->size));
        }
        default:
            // Opcodes without a case get ENOSYS, the protocol's answer for an operation that is
            // not implemented; for several operations the guest's kernel then stops sending them.
            return request.refuse(ENOSYS);
    }
}

}  // namespace devices::virtio::fs

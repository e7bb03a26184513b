#pragma once

// FUSE requests as a guest kernel lays them out, and replies read back, for the file-system
// device's tests.

#include <linux/fuse.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fs_test {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
void append(Bytes& bytes, const T& value) {
    const auto* start = reinterpret_cast<const std::uint8_t*>(&value);
    bytes.insert(bytes.end(), start, start + sizeof(T));
}
inline void append(Bytes& bytes, std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
}
// A string literal without its NUL.
inline void append(Bytes& bytes, const char* text) { append(bytes, std::string_view(text)); }
// A name with its terminating NUL.
inline void append_name(Bytes& bytes, std::string_view name) {
    append(bytes, name);
    bytes.push_back(0);
}

struct Caller {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// One request: the in-header (len = 40 + body unless given) followed by the body.
inline Bytes request(std::uint32_t opcode, std::uint64_t nodeid, const Bytes& body, std::uint64_t unique = 7,
                     Caller caller = {}, std::optional<std::uint32_t> len = std::nullopt) {
    Bytes bytes;
    fuse_in_header header{};
    header.len = len.value_or(static_cast<std::uint32_t>(sizeof(header) + body.size()));
    header.opcode = opcode;
    header.unique = unique;
    header.nodeid = nodeid;
    header.uid = caller.uid;
    header.gid = caller.gid;
    header.pid = 42;
    append(bytes, header);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

template <typename T>
Bytes body(const T& structure) {
    Bytes bytes;
    append(bytes, structure);
    return bytes;
}
template <typename T>
Bytes body(const T& structure, std::initializer_list<std::string_view> names) {
    Bytes bytes = body(structure);
    for (auto name : names) append_name(bytes, name);
    return bytes;
}
inline Bytes names(std::initializer_list<std::string_view> list) {
    Bytes bytes;
    for (auto name : list) append_name(bytes, name);
    return bytes;
}

// A reply as the guest reads it.
struct Reply {
    Bytes bytes;

    fuse_out_header header() const {
        fuse_out_header header{};
        if (bytes.size() >= sizeof(header)) std::memcpy(&header, bytes.data(), sizeof(header));
        return header;
    }
    std::int32_t error() const { return header().error; }
    std::uint32_t len() const { return header().len; }
    template <typename T>
    T out(std::size_t offset = 0) const {
        T value{};
        if (bytes.size() >= sizeof(fuse_out_header) + offset + sizeof(T))
            std::memcpy(&value, bytes.data() + sizeof(fuse_out_header) + offset, sizeof(T));
        return value;
    }
    // The bytes behind the out-header, as far as its len says.
    Bytes data() const {
        const std::size_t end = std::min<std::size_t>(len(), bytes.size());
        if (end < sizeof(fuse_out_header)) return {};
        return Bytes(bytes.begin() + sizeof(fuse_out_header),
                     bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
};

}  // namespace fs_test

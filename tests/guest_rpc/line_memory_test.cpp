// What one guest line may cost the daemon: the heap memory taken while the line is decoded,
// against the line's length. A hostile line (a long array of tiny values, where and however it
// stands) fails with a clear error before its tree grows past a small multiple of the line; the
// densest real lines still decode. The program counts its own heap: it replaces the global
// allocation functions.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "guest_rpc/messages.hpp"
#include "host/base64.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* block) {
    if (block == nullptr) return nullptr;
    const std::size_t live = g_live.fetch_add(::malloc_usable_size(block)) + ::malloc_usable_size(block);
    std::size_t peak = g_peak.load();
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
    return block;
}
void release(void* block) noexcept {
    if (block == nullptr) return;
    g_live.fetch_sub(::malloc_usable_size(block));
    std::free(block);
}
void* allocate(std::size_t size) {
    void* block = counted(std::malloc(size == 0 ? 1 : size));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
    const auto align = static_cast<std::size_t>(alignment);
    void* block =
        counted(std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align));
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return counted(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return counted(std::malloc(size ? size : 1));
}
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate_aligned(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_aligned(size, alignment);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }

namespace tavrok::guest_rpc {
namespace {

constexpr std::size_t kLineBytes = std::size_t{4} << 20;

// `unit` repeated, comma-separated, until the text holds about `bytes`.
std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size() + 1);
    while (text.size() < bytes) {
        if (!text.empty()) text += ',';
        text += unit;
    }
    return text;
}

struct Decoding {
    host::Result<GuestEvent> event;
    std::size_t peak_bytes;  // above what was held before
};

Decoding decode_counted(const std::string& line) {
    const std::size_t before = g_live.load();
    g_peak.store(before);
    auto event = decode_guest_event(line);
    return Decoding{std::move(event), g_peak.load() - before};
}

// Unique short names, as a workspace of many empty directories has them.
std::string densest_snapshot(std::size_t bytes, std::size_t& entries) {
    std::string line = R"({"type":"workspace_snapshot","request_id":"7","entries":[)";
    entries = 0;
    while (line.size() < bytes) {
        if (entries != 0) line += ',';
        char name[16];
        std::snprintf(name, sizeof(name), "%zx", entries++);
        line += std::string(R"({"path":")") + name +
                R"(","kind":"directory","size":0,"digest":null,"target":null})";
    }
    return line + "]}";
}

TEST(GuestLineMemory, AHostileLineFailsBeforeItsTreeOutgrowsTheLine) {
    const std::string zeros = repeated("0", kLineBytes);
    struct Case {
        const char* what;
        std::string line;
    };
    const Case cases[] = {
        {"zeros under an unknown key", R"({"type":"pong","request_id":"x","pad":[)" + zeros + "]}"},
        {"zeros as a listing's entries",
         R"({"type":"files_listed","request_id":"x","entries":[)" + zeros + "]}"},
        {"empty objects under an unknown key",
         R"({"type":"pong","request_id":"x","pad":[)" + repeated("{}", kLineBytes) + "]}"},
        {"members of one object under an unknown key",
         R"({"type":"pong","request_id":"x","pad":{)" + repeated(R"("":0)", kLineBytes) + "}}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoded = decode_counted(c.line);
        ASSERT_FALSE(decoded.event);
        const std::string text = decoded.event.error().text();
        EXPECT_TRUE(text.starts_with("decoding guest event: JSON value takes more than ")) << text;
        EXPECT_NE(text.find(" bytes of memory at line 1 column "), std::string::npos) << text;
        // Within a small multiple of the line (the budget is 10 times it and a floor).
        EXPECT_LE(decoded.peak_bytes, 13 * c.line.size())
            << decoded.peak_bytes / c.line.size() << " times the line";
    }
}

TEST(GuestLineMemory, TheDensestRealLinesStillDecode) {
    std::size_t entries = 0;
    const std::string snapshot = densest_snapshot(kLineBytes, entries);
    const auto listed = decode_counted(snapshot);
    ASSERT_TRUE(listed.event) << listed.event.error().text();
    ASSERT_TRUE(std::holds_alternative<guest_event::WorkspaceSnapshot>(*listed.event));
    EXPECT_EQ(std::get<guest_event::WorkspaceSnapshot>(*listed.event).entries.size(), entries);

    // The largest file a read returns, 16 MiB, in base64.
    const std::vector<std::uint8_t> data(std::size_t{16} << 20, 0x5a);
    const std::string file_line = R"({"type":"file_read","request_id":"8","file":{"path":"big","data":")" +
                                  host::encode_base64_payload(data) + R"(","truncated":false}})";
    const auto read = decode_counted(file_line);
    ASSERT_TRUE(read.event) << read.event.error().text();
    EXPECT_TRUE(std::holds_alternative<guest_event::FileRead>(*read.event));
}

}  // namespace
}  // namespace tavrok::guest_rpc

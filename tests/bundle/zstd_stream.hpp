/*
 * Helpers that compare stored zstd streams with the image files they were made from. One loads a
 * small file whole, one checks the shape of the frame without unpacking it, and one unpacks in
 * chunks beside the file. The two checks return an assertion result with the reason, so a test can
 * wrap them in EXPECT_TRUE and see why they failed.
 */
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <vector>

namespace tavrok::bundle::testing_support {

inline std::vector<std::byte> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The buffer is sized before reading; file_size throws if the file doesn't exist.
    std::vector<std::byte> bytes(std::filesystem::file_size(path));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// The stored streams are decompressed the way the daemon must: as one frame
// whose header does not announce its size.
inline ::testing::AssertionResult is_single_frame_without_size(std::span<const std::byte> data) {
    auto frame = ZSTD_findFrameCompressedSize(data.data(), data.size());
    if (ZSTD_isError(frame)) {
        return ::testing::AssertionFailure() << "not a zstd frame: " << ZSTD_getErrorName(frame);
    }
    // Finds bytes after the first frame: a 100-byte frame followed by 20 more bytes gives 100
    // against 120.
    if (frame != data.size()) {
        return ::testing::AssertionFailure()
               << "first frame ends at " << frame << " of " << data.size() << " bytes";
    }
    if (ZSTD_getFrameContentSize(data.data(), data.size()) != ZSTD_CONTENTSIZE_UNKNOWN) {
        return ::testing::AssertionFailure() << "the frame header records the content size";
    }
    return ::testing::AssertionSuccess();
}

// Decompresses `data` in chunks and compares it with the file at `expected`
// without holding either whole (the root image is 256 MiB).
inline ::testing::AssertionResult decompresses_to(std::span<const std::byte> data,
                                                  const std::filesystem::path& expected) {
    std::ifstream file(expected, std::ios::binary);
    if (!file) {
        return ::testing::AssertionFailure() << "cannot open " << expected;
    }
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    std::vector<char> out(ZSTD_DStreamOutSize());
    std::vector<char> want(out.size());
    ZSTD_inBuffer input{data.data(), data.size(), 0};
    std::uint64_t offset = 0;
    // Starts at 1 so that empty data still enters the loop and is reported as truncated instead of
    // passing.
    std::size_t remaining_hint = 1;
    // Using up the input is not enough, as the decoder may still hold output. A hint of 0 means
    // the frame is complete and flushed.
    while (input.pos < input.size || remaining_hint != 0) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        auto before = input.pos;
        remaining_hint = ZSTD_decompressStream(stream.get(), &output, &input);
        if (ZSTD_isError(remaining_hint)) {
            return ::testing::AssertionFailure() << "zstd: " << ZSTD_getErrorName(remaining_hint);
        }
        // Neither side moved, so the decoder waits for input that doesn't exist. Without this
        // check a cut-off stream would loop on.
        if (output.pos == 0 && input.pos == before) {
            return ::testing::AssertionFailure() << "truncated zstd stream after " << offset << " bytes";
        }
        file.read(want.data(), static_cast<std::streamsize>(output.pos));
        // A short read means the file ended before the stream did. The opposite case is caught by
        // the peek after the loop.
        if (static_cast<std::size_t>(file.gcount()) != output.pos) {
            return ::testing::AssertionFailure() << "decompressed data is longer than " << expected;
        }
        if (std::memcmp(want.data(), out.data(), output.pos) != 0) {
            return ::testing::AssertionFailure() << "decompressed data differs from " << expected
                                                 << " within the chunk at offset " << offset;
        }
        offset += output.pos;
    }
    // Bytes left in the file mean that the stream ended too early, though all compared chunks
    // matched.
    if (file.peek() != std::ifstream::traits_type::eof()) {
        return ::testing::AssertionFailure()
               << "decompressed data (" << offset << " bytes) is shorter than " << expected;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace tavrok::bundle::testing_support

// The built-in kernel: its layout, and one private copy-on-write view per VM.

#include "vmm/builder/builtin_kernel.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"

namespace vmm::builder {
namespace {

TEST(BuiltinKernelTest, LayoutThroughTheOptionalPointers) {
    const std::uint64_t bare = builtin_kernel_bundle(nullptr, nullptr, nullptr);
    ASSERT_NE(bare, 0u);
    EXPECT_EQ(bare % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 0u);
    std::uint64_t load = 0, entry = 0, size = 0;
    const std::uint64_t view = builtin_kernel_bundle(&load, &entry, &size);
    ASSERT_NE(view, 0u);
    EXPECT_EQ(load, tavrok::images::kGuestKernelLoadAddress);
    EXPECT_EQ(entry, tavrok::images::kGuestKernelEntryAddress);
    EXPECT_EQ(size, tavrok::images::kGuestKernelSize);
    EXPECT_EQ(size, tavrok::images::builtin_kernel_image().size());
    ::munmap(reinterpret_cast<void*>(bare), size);
    ::munmap(reinterpret_cast<void*>(view), size);
}

TEST(BuiltinKernelTest, EachVmWritesItsOwnView) {
    std::uint64_t size = 0;
    auto* first = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, &size));
    auto* second = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, nullptr));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(first, second);
    const auto image = tavrok::images::builtin_kernel_image();
    const std::uint8_t original_first = first[0];
    const std::uint8_t original_last = first[size - 1];
    EXPECT_EQ(std::memcmp(first, image.data(), size), 0);

    // The guest writes its data pages in place.
    first[0] = static_cast<std::uint8_t>(original_first ^ 0xff);
    first[size - 1] = static_cast<std::uint8_t>(original_last ^ 0xff);
    EXPECT_EQ(second[0], original_first);
    EXPECT_EQ(second[size - 1], original_last);
    EXPECT_EQ(static_cast<std::uint8_t>(image[0]), original_first);
    // A view made after the write starts from the image again.
    auto* third = reinterpret_cast<std::uint8_t*>(builtin_kernel_bundle(nullptr, nullptr, nullptr));
    EXPECT_EQ(third[0], original_first);
    for (auto* view : {first, second, third}) ::munmap(view, size);
}

TEST(BuiltinKernelTest, TheSharedCopyIsSealed) {
    const int fd = builtin_kernel_memfd();
    ASSERT_GE(fd, 0);
    EXPECT_EQ(builtin_kernel_memfd(), fd);  // one copy per process
    const char byte = 'x';
    EXPECT_EQ(::pwrite(fd, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), MAP_FAILED);
}

}  // namespace
}  // namespace vmm::builder

#include "vmm/builder/builtin_kernel.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "images/embedded_assets.hpp"
#include "images/guest_kernel_layout.hpp"

namespace vmm::builder {
namespace {

struct ImageCopy {
    int fd = -1;
    int error = 0;
};

// Copies the image into a memfd, seals it against change, and gives the program's own pages of
// the image back to the kernel (they are clean file pages: nothing is lost).
ImageCopy make_image_copy() {
    const auto image = tavrok::images::builtin_kernel_image();
    const int fd = ::memfd_create("tavrok-guest-kernel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return {.error = errno};
    auto fail = [fd] {
        const int error = errno;
        ::close(fd);
        return ImageCopy{.error = error};
    };
    if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) return fail();
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        done += static_cast<std::size_t>(n);
    }
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return fail();
    const long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0 && reinterpret_cast<std::uintptr_t>(image.data()) % static_cast<std::uintptr_t>(page) == 0) {
        ::madvise(image.data(), image.size() - image.size() % static_cast<std::size_t>(page), MADV_DONTNEED);
    }
    return {.fd = fd};
}

const ImageCopy& image_copy() {
    static const ImageCopy copy = make_image_copy();
    return copy;
}

}  // namespace

int builtin_kernel_memfd() { return image_copy().fd; }

std::uint64_t builtin_kernel_bundle(std::uint64_t* load_address, std::uint64_t* entry_address,
                                    std::uint64_t* size) {
    if (load_address != nullptr) *load_address = tavrok::images::kGuestKernelLoadAddress;
    if (entry_address != nullptr) *entry_address = tavrok::images::kGuestKernelEntryAddress;
    if (size != nullptr) *size = tavrok::images::kGuestKernelSize;
    const ImageCopy& copy = image_copy();
    if (copy.fd < 0) {
        errno = copy.error;
        return 0;
    }
    void* view =
        ::mmap(nullptr, tavrok::images::kGuestKernelSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, copy.fd, 0);
    if (view == MAP_FAILED) return 0;
    return reinterpret_cast<std::uint64_t>(view);
}

}  // namespace vmm::builder

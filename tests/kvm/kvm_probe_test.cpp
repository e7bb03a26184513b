// Real KVM without the VMM: a VM with one memory slot and one vCPU runs a few bytes of real-mode
// code, and both of its exits (the port write, then the halt) come back as KVM describes them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kvm.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Sole owner of a file descriptor. Copying is deleted, which also rules out moves, so a descriptor
// is closed once. A negative value, as open and ioctl return on failure, owns nothing.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Sole owner of a memory mapping. A failed mmap is marked by MAP_FAILED and not by null, so both
// valid and the destructor test for that value.
class Mapping {
public:
    Mapping(void* address, size_t size) : address_(address), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        if (address_ != MAP_FAILED) ::munmap(address_, size_);
    }
    bool valid() const { return address_ != MAP_FAILED; }
    template <typename T>
    T* as() const {
        return static_cast<T*>(address_);
    }

private:
    void* address_;
    size_t size_;
};

// Reads errno, so it has to be called before another library call can change it. The assertions
// below evaluate it only when they fail.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr uint64_t kMemorySize = 0x10000;
constexpr uint64_t kCodeAddress = 0x1000;
// The same number is spelled low byte first in the machine code below, as f8 03, so the two must
// change together.
constexpr uint16_t kPort = 0x3f8;
// mov dx, 0x3f8; mov al, 'K'; out dx, al; hlt
constexpr uint8_t kCode[] = {0xba, 0xf8, 0x03, 0xb0, 'K', 0xee, 0xf4};

TEST(KvmProbe, RealModeCodeExitsOnItsPortWriteThenOnHalt) {
    Descriptor kvm(::open("/dev/kvm", O_RDWR | O_CLOEXEC));
    // A host without usable KVM skips the test and does not fail it.
    if (kvm.get() < 0) GTEST_SKIP() << system_error("/dev/kvm cannot be opened");

    ASSERT_EQ(::ioctl(kvm.get(), KVM_GET_API_VERSION, 0), 12);
    Descriptor vm(::ioctl(kvm.get(), KVM_CREATE_VM, 0));
    ASSERT_GE(vm.get(), 0) << system_error("KVM_CREATE_VM");

    Mapping memory(::mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
                   kMemorySize);
    ASSERT_TRUE(memory.valid()) << system_error("mmap of guest memory");
    std::memcpy(memory.as<uint8_t>() + kCodeAddress, kCode, sizeof kCode);
    kvm_userspace_memory_region region{};
    region.slot = 0;
    region.guest_phys_addr = 0;
    region.memory_size = kMemorySize;
    // Guest address 0 is the start of the mapping, so the code copied to offset 0x1000 is what the
    // guest sees at 0x1000. The mapping must outlive the runs, as KVM uses these very pages.
    region.userspace_addr = reinterpret_cast<uint64_t>(memory.as<void>());
    ASSERT_EQ(::ioctl(vm.get(), KVM_SET_USER_MEMORY_REGION, &region), 0)
        << system_error("KVM_SET_USER_MEMORY_REGION");

    Descriptor vcpu(::ioctl(vm.get(), KVM_CREATE_VCPU, 0));
    ASSERT_GE(vcpu.get(), 0) << system_error("KVM_CREATE_VCPU");
    // The size is asked of the /dev/kvm descriptor, not of the vCPU. It may exceed the structure,
    // because the data of a port exit lies at an offset within the same area.
    int run_size = ::ioctl(kvm.get(), KVM_GET_VCPU_MMAP_SIZE, 0);
    ASSERT_GE(run_size, static_cast<int>(sizeof(kvm_run))) << system_error("KVM_GET_VCPU_MMAP_SIZE");
    Mapping run_area(::mmap(nullptr, run_size, PROT_READ | PROT_WRITE, MAP_SHARED, vcpu.get(), 0), run_size);
    ASSERT_TRUE(run_area.valid()) << system_error("mmap of kvm_run");
    auto* run = run_area.as<kvm_run>();

    // Real mode at 0000:1000 with a flat code segment.
    kvm_sregs sregs{};
    // Reading the registers first keeps the rest of the reset state; only the code segment is
    // changed, so that rip alone gives the address.
    ASSERT_EQ(::ioctl(vcpu.get(), KVM_GET_SREGS, &sregs), 0) << system_error("KVM_GET_SREGS");
    sregs.cs.base = 0;
    sregs.cs.selector = 0;
    ASSERT_EQ(::ioctl(vcpu.get(), KVM_SET_SREGS, &sregs), 0) << system_error("KVM_SET_SREGS");
    kvm_regs regs{};
    regs.rip = kCodeAddress;
    regs.rflags = 0x2;  // bit 1 is always set
    ASSERT_EQ(::ioctl(vcpu.get(), KVM_SET_REGS, &regs), 0) << system_error("KVM_SET_REGS");

    ASSERT_EQ(::ioctl(vcpu.get(), KVM_RUN, 0), 0) << system_error("first KVM_RUN");
    ASSERT_EQ(run->exit_reason, static_cast<uint32_t>(KVM_EXIT_IO));
    EXPECT_EQ(run->io.direction, KVM_EXIT_IO_OUT);
    EXPECT_EQ(run->io.port, kPort);
    EXPECT_EQ(run->io.size, 1);
    EXPECT_EQ(run->io.count, 1u);
    // The offset is checked against the mapped size before it is used to read the byte.
    ASSERT_LT(run->io.data_offset, static_cast<uint64_t>(run_size));
    EXPECT_EQ(reinterpret_cast<const char*>(run)[run->io.data_offset], 'K');

    // Resumes after the port write, with no register set in between.
    ASSERT_EQ(::ioctl(vcpu.get(), KVM_RUN, 0), 0) << system_error("second KVM_RUN");
    ASSERT_EQ(run->exit_reason, static_cast<uint32_t>(KVM_EXIT_HLT));
    ASSERT_EQ(::ioctl(vcpu.get(), KVM_GET_REGS, &regs), 0) << system_error("KVM_GET_REGS");
    // The halt is the last of the 7 code bytes and rip already points past it, at 0x1007.
    EXPECT_EQ(regs.rip, kCodeAddress + sizeof kCode);
    EXPECT_EQ(regs.rdx & 0xffff, kPort);
}

}  // namespace

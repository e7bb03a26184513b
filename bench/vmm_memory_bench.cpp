// The VMM process's own memory for a 1-vCPU, 128 MiB VM running the built-in guest kernel:
// private memory outside the guest-memory mappings, read from /proc/self/smaps when the VMM
// stops (the guest kernel panics for want of a root and resets), with the per-process copy of
// the kernel image on its own line. Needs /dev/kvm and the real guest images; prints figures.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vmm/builder/builtin_kernel.hpp"
#include "vmm/builder/payload.hpp"
#include "vmm/cmdline.hpp"
#include "vmm/device_manager/legacy.hpp"
#include "vmm/linux/vstate.hpp"
#include "vmm/vmm.hpp"
#include "vmm/x86_64/layout.hpp"
#include "vmm/x86_64/system.hpp"
#include "vmm_base/kvm/kvm.hpp"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "vmm_memory_bench: %s failed\n", what);
    std::exit(1);
}

// One smaps entry, covering the half-open range from start to end. Sizes are in KiB as the kernel
// reports them, and private_kib is the sum of the clean and dirty private pages.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    std::string name;
    std::uint64_t rss_kib = 0;
    std::uint64_t private_kib = 0;
    std::uint64_t private_dirty_kib = 0;
};

// An entry in smaps is a header line (address range, permissions, offset, device, inode, name)
// followed by counter lines. A header appends a new Mapping, and the counters after it go to the
// last one appended. If the file can't be opened, the result is empty.
std::vector<Mapping> read_smaps() {
    std::ifstream in("/proc/self/smaps");
    std::vector<Mapping> mappings;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        const auto dash = first.find('-');
        // A header starts with a word like 7f10000-7f20000, while a counter's first word ends in a
        // colon. A blank line leaves first empty, and the dash test fails before back() could be
        // called on it.
        if (dash != std::string::npos && first.back() != ':') {
            Mapping mapping;
            mapping.start = std::stoull(first.substr(0, dash), nullptr, 16);
            mapping.end = std::stoull(first.substr(dash + 1), nullptr, 16);
            std::string perms, offset, device, inode;
            fields >> perms >> offset >> device >> inode;
            // Taking the rest of the line keeps names with spaces whole. A mapping without a name
            // ends up with an empty string, which the listing prints as [anonymous].
            std::getline(fields, mapping.name);
            mapping.name.erase(0, mapping.name.find_first_not_of(' '));
            mappings.push_back(mapping);
            continue;
        }
        if (mappings.empty()) continue;
        std::uint64_t kib = 0;
        fields >> kib;
        if (first == "Rss:") mappings.back().rss_kib = kib;
        // Clean and dirty pages arrive on separate lines and are added up: 8 KiB clean and 12 KiB
        // dirty give 20. The dirty part is also kept by itself below.
        if (first == "Private_Clean:" || first == "Private_Dirty:") mappings.back().private_kib += kib;
        if (first == "Private_Dirty:") mappings.back().private_dirty_kib = kib;
    }
    return mappings;
}

// Measures and prints when the VMM stops, just before the process ends.
class Measure final : public vmm::ExitObserver {
public:
    // kernel_view is the host address at which the kernel image is mapped. It must equal the start
    // of that mapping, because on_vmm_exit finds it by comparing start addresses.
    Measure(vmm::memory::GuestMemory memory, std::uintptr_t kernel_view)
        : memory_(std::move(memory)), kernel_view_(kernel_view) {}
    void on_vmm_exit() override {
        // Anonymous guest regions may share a mapping with other anonymous memory (the kernel
        // merges neighbours), so their resident pages are counted with mincore and taken out.
        const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // mincore fills one byte per page, with the low bit set for a resident page. The vector
        // size rounds up, so 10000 bytes with 4096-byte pages need 3 entries. If mincore fails,
        // for example on an unaligned start, the range counts as 0 and stays in the outside
        // figure.
        auto resident_kib = [&](std::uintptr_t start, std::uintptr_t end) {
            std::vector<unsigned char> pages((end - start + page - 1) / page);
            if (::mincore(reinterpret_cast<void*>(start), end - start, pages.data()) != 0)
                return std::uint64_t{0};
            return static_cast<std::uint64_t>(
                       std::count_if(pages.begin(), pages.end(), [](unsigned char p) { return p & 1; })) *
                   page / 1024;
        };
        std::uint64_t guest_kib = 0, view_dirty = 0, outside = 0;
        std::vector<Mapping> others;
        for (auto mapping : read_smaps()) {
            // The kernel image's private pages belong to the guest, so the whole mapping is added
            // there and kept out of both the outside sum and the listing.
            if (mapping.start == kernel_view_) {
                view_dirty = mapping.private_dirty_kib;
                guest_kib += mapping.private_kib;
                continue;
            }
            std::uint64_t guest_here = 0;
            for (const auto& region : memory_.regions()) {
                const auto host = reinterpret_cast<std::uintptr_t>(region.host());
                // The kernel region was already counted through its own mapping above; counting it
                // here too would add it twice.
                if (host == kernel_view_) continue;
                // Intersects the two ranges: a mapping 0x1000-0x9000 and a region 0x4000-0xc000
                // share 0x4000-0x9000. Without overlap, start is not below end and nothing is
                // added.
                const std::uintptr_t start = std::max(mapping.start, host);
                const std::uintptr_t end = std::min<std::uintptr_t>(mapping.end, host + region.size());
                if (start < end) guest_here += resident_kib(start, end);
            }
            guest_kib += guest_here;
            // Resident pages need not all be private, so guest_here can exceed private_kib. The
            // min stops the unsigned subtraction from wrapping: 100 private and 120 resident leave
            // 0.
            mapping.private_kib -= std::min(mapping.private_kib, guest_here);
            outside += mapping.private_kib;
            others.push_back(mapping);
        }
        struct stat memfd {};
        ::fstat(vmm::builder::builtin_kernel_memfd(), &memfd);
        std::sort(others.begin(), others.end(),
                  [](const Mapping& a, const Mapping& b) { return a.private_kib > b.private_kib; });
        std::printf("guest memory: %lu KiB private (of it, kernel image pages the guest wrote: %lu KiB)\n",
                    static_cast<unsigned long>(guest_kib), static_cast<unsigned long>(view_dirty));
        std::printf("kernel image memfd (one per process, shared by every VM's view): %lu KiB\n",
                    static_cast<unsigned long>(memfd.st_size / 1024));
        std::printf("private memory outside guest memory: %lu KiB (goal: at most 5120 KiB)\n",
                    static_cast<unsigned long>(outside));
        for (std::size_t i = 0; i < std::min<std::size_t>(others.size(), 8); ++i) {
            std::printf("  %6lu KiB  %s\n", static_cast<unsigned long>(others[i].private_kib),
                        others[i].name.empty() ? "[anonymous]" : others[i].name.c_str());
        }
        // Output still in the stdio buffer would be lost if the process then ended through _exit,
        // which doesn't flush it.
        std::fflush(stdout);
    }

private:
    vmm::memory::GuestMemory memory_;
    std::uintptr_t kernel_view_;
};

}  // namespace

int main() {
    using namespace vmm;
    if (::access("/dev/kvm", R_OK | W_OK) != 0) {
        std::fprintf(stderr, "vmm_memory_bench: needs /dev/kvm (run it inside scripts/kvm-machine)\n");
        return 2;
    }
    MicrovmResources resources;
    KernelBundle bundle{};
    // The call returns the host address and fills in the other three fields through the pointers.
    // The same address later tells Measure which mapping is the kernel image.
    bundle.host_addr = builder::builtin_kernel_bundle(&bundle.guest_addr, &bundle.entry_addr, &bundle.size);
    if (bundle.host_addr == 0) die("builtin_kernel_bundle");
    resources.kernel_bundle = bundle;
    auto payload = builder::load_payload(128, resources, builder::PayloadKind::KernelMmap);
    if (!payload) die("load_payload");

    auto kvm = vstate::KvmContext::create();
    if (!kvm) die("KvmContext");
    auto vm = vstate::Vm::create(*kvm);
    if (!vm || !vm->memory_init(payload->memory, kvm->max_memslots())) die("Vm");
    // KVM refuses to create the in-kernel interrupt controllers once a vCPU exists, and the PIT
    // needs them in place, so this order must hold and must come before Vcpu::create.
    if (!kvm::create_irqchip(vm->fd()) || !kvm::create_pit2(vm->fd(), 1)) die("irqchip");
    auto exit_evt = utils::EventFd::create().value();
    auto legacy =
        device_manager::LegacyDeviceSet::create(utils::make_locked<devices::legacy::x86_64::Cmos>(
                                                    payload->info.ram_below_gap, payload->info.ram_above_gap),
                                                {}, exit_evt.try_clone().value());
    if (!legacy || !device_manager::attach_legacy_devices(vm->fd(), *legacy)) die("legacy devices");
    auto vcpu = vstate::Vcpu::create(0, *vm, legacy->pio_bus(), exit_evt.try_clone().value());
    if (!vcpu || !vcpu->configure(payload->memory, payload->entry_address, vstate::VcpuConfig{},
                                  vstate::Vcpu::BootState::Install)) {
        die("vCPU");
    }
    Cmdline cmdline(kCmdlineCapacity);
    // On a panic, panic=-1 makes Linux reboot at once and reboot=k does so through the keyboard
    // controller. That is what brings the run to its end.
    if (!cmdline.insert_str("panic=-1 reboot=k console=hvc0 rootfstype=virtiofs rw") ||
        !load_cmdline(payload->memory, x86_64::kCmdlineAddress, cmdline) ||
        !x86_64::configure_system(payload->memory, payload->info, x86_64::kCmdlineAddress,
                                  cmdline.as_str().size() + 1, std::nullopt, 1)) {
        die("boot data");
    }

    auto machine = utils::make_locked<Vmm>(std::move(exit_evt));
    auto manager = event_manager::EventManager::create().value();
    {
        // The block limits how long the lock is held, so the machine is unlocked before it goes to
        // the event manager. The observer and the VM's parts are handed over before start_vcpus,
        // so even an early stop finds them in place.
        auto locked = machine.lock();
        locked->add_exit_observer(utils::make_locked<Measure>(payload->memory, bundle.host_addr));
        locked->set_guest_memory(payload->memory);
        locked->set_vm(std::move(*vm));
        locked->set_legacy_devices(std::move(*legacy));
        std::vector<vstate::Vcpu> vcpus;
        vcpus.push_back(std::move(*vcpu));
        if (!start_vcpus(*locked, std::move(vcpus))) die("start_vcpus");
    }
    if (!manager.add_handler(machine)) die("add_handler");
    // A successful run doesn't leave this loop: the process ends while the VMM stops, after
    // Measure has printed. Getting past it means the event loop failed.
    while (manager.run()) {
    }
    die("event loop");
}

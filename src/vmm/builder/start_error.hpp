#pragma once

// The error of building a VM: one kind per failing step, with what the step reported.

#include <cstdint>
#include <string>

namespace vmm::builder {

struct MicrovmStartError {
    enum class Kind : std::uint8_t {
        FirmwareRead,
        // Firmware given together with a kernel bundle: nothing would start the bundle.
        FirmwareWithKernelBundle,
        FirmwareInvalidAddress,
        ShmCreate,
        GuestMemoryMmap,
        InvalidKernelBundle,
        // A kernel bundle entered through the 64-bit boot state must start inside the boot
        // page tables' identity map (the first GiB).
        KernelEntryNotMapped,
        ElfOpenKernel,
        ElfLoadKernel,
        ImageBz2OpenKernel,
        ImageBz2Invalid,
        ImageBz2Decoder,
        ImageBz2LoadKernel,
        ImageGzOpenKernel,
        ImageGzInvalid,
        ImageGzDecoder,
        ImageGzLoadKernel,
        ImageZstdOpenKernel,
        ImageZstdInvalid,
        ImageZstdLoadKernel,
        KernelFormatUnsupported,
        InitrdRead,
        InitrdLoad,
        // The builder's own steps.
        MissingKernelConfig,
        MissingMemSizeConfig,
        KernelCmdline,
        LoadCommandline,
        CreateKvmIrqChip,
        OpenConsoleFile,
        RegisterFsSigwinch,
        RegisterEvent,
        CreateBalloonDevice,
        CreateRngDevice,
        CreateConsoleDevice,
        RegisterBalloonDevice,
        RegisterRngDevice,
        RegisterConsoleDevice,
        RegisterFsDevice,
        RegisterBlockDevice,
        RegisterVsockDevice,
        ShmHostAddr,
        // A KVM that cannot boot a Linux guest (no hardware virtualization).
        UnsupportedKvm,
        // The VMM core's own error (a VmmError), in its text.
        Internal,
    };
    Kind kind;
    // What the failed step reported (an OS error, a loader or memory error, a reason).
    std::string detail{};

    // The kind's name, with the detail in parentheses when there is one.
    std::string text() const;
};

std::string_view start_error_name(MicrovmStartError::Kind kind);

}  // namespace vmm::builder

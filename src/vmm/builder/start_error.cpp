/*
 * Turns a start error into text by using its kind as an index into a table of names and appending
 * the detail of the failed step.
 */
#include "vmm/builder/start_error.hpp"

#include <array>

namespace vmm::builder {
namespace {

// Entries must stand in the enum's declaration order, because the kind's numeric value is the
// index: ShmCreate is 3 and reads the fourth name.
constexpr std::array<std::string_view, 43> kNames{
    "FirmwareRead",
    "FirmwareWithKernelBundle",
    "FirmwareInvalidAddress",
    "ShmCreate",
    "GuestMemoryMmap",
    "InvalidKernelBundle",
    "KernelEntryNotMapped",
    "ElfOpenKernel",
    "ElfLoadKernel",
    "ImageBz2OpenKernel",
    "ImageBz2Invalid",
    "ImageBz2Decoder",
    "ImageBz2LoadKernel",
    "ImageGzOpenKernel",
    "ImageGzInvalid",
    "ImageGzDecoder",
    "ImageGzLoadKernel",
    "ImageZstdOpenKernel",
    "ImageZstdInvalid",
    "ImageZstdLoadKernel",
    "KernelFormatUnsupported",
    "InitrdRead",
    "InitrdLoad",
    "MissingKernelConfig",
    "MissingMemSizeConfig",
    "KernelCmdline",
    "LoadCommandline",
    "CreateKvmIrqChip",
    "OpenConsoleFile",
    "RegisterFsSigwinch",
    "RegisterEvent",
    "CreateBalloonDevice",
    "CreateRngDevice",
    "CreateConsoleDevice",
    "RegisterBalloonDevice",
    "RegisterRngDevice",
    "RegisterConsoleDevice",
    "RegisterFsDevice",
    "RegisterBlockDevice",
    "RegisterVsockDevice",
    "ShmHostAddr",
    "UnsupportedKvm",
    "Internal",
};
// Ties the table's length to the last enumerator, so a kind added before Internal will not compile
// without a name here. The order is not checked.
static_assert(kNames.size() == static_cast<std::size_t>(MicrovmStartError::Kind::Internal) + 1);

}  // namespace

std::string_view start_error_name(MicrovmStartError::Kind kind) {
    return kNames[static_cast<std::size_t>(kind)];
}

std::string MicrovmStartError::text() const {
    std::string text(start_error_name(kind));
    if (!detail.empty()) text += "(" + detail + ")";
    return text;
}

}  // namespace vmm::builder

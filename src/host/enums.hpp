#pragma once

#include <cstdint>
#include <string_view>

namespace tavrok::host {

// How a command ended. Only ExitCode carries data.
struct ExecStatus {
    enum class Kind : std::uint8_t { Success, ExitCode, Timeout, Killed };
    Kind kind = Kind::Success;
    std::int32_t code = 0;  // meaningful for ExitCode only

    static constexpr ExecStatus success() { return {Kind::Success, 0}; }
    static constexpr ExecStatus exit_code(std::int32_t code) { return {Kind::ExitCode, code}; }
    static constexpr ExecStatus timeout() { return {Kind::Timeout, 0}; }
    static constexpr ExecStatus killed() { return {Kind::Killed, 0}; }

    bool operator==(const ExecStatus& other) const {
        return kind == other.kind && (kind != Kind::ExitCode || code == other.code);
    }
};

enum class ExecStream : std::uint8_t { Stdout, Stderr };
enum class ShellTarget : std::uint8_t { Bash, Python };
enum class FileKind : std::uint8_t { File, Directory, Symlink };
enum class ChangeKind : std::uint8_t { Added, Modified, Deleted, TypeChanged };
enum class RestoreMode : std::uint8_t { Rollback, Replace };
enum class IsolationMode : std::uint8_t { Compat, Secure };
// The index is the format code handed to the VMM.
enum class KernelFormat : std::uint8_t { Raw, Elf, PeGz, ImageBz2, ImageGz, ImageZstd };
enum class BoxStatus : std::uint8_t { Created, Running, Stopped, Failed, Removing };

// "Compat" or "Secure", as the daemon's start-up log names the mode.
std::string_view isolation_mode_display(IsolationMode mode);

}  // namespace tavrok::host

#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "host/json/codec.hpp"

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

namespace tavrok::host::json {

template <>
struct EnumSchema<ExecStream> {
    static constexpr std::array<std::string_view, 2> tags{"stdout", "stderr"};
};
template <>
struct EnumSchema<ShellTarget> {
    static constexpr std::array<std::string_view, 2> tags{"bash", "python"};
};
template <>
struct EnumSchema<FileKind> {
    static constexpr std::array<std::string_view, 3> tags{"file", "directory", "symlink"};
};
template <>
struct EnumSchema<ChangeKind> {
    static constexpr std::array<std::string_view, 4> tags{"added", "modified", "deleted", "type_changed"};
};
template <>
struct EnumSchema<RestoreMode> {
    static constexpr std::array<std::string_view, 2> tags{"rollback", "replace"};
};
template <>
struct EnumSchema<IsolationMode> {
    static constexpr std::array<std::string_view, 2> tags{"compat", "secure"};
};
template <>
struct EnumSchema<KernelFormat> {
    static constexpr std::array<std::string_view, 6> tags{"Raw", "Elf", "PeGz", "ImageBz2", "ImageGz", "ImageZstd"};
};
template <>
struct EnumSchema<BoxStatus> {
    static constexpr std::array<std::string_view, 5> tags{"created", "running", "stopped", "failed", "removing"};
};

// "success", {"exit_code": n}, "timeout", "killed".
template <>
struct JsonCodec<ExecStatus> {
    static constexpr std::array<std::string_view, 4> tags{"success", "exit_code", "timeout", "killed"};
    static void write(JsonWriter& w, const ExecStatus& status);
    static Decoded<ExecStatus> read(const JsonValue& v, const DecodeContext& ctx);
};

}  // namespace tavrok::host::json

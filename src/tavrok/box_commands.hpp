#pragma once

// `tavrok box ...`: one authenticated connection per run, the sub-command's requests, the views,
// and the exit status. The only place where a BOX id is inferred, where the output of a
// non-interactive exec reaches the terminal, and where a stop whose connection dropped is carried
// through on a new connection.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "host/async.hpp"
#include "host/enums.hpp"
#include "host/error.hpp"
#include "host/records/box_record.hpp"
#include "host/uuid.hpp"
#include "tavrok/args.hpp"

namespace tavrok::cli {

// Carries out one `tavrok box` command with the user configuration at `config_path`; gives the
// process's exit status (0, or the mapped status of an exec) or the error to print.
host::Task<host::Result<std::int32_t>> run_box_command(BoxCommand command, std::filesystem::path config_path);

// The exit status of a finished exec: success 0, exit code n as is, timeout 124, killed 137.
std::int32_t exec_exit_status(const host::ExecStatus& status);

// The BOX a `box set` without a BOX id means: the only one there is. No BOX is NotFound, two or
// more are InvalidConfiguration, whatever their states.
host::Result<host::Uuid> infer_box_id(std::span<const host::BoxRecord> boxes);

// The order in which collected exec output reaches the terminal.
enum class ExecOutputOrder : std::uint8_t {
    // stdout, stderr, then flush both (`box exec`)
    WriteBothThenFlush,
    // stdout and its flush, then stderr and its flush (piped interactive exec)
    FlushEachInTurn,
};

// Writes collected exec output to the two descriptors (normally 1 and 2); empty outputs write
// nothing. Failures are Io "writing exec stdout", "writing exec stderr", "flushing exec stdout",
// "flushing exec stderr".
host::Result<void> write_exec_output(std::span<const std::uint8_t> stdout_bytes,
                                     std::span<const std::uint8_t> stderr_bytes, ExecOutputOrder order,
                                     int stdout_fd = 1, int stderr_fd = 2);

}  // namespace tavrok::cli

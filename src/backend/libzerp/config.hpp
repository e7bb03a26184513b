#pragma once

// The run directory of one libzerp launch: the guest RPC bridge socket's location, the runner
// configuration file and the two logs that every launch creates anew.
//
// The bridge socket's place is the runtime's `bridge_socket_path_for` (runtime/backend.hpp).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/runner_config.hpp"
#include "host/uuid.hpp"
#include "runtime/backend.hpp"

namespace tavrok::backend::libzerp {

using host::Result;
using host::Task;
namespace asio = host::asio;

using runtime::bridge_socket_path_for;
using runtime::kBridgeSocketName;
using runtime::kMaxUnixSocketPathBytes;
using runtime::kShortSocketDirectory;

// The runner configuration of a launch: one key from one field of the spec, nothing computed.
host::LibzerpRunnerConfig runner_config_from_spec(const runtime::BackendLaunchSpec& spec);

// Writes the configuration as the whole content of `path` (created 0666 before the umask,
// truncated when present; no temporary, no trailing newline). Json "encoding libzerp runner
// config" for a path that is not UTF-8; Io "writing libzerp runner config".
Task<Result<void>> write_runner_config(asio::thread_pool& pool, std::filesystem::path path,
                                       host::LibzerpRunnerConfig config);

// Creates the parent directories (Io "creating runner log directory"), then opens `path` for
// writing, created 0600 and truncated, refusing a symbolic link as the last component (Io
// "opening {path}"). Close-on-exec.
Result<base::Fd> open_runner_log(const std::filesystem::path& path);

// Makes sure the bridge socket's directory is a real directory owned by this user with no access
// for anybody else (created 0700 when missing, one level only); Io "preparing guest rpc socket
// directory", or InvalidConfiguration when it is no directory, belongs to somebody else or is
// open to other users (the shared /tmp among them).
Result<void> ensure_private_socket_dir(const std::filesystem::path& directory);

// Before a runner starts: the socket directory made private, a stale socket removed (Io
// "removing stale guest rpc socket"), then the runner log and the guest console log created
// empty. A dangling symbolic link at the socket path is left alone.
Result<void> prepare_run_files(const runtime::SandboxPaths& paths);

}  // namespace tavrok::backend::libzerp

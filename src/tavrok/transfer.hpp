#pragma once

// `tavrok box fs`: listing a workspace path, and copying whole files and trees between the host
// and a BOX's workspace with the four file requests of the BOX API, one request at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/file_records.hpp"
#include "host/uuid.hpp"
#include "tavrok/args.hpp"

namespace tavrok::box_api::client {
class BoxApiClient;
}

namespace tavrok::cli {

// Every read asks for at most this many bytes of one file.
inline constexpr std::uint64_t kReadLimit = 16777216;
// Put before a listing entry's path (relative to /workspace) to read that entry.
inline constexpr std::string_view kWorkspacePrefix = "/workspace/";
// Name of a downloaded file when the remote path has no last component.
inline constexpr std::string_view kDefaultFileName = "downloaded-file";

// The file requests a transfer makes, so that the walks run against any peer: the BOX API client
// in the command line, a scripted peer in tests. Errors come back as the peer gives them.
class RemoteFiles {
public:
    virtual ~RemoteFiles() = default;
    virtual host::Task<host::Result<std::vector<host::FileNode>>> fs_list(const host::Uuid& box_id,
                                                                          const std::string& path) = 0;
    virtual host::Task<host::Result<host::ReadFileResult>> fs_read(const host::Uuid& box_id,
                                                                   const std::string& path,
                                                                   std::uint64_t limit) = 0;
    virtual host::Task<host::Result<void>> fs_write(const host::Uuid& box_id, const std::string& path,
                                                    const std::vector<std::uint8_t>& data,
                                                    bool create_parents) = 0;
    virtual host::Task<host::Result<void>> fs_mkdir(const host::Uuid& box_id, const std::string& path,
                                                    bool recursive) = 0;
};

// `box fs` on the open client; gives exit status 0 or the first error. Prints only the listing
// of `ls`.
host::Task<host::Result<std::int32_t>> transfer_files(box_api::client::BoxApiClient& client,
                                                      const host::Uuid& box_id, const FsCommand& command);

// The same against any peer; file-system steps run on `pool`.
host::Task<host::Result<std::int32_t>> transfer_files(RemoteFiles& remote, host::asio::thread_pool& pool,
                                                      const host::Uuid& box_id, const FsCommand& command);

// Uploads the entries of `local_dir` (recursively) into `remote_dir`, which already exists.
host::Task<host::Result<void>> upload_walk(RemoteFiles& remote, host::asio::thread_pool& pool,
                                           const host::Uuid& box_id, std::filesystem::path local_dir,
                                           std::string remote_dir);

// The remote path of entry `name` inside `remote_dir`: "/" between them unless `remote_dir` is
// empty or ends with "/"; bytes that are not UTF-8 become U+FFFD.
std::string remote_child_path(std::string_view remote_dir, const std::filesystem::path& name);

// Where a downloaded single file goes: inside `local` when it names an existing directory (named
// after the remote path's last component, or "downloaded-file"), else `local` itself.
std::filesystem::path download_target_path(std::string_view remote, const std::filesystem::path& local);

// Writes a downloaded file, creating its missing parents; new files get 0666 less the umask.
host::Result<void> write_local_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Whether a listing failed because the remote path is a file, not a directory.
bool is_not_a_directory_error(const host::HostError& error);

// The first byte sequence of `bytes` that is not UTF-8: where it starts, and how many bytes form
// its invalid prefix, or no length when the text ends inside a sequence that could have completed.
struct Utf8Fault {
    std::size_t index = 0;
    std::optional<std::size_t> length;
    bool operator==(const Utf8Fault&) const = default;
};
std::optional<Utf8Fault> first_utf8_fault(std::string_view bytes);

}  // namespace tavrok::cli

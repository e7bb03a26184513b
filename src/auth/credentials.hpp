#pragma once

// The daemon's credential registries and the command line's user configuration file. The
// registries keep only token digests; the user configuration holds its token in clear, which is
// why every file here is created owner-only (0600) and replaced through a sibling and a rename.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"
#include "host/records/credentials.hpp"
#include "host/uuid.hpp"

namespace tavrok::auth {

using host::AdminCredentialBundle;
using host::AdminRecord;
using host::AdminRegistry;
using host::BoxCredentialBundle;
using host::BoxCredentialRecord;
using host::BoxCredentialRegistry;
using host::Result;
using host::Task;
using host::UserConfig;
using host::Uuid;
namespace asio = host::asio;

// The current time in whole milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t unix_time_ms();

// A fresh active record for `id`: the token's digest, created and updated at one clock reading.
template <typename Record>
Record new_credential_record(const Uuid& id, std::string_view token);
template <>
AdminRecord new_credential_record<AdminRecord>(const Uuid& id, std::string_view token);
template <>
BoxCredentialRecord new_credential_record<BoxCredentialRecord>(const Uuid& id, std::string_view token);

// "admins/registry.json" and "boxes/credentials.json" under the state directory.
std::filesystem::path admin_registry_path(const std::filesystem::path& state_dir);
std::filesystem::path box_credentials_path(const std::filesystem::path& state_dir);

// Blocking file operations; the stores run them on the blocking pool.
//
// A missing registry file loads as an empty registry with version 1 and is not created.
// Failures: Io "checking admin registry" / "reading admin registry", Json "decoding admin
// registry" (and the same with "box credential registry").
Result<AdminRegistry> load_admin_registry(const std::filesystem::path& path);
Result<BoxCredentialRegistry> load_box_credentials(const std::filesystem::path& path);
// Pretty JSON without a final newline, mode 0600. Failures: Io "creating admin registry
// directory", Json "encoding admin registry", Io "writing admin registry", Io "setting tavrok user
// config permissions" (and the same with "box credential registry").
Result<void> save_admin_registry(const std::filesystem::path& path, const AdminRegistry& registry);
Result<void> save_box_credentials(const std::filesystem::path& path, const BoxCredentialRegistry& registry);

// Version 1, a new version-4 admin UUID, a new token, the given endpoint. Writes nothing.
UserConfig new_user_config(std::string_view endpoint);
// Failures: Io "reading tavrok user config metadata" (a missing file too), InvalidConfiguration
// "tavrok user config {path} must have 0600 permissions" when group or others have any bit, Io
// "reading tavrok user config", Json "decoding tavrok user config".
Result<UserConfig> load_user_config(const std::filesystem::path& path);
// Failures: Io "creating tavrok config directory", Json "encoding tavrok user config", Io "writing
// tavrok user config", Io "setting tavrok user config permissions".
Result<void> save_user_config(const std::filesystem::path& path, const UserConfig& config);
// Sets the file's mode to 0600. Failure: Io "setting tavrok user config permissions".
Result<void> set_owner_only_permissions(const std::filesystem::path& path);

namespace detail {

// A registry file's status when a store last read or wrote it: any replacement (a new inode) or
// write (size, times) since shows as a different stamp.
struct FileStamp {
    bool exists = false;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    std::int64_t taken_ns = 0;  // the clock when the stamp was taken

    bool same_file_state(const FileStamp& other) const;
};

// A login waiting for the save that carries its time stamp.
struct PendingLogin;

// What a store keeps between operations. `copy` is the registry as the store last read or saved
// it, valid while the file still has `stamp`; both are used under the store's lock only. The
// daemon is the registry's only writer, and every change it makes goes through the store; the
// stamp still catches a file that someone else replaced or edited, and the copy is dropped after
// any failed save, so it never stands in for a file that differs from it.
template <typename Registry>
struct RegistryState {
    std::optional<Registry> copy;
    FileStamp stamp;
    std::mutex pending_mutex;
    std::vector<std::shared_ptr<PendingLogin>> pending;  // guarded by pending_mutex
};

}  // namespace detail

// The daemon's handle of the admin registry: its path and a lock held from before each load until
// after the matching save, so load-change-save sequences never interleave. Keeps a copy of the
// registry that is read again only when the file changed. Logins that arrive while a save is under
// way share the next save (each login is answered once the save that carries its time stamp has
// ended). Shared by reference count; making one touches no file. The operations take their
// arguments by value: await them with named values, not with temporaries built in the co_await.
class AdminRegistryStore {
public:
    // `pool` runs the file work and must outlive the store.
    AdminRegistryStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                       asio::thread_pool& pool);
    AdminRegistryStore(const AdminRegistryStore&) = delete;
    AdminRegistryStore& operator=(const AdminRegistryStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // True when an active record of `admin_uuid` holds the token's digest; that record's
    // updated_at_ms then moves (a save failure is logged and the login holds). False writes
    // nothing.
    Task<Result<bool>> verify_admin_token(Uuid admin_uuid, std::string admin_token);
    // The same check for a token already digested (`host::hash_token`): a login that keeps the
    // digest digests the token once.
    Task<Result<bool>> verify_admin_token_hash(Uuid admin_uuid, std::string token_hash);
    // Appends a new active admin with a new token and hands the token out once.
    Task<Result<AdminCredentialBundle>> admin_add(std::string endpoint);
    // Marks the caller inactive. Conflict "refusing to remove the last active admin" while fewer
    // than two admins are active; NotFound "unknown active admin {uuid}".
    Task<Result<void>> admin_remove_me(Uuid admin_uuid);
    // Adds the admin only when no admin is active; otherwise writes nothing.
    Task<Result<void>> add_bootstrap_admin(Uuid admin_uuid, std::string admin_token);

    // Whether a login made earlier with this admin and token digest still holds: false once
    // admin_remove_me has deactivated that record in this process. Connections ask before each
    // request, so a removed admin loses its power on the connections it already has. No I/O.
    bool admin_login_in_force(const Uuid& admin_uuid, std::string_view token_hash) const;

private:
    std::filesystem::path path_;
    host::AsyncMutex mutex_;
    asio::thread_pool& pool_;
    detail::RegistryState<AdminRegistry> state_;
    mutable std::mutex revoked_mutex_;
    std::set<std::pair<Uuid, std::string>> revoked_;  // deactivated (admin, digest) pairs
};

// The daemon's handle of the BOX credential registry; as AdminRegistryStore.
class BoxCredentialStore {
public:
    BoxCredentialStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                       asio::thread_pool& pool);
    BoxCredentialStore(const BoxCredentialStore&) = delete;
    BoxCredentialStore& operator=(const BoxCredentialStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // As AdminRegistryStore::verify_admin_token, for the BOX's record.
    Task<Result<bool>> verify_box_token(Uuid box_id, std::string box_token);
    // As verify_admin_token_hash.
    Task<Result<bool>> verify_box_token_hash(Uuid box_id, std::string token_hash);
    // Gives the BOX a new token (replacing any earlier one once saved) and hands it out once. The
    // caller has checked that the BOX exists.
    Task<Result<BoxCredentialBundle>> box_issue_credentials(Uuid box_id, std::string endpoint);

    // Whether a login made earlier with this BOX and token digest still holds: false once new
    // credentials have been issued for the BOX in this process. No I/O.
    bool box_login_in_force(const Uuid& box_id, std::string_view token_hash) const;

private:
    std::filesystem::path path_;
    host::AsyncMutex mutex_;
    asio::thread_pool& pool_;
    detail::RegistryState<BoxCredentialRegistry> state_;
    mutable std::mutex issued_mutex_;
    std::map<Uuid, std::string> issued_;  // the digest issued last in this process, per BOX
};

}  // namespace tavrok::auth

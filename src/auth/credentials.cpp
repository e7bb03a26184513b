#include "auth/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/file.hpp"
#include "config/daemon_config.hpp"
#include "host/file.hpp"
#include "host/log_event.hpp"
#include "host/schemas.hpp"

namespace tavrok::auth {
namespace {

using host::IoError;

using host::io_failure;

// The context phrases of one file.
struct FilePhrases {
    std::string_view checking;
    std::string_view reading;
    std::string_view decoding;
    std::string_view creating_directory;
    std::string_view encoding;
    std::string_view writing;
};

constexpr FilePhrases kAdminPhrases{"checking admin registry", "reading admin registry",
                                    "decoding admin registry", "creating admin registry directory",
                                    "encoding admin registry", "writing admin registry"};
constexpr FilePhrases kBoxPhrases{
    "checking box credential registry", "reading box credential registry",
    "decoding box credential registry", "creating box credential registry directory",
    "encoding box credential registry", "writing box credential registry"};
constexpr FilePhrases kUserConfigPhrases{"checking tavrok user config", "reading tavrok user config",
                                         "decoding tavrok user config", "creating tavrok config directory",
                                         "encoding tavrok user config", "writing tavrok user config"};

template <typename Record>
Result<void> save_pretty(const std::filesystem::path& path, const Record& record,
                         const FilePhrases& phrases) {
    if (path.has_parent_path()) {
        if (auto error = base::create_private_directories(path.parent_path()))
            return io_failure(phrases.creating_directory, IoError::from_errno(error.value()));
    }
    auto text = TRY(host::with_json_context(host::json::encode_pretty(record), phrases.encoding));
    // Created owner-only: the secret is never readable by others, not even for a moment.
    TRY(host::replace_file(path, text, phrases.writing, 0600, base::Permissions::Exact));
    return set_owner_only_permissions(path);
}

template <typename Registry>
Result<Registry> load_registry(const std::filesystem::path& path, const FilePhrases& phrases) {
    if (!TRY(host::path_exists(path, phrases.checking))) return Registry{};  // version 1, nobody in it
    auto text = TRY(host::read_text_file(path, phrases.reading));
    return host::with_json_context(host::json::decode_stored<Registry>(text), phrases.decoding);
}

template <typename Record>
Record make_credential_record(std::string_view token) {
    Record record;
    record.token_hash = host::hash_token(token);
    record.active = true;
    record.created_at_ms = unix_time_ms();
    record.updated_at_ms = record.created_at_ms;
    return record;
}

// Marks the first active record of `id` holding the token's digest as just used. Digests compare
// as exact text, so a token or a stored digest in upper case never matches.
template <typename Record, typename IdOf>
bool touch_matching_record(std::vector<Record>& records, const Uuid& id, std::string_view token, IdOf id_of) {
    const auto digest = host::hash_token(token);
    auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) {
        return id_of(record) == id && record.active && record.token_hash == digest;
    });
    if (found == records.end()) return false;
    found->updated_at_ms = unix_time_ms();
    return true;
}

}  // namespace

std::uint64_t unix_time_ms() { return host::unix_time_ms(std::chrono::system_clock::now()); }

template <>
AdminRecord new_credential_record<AdminRecord>(const Uuid& id, std::string_view token) {
    auto record = make_credential_record<AdminRecord>(token);
    record.admin_uuid = id;
    return record;
}

template <>
BoxCredentialRecord new_credential_record<BoxCredentialRecord>(const Uuid& id, std::string_view token) {
    auto record = make_credential_record<BoxCredentialRecord>(token);
    record.box_id = id;
    return record;
}

std::filesystem::path admin_registry_path(const std::filesystem::path& state_dir) {
    return state_dir / config::kAdminsDirName / config::kAdminRegistryFileName;
}

std::filesystem::path box_credentials_path(const std::filesystem::path& state_dir) {
    return state_dir / config::kBoxesDirName / config::kBoxCredentialsFileName;
}

Result<AdminRegistry> load_admin_registry(const std::filesystem::path& path) {
    return load_registry<AdminRegistry>(path, kAdminPhrases);
}

Result<BoxCredentialRegistry> load_box_credentials(const std::filesystem::path& path) {
    return load_registry<BoxCredentialRegistry>(path, kBoxPhrases);
}

Result<void> save_admin_registry(const std::filesystem::path& path, const AdminRegistry& registry) {
    return save_pretty(path, registry, kAdminPhrases);
}

Result<void> save_box_credentials(const std::filesystem::path& path, const BoxCredentialRegistry& registry) {
    return save_pretty(path, registry, kBoxPhrases);
}

UserConfig new_user_config(std::string_view endpoint) {
    UserConfig config;
    config.version = 1;
    config.admin_uuid = Uuid::new_v4();
    config.admin_token = host::new_token();
    config.endpoint = std::string(endpoint);
    return config;
}

Result<UserConfig> load_user_config(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return io_failure("reading tavrok user config metadata", IoError::last_os_error());
    // The file holds a token in clear: any access for group or others is refused, not repaired.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("tavrok user config {} must have 0600 permissions", path.string())));
    }
    auto text = TRY(host::read_text_file(path, kUserConfigPhrases.reading));
    return host::with_json_context(host::decode_user_config(text), kUserConfigPhrases.decoding);
}

Result<void> save_user_config(const std::filesystem::path& path, const UserConfig& config) {
    return save_pretty(path, config, kUserConfigPhrases);
}

Result<void> set_owner_only_permissions(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0600) != 0)
        return io_failure("setting tavrok user config permissions", IoError::last_os_error());
    return {};
}

// ---------------------------------------------------------------------------------------------
// Stores. Each operation holds the store's lock from before its load until after its save, across
// the waits for the pool; the guard releases it on every path.

AdminRegistryStore::AdminRegistryStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                                       asio::thread_pool& pool)
    : path_(admin_registry_path(state_dir)), mutex_(std::move(executor)), pool_(pool) {}

Task<Result<bool>> AdminRegistryStore::verify_admin_token(Uuid admin_uuid, std::string admin_token) {
    auto guard = co_await mutex_.lock();
    auto work = [path = path_, admin_uuid, token = std::move(admin_token)]() -> Result<bool> {
        auto registry = TRY(load_admin_registry(path));
        if (!touch_matching_record(registry.admins, admin_uuid, token,
                                   [](const AdminRecord& record) { return record.admin_uuid; }))
            return false;
        // Only the time stamp is lost when the save fails (a full disk, say): the login holds, or
        // nobody could log in to free space.
        if (auto saved = save_admin_registry(path, registry); !saved) {
            host::log_event("daemon", fmt::format("saving admin login time failed admin_uuid={} error={}",
                                                  admin_uuid.hyphenated(), saved.error().text()));
        }
        return true;
    };
    co_return co_await host::run_blocking(pool_, "updating admin registry", std::move(work));
}

Task<Result<AdminCredentialBundle>> AdminRegistryStore::admin_add(std::string endpoint) {
    auto guard = co_await mutex_.lock();
    auto work = [path = path_, endpoint = std::move(endpoint)]() -> Result<AdminCredentialBundle> {
        auto registry = TRY(load_admin_registry(path));
        AdminCredentialBundle bundle{Uuid::new_v4(), host::new_token(), endpoint};
        registry.admins.push_back(new_credential_record<AdminRecord>(bundle.admin_uuid, bundle.admin_token));
        TRY(save_admin_registry(path, registry));
        return bundle;
    };
    co_return co_await host::run_blocking(pool_, "updating admin registry", std::move(work));
}

Task<Result<void>> AdminRegistryStore::admin_remove_me(Uuid admin_uuid) {
    auto guard = co_await mutex_.lock();
    // Yields the digest of the deactivated record once it is saved.
    auto work = [path = path_, admin_uuid]() -> Result<std::string> {
        auto registry = TRY(load_admin_registry(path));
        // Counted before the caller is looked up: the last admin cannot leave, whoever asks.
        const auto active = std::count_if(registry.admins.begin(), registry.admins.end(),
                                          [](const AdminRecord& record) { return record.active; });
        if (active < 2)
            return std::unexpected(host::conflict_error("refusing to remove the last active admin"));
        auto caller = std::find_if(
            registry.admins.begin(), registry.admins.end(),
            [&](const AdminRecord& record) { return record.admin_uuid == admin_uuid && record.active; });
        if (caller == registry.admins.end()) {
            return std::unexpected(
                host::not_found_error(fmt::format("unknown active admin {}", admin_uuid.hyphenated())));
        }
        caller->active = false;
        caller->updated_at_ms = unix_time_ms();
        TRY(save_admin_registry(path, registry));
        return caller->token_hash;
    };
    CO_TRY(auto revoked_hash, co_await host::run_blocking(pool_, "updating admin registry", std::move(work)));
    {
        std::lock_guard lock(revoked_mutex_);
        revoked_.emplace(admin_uuid, std::move(revoked_hash));
    }
    co_return Result<void>{};
}

bool AdminRegistryStore::admin_login_in_force(const Uuid& admin_uuid, std::string_view token_hash) const {
    std::lock_guard lock(revoked_mutex_);
    return !revoked_.contains(std::pair<Uuid, std::string>(admin_uuid, std::string(token_hash)));
}

Task<Result<void>> AdminRegistryStore::add_bootstrap_admin(Uuid admin_uuid, std::string admin_token) {
    auto guard = co_await mutex_.lock();
    auto work = [path = path_, admin_uuid, token = std::move(admin_token)]() -> Result<void> {
        auto registry = TRY(load_admin_registry(path));
        const bool any_active = std::any_of(registry.admins.begin(), registry.admins.end(),
                                            [](const AdminRecord& record) { return record.active; });
        if (any_active) return {};
        registry.admins.push_back(new_credential_record<AdminRecord>(admin_uuid, token));
        return save_admin_registry(path, registry);
    };
    co_return co_await host::run_blocking(pool_, "updating admin registry", std::move(work));
}

BoxCredentialStore::BoxCredentialStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                                       asio::thread_pool& pool)
    : path_(box_credentials_path(state_dir)), mutex_(std::move(executor)), pool_(pool) {}

Task<Result<bool>> BoxCredentialStore::verify_box_token(Uuid box_id, std::string box_token) {
    auto guard = co_await mutex_.lock();
    auto work = [path = path_, box_id, token = std::move(box_token)]() -> Result<bool> {
        auto registry = TRY(load_box_credentials(path));
        if (!touch_matching_record(registry.boxes, box_id, token,
                                   [](const BoxCredentialRecord& record) { return record.box_id; }))
            return false;
        if (auto saved = save_box_credentials(path, registry); !saved) {
            host::log_event("daemon", fmt::format("saving BOX login time failed box_id={} error={}",
                                                  box_id.hyphenated(), saved.error().text()));
        }
        return true;
    };
    co_return co_await host::run_blocking(pool_, "updating box credential registry", std::move(work));
}

Task<Result<BoxCredentialBundle>> BoxCredentialStore::box_issue_credentials(Uuid box_id,
                                                                            std::string endpoint) {
    auto guard = co_await mutex_.lock();
    auto work = [path = path_, box_id, endpoint = std::move(endpoint)]() -> Result<BoxCredentialBundle> {
        auto registry = TRY(load_box_credentials(path));
        BoxCredentialBundle bundle{box_id, host::new_token(), endpoint};
        const auto now = unix_time_ms();
        auto existing =
            std::find_if(registry.boxes.begin(), registry.boxes.end(),
                         [&](const BoxCredentialRecord& record) { return record.box_id == box_id; });
        if (existing != registry.boxes.end()) {
            // One record per BOX: a new issue replaces the digest and keeps the first creation time.
            existing->token_hash = host::hash_token(bundle.box_token);
            existing->active = true;
            existing->updated_at_ms = now;
        } else {
            registry.boxes.push_back(
                BoxCredentialRecord{box_id, host::hash_token(bundle.box_token), true, now, now});
        }
        TRY(save_box_credentials(path, registry));
        return bundle;
    };
    CO_TRY(auto bundle,
           co_await host::run_blocking(pool_, "updating box credential registry", std::move(work)));
    {
        std::lock_guard lock(issued_mutex_);
        issued_[box_id] = host::hash_token(bundle.box_token);
    }
    co_return bundle;
}

bool BoxCredentialStore::box_login_in_force(const Uuid& box_id, std::string_view token_hash) const {
    std::lock_guard lock(issued_mutex_);
    const auto issued = issued_.find(box_id);
    return issued == issued_.end() || issued->second == token_hash;
}

}  // namespace tavrok::auth

#include "auth/credentials.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>

#include "base/file.hpp"
#include "config/daemon_config.hpp"
#include "host/file.hpp"
#include "host/log_event.hpp"
#include "host/schemas.hpp"

namespace tavrok::auth {

namespace detail {

struct PendingLogin {
    Uuid id;
    std::string digest;
    Result<bool> result = false;  // set by the holder of the store's lock that served the login
    std::atomic<bool> done{false};
};

bool FileStamp::same_file_state(const FileStamp& other) const {
    return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
           modified_ns == other.modified_ns && changed_ns == other.changed_ns;
}

}  // namespace detail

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
bool touch_matching_record(std::vector<Record>& records, const Uuid& id, std::string_view digest,
                           IdOf id_of) {
    auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) {
        return id_of(record) == id && record.active && record.token_hash == digest;
    });
    if (found == records.end()) return false;
    found->updated_at_ms = unix_time_ms();
    return true;
}

// File times move in clock ticks, so a write within the tick in which a stamp was taken may leave
// the times as they were. A stamp is trusted only when the file's last change lies this far before
// the stamp; a copy taken with a newer one is read again next time.
constexpr std::int64_t kStampMarginNs = 100'000'000;

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// The file's stamp (a missing file has one too); none when it cannot be read.
std::optional<detail::FileStamp> stamp_of(const std::filesystem::path& path) {
    detail::FileStamp stamp;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    stamp.taken_ns = nanoseconds_of(now);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno == ENOENT) return stamp;
        return std::nullopt;
    }
    stamp.exists = true;
    stamp.device = status.st_dev;
    stamp.inode = status.st_ino;
    stamp.size = status.st_size;
    stamp.modified_ns = nanoseconds_of(status.st_mtim);
    stamp.changed_ns = nanoseconds_of(status.st_ctim);
    return stamp;
}

// Whether a copy taken when the file had `kept` still stands for the file, which has `now`.
bool copy_holds(const detail::FileStamp& kept, const detail::FileStamp& now) {
    if (!kept.same_file_state(now)) return false;
    if (!kept.exists) return true;
    return kept.taken_ns - std::max(kept.modified_ns, kept.changed_ns) >= kStampMarginNs;
}

// The registry as the file holds it: the store's copy while the file is unchanged, read again
// otherwise (with the failures of load_registry).
template <typename Registry>
Result<Registry*> current_registry(detail::RegistryState<Registry>& state, const std::filesystem::path& path,
                                   const FilePhrases& phrases) {
    const auto stamp = stamp_of(path);
    if (stamp && state.copy && copy_holds(state.stamp, *stamp)) return &*state.copy;
    state.copy.reset();
    auto loaded = TRY(load_registry<Registry>(path, phrases));
    state.copy = std::move(loaded);
    // Taken before the read: a change after it shows as a new stamp next time. Without a stamp
    // (inode 0 matches no file) the copy is read again next time.
    state.stamp = stamp.value_or(detail::FileStamp{.exists = true});
    return &*state.copy;
}

// After a save of the store's copy: the file now holds the copy. After a failed one the file may
// hold the old registry, so the copy goes.
template <typename Registry>
void note_save(detail::RegistryState<Registry>& state, const std::filesystem::path& path, bool saved) {
    const auto stamp = saved ? stamp_of(path) : std::nullopt;
    if (!stamp) {
        state.copy.reset();
        return;
    }
    state.stamp = *stamp;
}

// A login check that shares its save with the logins waiting beside it. Each login joins the
// pending list and then waits for the store's lock; whoever gets the lock first checks and stamps
// every pending login and saves once for all of them, and the others, getting the lock in turn,
// find their answer ready. A login is answered only after the save that carries its stamp.
template <typename Registry, typename Record, typename IdOf, typename SaveFailed>
Task<Result<bool>> verify_in_batches(detail::RegistryState<Registry>& state, host::AsyncMutex& mutex,
                                     asio::thread_pool& pool, const std::filesystem::path& path,
                                     const FilePhrases& phrases, std::string_view context, Uuid id,
                                     std::string token_hash, std::vector<Record> Registry::*records,
                                     IdOf id_of, SaveFailed save_failed) {
    auto login = std::make_shared<detail::PendingLogin>();
    login->id = id;
    login->digest = std::move(token_hash);
    {
        std::lock_guard lock(state.pending_mutex);
        state.pending.push_back(login);
    }
    auto guard = co_await mutex.lock();
    if (login->done.load(std::memory_order_acquire)) co_return login->result;
    std::vector<std::shared_ptr<detail::PendingLogin>> batch;
    {
        std::lock_guard lock(state.pending_mutex);
        batch.swap(state.pending);
    }
    auto work = [&]() -> Result<void> {
        auto* registry = TRY(current_registry(state, path, phrases));
        bool touched = false;
        for (auto& pending : batch) {
            pending->result =
                touch_matching_record((*registry).*records, pending->id, pending->digest, id_of);
            touched = touched || *pending->result;
        }
        if (!touched) return {};
        // Only the time stamps are lost when the save fails (a full disk, say): the logins hold, or
        // nobody could log in to free space.
        auto saved = save_pretty(path, *registry, phrases);
        note_save(state, path, saved.has_value());
        if (!saved) {
            for (const auto& pending : batch)
                if (*pending->result) save_failed(pending->id, saved.error());
        }
        return {};
    };
    auto outcome = co_await host::run_blocking(pool, context, std::move(work));
    for (auto& pending : batch) {
        if (!outcome) pending->result = std::unexpected(outcome.error());
        pending->done.store(true, std::memory_order_release);
    }
    co_return login->result;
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
// the waits for the pool; the guard releases it on every path. The store's copy of the registry
// is touched only under that lock.

AdminRegistryStore::AdminRegistryStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                                       asio::thread_pool& pool)
    : path_(admin_registry_path(state_dir)), mutex_(std::move(executor)), pool_(pool) {}

Task<Result<bool>> AdminRegistryStore::verify_admin_token(Uuid admin_uuid, std::string admin_token) {
    return verify_admin_token_hash(admin_uuid, host::hash_token(admin_token));
}

Task<Result<bool>> AdminRegistryStore::verify_admin_token_hash(Uuid admin_uuid, std::string token_hash) {
    auto save_failed = [](const Uuid& id, const host::HostError& error) {
        host::log_event("daemon", fmt::format("saving admin login time failed admin_uuid={} error={}",
                                              id.hyphenated(), error.text()));
    };
    co_return co_await verify_in_batches(
        state_, mutex_, pool_, path_, kAdminPhrases, "updating admin registry", admin_uuid,
        std::move(token_hash), &AdminRegistry::admins,
        [](const AdminRecord& record) { return record.admin_uuid; }, save_failed);
}

Task<Result<AdminCredentialBundle>> AdminRegistryStore::admin_add(std::string endpoint) {
    auto guard = co_await mutex_.lock();
    auto work = [this, endpoint = std::move(endpoint)]() -> Result<AdminCredentialBundle> {
        auto& registry = *TRY(current_registry(state_, path_, kAdminPhrases));
        AdminCredentialBundle bundle{Uuid::new_v4(), host::new_token(), endpoint};
        registry.admins.push_back(new_credential_record<AdminRecord>(bundle.admin_uuid, bundle.admin_token));
        auto saved = save_admin_registry(path_, registry);
        note_save(state_, path_, saved.has_value());
        TRY(saved);
        return bundle;
    };
    co_return co_await host::run_blocking(pool_, "updating admin registry", std::move(work));
}

Task<Result<void>> AdminRegistryStore::admin_remove_me(Uuid admin_uuid) {
    auto guard = co_await mutex_.lock();
    // Yields the digest of the deactivated record once it is saved.
    auto work = [this, admin_uuid]() -> Result<std::string> {
        auto& registry = *TRY(current_registry(state_, path_, kAdminPhrases));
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
        std::string digest = caller->token_hash;
        auto saved = save_admin_registry(path_, registry);
        note_save(state_, path_, saved.has_value());
        TRY(saved);
        return digest;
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
    auto work = [this, admin_uuid, token = std::move(admin_token)]() -> Result<void> {
        auto& registry = *TRY(current_registry(state_, path_, kAdminPhrases));
        const bool any_active = std::any_of(registry.admins.begin(), registry.admins.end(),
                                            [](const AdminRecord& record) { return record.active; });
        if (any_active) return {};
        registry.admins.push_back(new_credential_record<AdminRecord>(admin_uuid, token));
        auto saved = save_admin_registry(path_, registry);
        note_save(state_, path_, saved.has_value());
        return saved;
    };
    co_return co_await host::run_blocking(pool_, "updating admin registry", std::move(work));
}

BoxCredentialStore::BoxCredentialStore(const std::filesystem::path& state_dir, asio::any_io_executor executor,
                                       asio::thread_pool& pool)
    : path_(box_credentials_path(state_dir)), mutex_(std::move(executor)), pool_(pool) {}

Task<Result<bool>> BoxCredentialStore::verify_box_token(Uuid box_id, std::string box_token) {
    return verify_box_token_hash(box_id, host::hash_token(box_token));
}

Task<Result<bool>> BoxCredentialStore::verify_box_token_hash(Uuid box_id, std::string token_hash) {
    auto save_failed = [](const Uuid& id, const host::HostError& error) {
        host::log_event("daemon", fmt::format("saving BOX login time failed box_id={} error={}",
                                              id.hyphenated(), error.text()));
    };
    co_return co_await verify_in_batches(
        state_, mutex_, pool_, path_, kBoxPhrases, "updating box credential registry", box_id,
        std::move(token_hash), &BoxCredentialRegistry::boxes,
        [](const BoxCredentialRecord& record) { return record.box_id; }, save_failed);
}

Task<Result<BoxCredentialBundle>> BoxCredentialStore::box_issue_credentials(Uuid box_id,
                                                                            std::string endpoint) {
    auto guard = co_await mutex_.lock();
    auto work = [this, box_id, endpoint = std::move(endpoint)]() -> Result<BoxCredentialBundle> {
        auto& registry = *TRY(current_registry(state_, path_, kBoxPhrases));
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
        auto saved = save_box_credentials(path_, registry);
        note_save(state_, path_, saved.has_value());
        TRY(saved);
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

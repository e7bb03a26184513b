#pragma once

// update.hpp: `tavrok update`, the self-update. Asks the code-hosting service for the latest
// release of the repository, compares the release asset's published SHA-256 digest with the
// running executable and, when they differ, downloads the asset, verifies it, stages it beside the
// executable, runs it once with "--help" and renames it over the executable.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::cli {

using host::Result;
using host::Task;

struct UpdateOutcome {
    enum class Kind { AlreadyLatest, Updated };
    Kind kind = Kind::AlreadyLatest;
    std::string release_tag;
    std::string platform;
    std::filesystem::path executable_path;

    bool updated() const { return kind == Kind::Updated; }
};

// One downloadable file of a release.
struct ReleaseAsset {
    std::string name;
    std::string browser_download_url;
};

// The part of the release service's reply that the update reads.
struct ReleaseMetadata {
    std::string tag_name;
    std::vector<ReleaseAsset> assets;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// The service's API base address when TAVROK_UPDATE_API_BASE is not set.
inline constexpr std::string_view kDefaultUpdateApiBase = "https://api.github.com";
inline constexpr std::string_view kDefaultReleaseRepo = "pobrel/lirvan";

// The platform this program was built for ("linux-x86_64", "linux-aarch64", "macos-aarch64"), or
// nothing on any other platform, for which no release is published.
std::optional<std::string_view> build_platform();

// The release repository: TAVROK_UPDATE_REPO, else TAVROK_REPO, each only when set, valid UTF-8
// and not blank (a value that passes is used exactly as set); else kDefaultReleaseRepo.
std::string release_repo();

// Where and how to ask for releases.
struct UpdateSource {
    // Scheme, host and optional port (and path prefix) of the REST API, without a trailing "/".
    std::string api_base = std::string(kDefaultUpdateApiBase);
    // owner/name
    std::string repository = std::string(kDefaultReleaseRepo);
    // A PEM bundle trusted instead of the system trust store.
    std::optional<std::filesystem::path> ca_file;
};

// The source from the environment: TAVROK_UPDATE_API_BASE (blank counts as unset), release_repo(),
// TAVROK_UPDATE_CA_FILE (blank counts as unset).
UpdateSource update_source_from_env();

// What to update.
struct UpdateTarget {
    std::filesystem::path executable_path;
    std::string platform;
};

// The HTTPS client of the update: every request carries Accept "application/vnd.github+json" and
// User-Agent "lirvan-self-update/0.1.0" and must complete within 30 seconds.
class UpdateHttpClient {
public:
    UpdateHttpClient(UpdateHttpClient&& other) noexcept;
    UpdateHttpClient& operator=(UpdateHttpClient&& other) noexcept;
    UpdateHttpClient(const UpdateHttpClient&) = delete;
    UpdateHttpClient& operator=(const UpdateHttpClient&) = delete;
    ~UpdateHttpClient();

    // Failure: BackendFailure "building self-update HTTP client: {}".
    static Result<UpdateHttpClient> build(const std::optional<std::filesystem::path>& ca_file);

    // A successful response's body. `body_context` names a body-read failure ("reading response
    // body from" or "reading release payload from"). Failures: BackendFailure "downloading {}: {}",
    // "downloading {} failed with HTTP {}", "{body_context} {}: {}".
    Result<std::string> get(const std::string& url, std::string_view body_context);

private:
    explicit UpdateHttpClient(void* handle, std::optional<std::string> ca_file)
        : handle_(handle), ca_file_(std::move(ca_file)) {}
    void* handle_;  // CURL*
    std::optional<std::string> ca_file_;
};

// GET url; the body as text, invalid UTF-8 replaced by U+FFFD.
Result<std::string> download_release_asset(UpdateHttpClient& client, const std::string& url);

// The release's asset for the platform and its digest asset, looked for in that order.
// Failure: NotFound "latest release {} does not include asset {}".
struct ReleaseAssetNames {
    ReleaseAsset asset;
    ReleaseAsset checksum;
};
Result<ReleaseAssetNames> release_asset_names(const ReleaseMetadata& metadata, std::string_view platform);

// The reply of the release request. Failure: BackendFailure "parsing GitHub release metadata: {}".
Result<ReleaseMetadata> parse_release_metadata(std::string_view text);

// The digest of `asset_name` in sha256sum-style text.
Result<Sha256Digest> parse_checksum_file(std::string_view text, std::string_view asset_name);

// Read in chunks of 64 KiB.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);
Sha256Digest sha256_bytes(std::string_view bytes);

// Failure: BackendFailure "sha256 mismatch for downloaded release asset {}".
Result<void> verify_sha256(std::string_view bytes, const Sha256Digest& digest, std::string_view asset_name);

// The first free ".{name}.update-{pid}-{attempt}" (attempt 0 to 31) beside the executable.
Result<std::filesystem::path> staging_path(const std::filesystem::path& executable_path);
// The same with a given process id (the update uses its own).
Result<std::filesystem::path> staging_path(const std::filesystem::path& executable_path, long process_id);

// Creates the staged file (never over an existing one), fills and syncs it and gives it the
// executable's permission bits, with 0o755 added when they carry no execute bit.
Result<void> write_staged_binary(const std::filesystem::path& staged_path, std::string_view bytes,
                                 const std::filesystem::path& executable_path);

// Runs the staged file with "--help"; it must exit 0. The staged file is removed on failure.
Result<void> smoke_test_staged_binary(const std::filesystem::path& staged_path);

// Renames the staged file over the executable; the staged file is removed on failure.
Result<void> replace_current_binary(const std::filesystem::path& staged_path,
                                    const std::filesystem::path& executable_path);

// Deletes the staged file, ignoring any failure.
void remove_staged_binary(const std::filesystem::path& staged_path);

// The whole update of `target` from `source`, blocking (three requests and a child process).
Result<UpdateOutcome> update_executable(const UpdateTarget& target, const UpdateSource& source);

// `tavrok update`: the running executable (symbolic links resolved) from the environment's source,
// run on `pool`. Failure to find the executable: Io "discovering current tavrok binary"; a build
// for a platform without releases: UnsupportedHost.
Task<Result<UpdateOutcome>> run_update(host::asio::thread_pool& pool);
// The same on a pool of its own.
Task<Result<UpdateOutcome>> run_update();

}  // namespace tavrok::cli

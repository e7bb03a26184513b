/*
 * Replaces the running program's binary with the latest GitHub release built for its platform. The
 * release JSON names an asset and its checksum file. The installed binary's SHA-256 is compared
 * with the published digest, and the payload is fetched only when they differ. The payload is then
 * checked against that digest, staged beside the executable, run once with --help and renamed over
 * the old file, so the order of the steps in update_executable matters. One libcurl handle, owned
 * by the HTTP client, serves all the requests, and its callbacks record status and body in a
 * Transfer that lives for one request.
 */
#include "tavrok/update.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <utility>

#include "base/fd.hpp"
#include "host/json/codec.hpp"
#include "host/json/utf8.hpp"
#include "host/process.hpp"

namespace tavrok::host::json {

// Ties the members of ReleaseAsset to their JSON keys for decode_stored. The specialization has to
// be visible before parse_release_metadata instantiates the decoder, which is why it stands at the
// top in the codec's own namespace.
template <>
struct RecordSchema<cli::ReleaseAsset> {
    static constexpr std::string_view name = "ReleaseAsset";
    static constexpr auto fields =
        std::make_tuple(field<&cli::ReleaseAsset::name>("name"),
                        field<&cli::ReleaseAsset::browser_download_url>("browser_download_url"));
};

// The assets member holds ReleaseAsset records, so decoding a release also relies on the schema
// above.
template <>
struct RecordSchema<cli::ReleaseMetadata> {
    static constexpr std::string_view name = "ReleaseMetadata";
    static constexpr auto fields = std::make_tuple(field<&cli::ReleaseMetadata::tag_name>("tag_name"),
                                                   field<&cli::ReleaseMetadata::assets>("assets"));
};

}  // namespace tavrok::host::json

namespace tavrok::cli {
namespace {

using host::HostError;
using host::io_failure;
using host::IoError;

constexpr std::string_view kAccept = "Accept: application/vnd.github+json";
// GitHub's API turns away requests that carry no User-Agent, and libcurl sends none by default.
constexpr std::string_view kUserAgent = "lirvan-self-update/0.1.0";
// Limits the whole transfer, redirects and body included, not just the connection phase.
constexpr long kRequestTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
// Read size of sha256_file; memory use stays at this size however large the binary is.
constexpr std::size_t kHashChunk = 65536;
// Highest number of candidate names staging_path tries, with suffixes 0 to 31.
constexpr int kStagingAttempts = 32;

// ----------------------------------------------------------------------------------------------
// Text.

// The code point that starts at `i` and its length; a byte that starts no well-formed sequence
// stands for itself with length 1 (and is never white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    // The caller must pass an index below text.size(), since the byte at that index is read
    // unconditionally.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const std::size_t length = host::json::utf8_sequence_length(p, text.size() - i);
    switch (length) {
        case 1:
            return {p[0], 1};
        case 2:
            return {static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F)), 2};
        case 3:
            // The lead byte gives its low 4 bits and each continuation byte 6. For E2 80 83 that
            // is 0x2000 | 0 | 3 = U+2003, which is_white_space accepts.
            return {static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
        case 4:
            return {static_cast<char32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) |
                                          ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
                    4};
        default:
            // Length 1 keeps the callers' loops moving past a malformed byte. The replacement
            // character stands in for its value, so a stray 0x85 or 0xA0 byte is not mistaken for
            // the white space code point of that number.
            return {0xFFFD, 1};
    }
}

// Unicode White_Space, as sha256sum-style files may be produced by any editor.
bool is_white_space(char32_t c) {
    // Takes decoded code points, not bytes: U+00A0 arrives here from the pair C2 A0.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Returns the words as views into the given text, so the text must outlive the result. Runs of
// white space yield no empty words: " ab  cd" gives "ab" and "cd".
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // npos means that no word is open; otherwise this is the byte offset where the current word
    // began.
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        const auto [c, length] = code_point_at(text, i);
        if (is_white_space(c)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = i;
        }
        // Steps by the whole sequence, so a word is not cut inside a multi-byte character.
        i += length;
    }
    // A word that runs to the end of the text has no white space after it to close it in the loop.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// True for the empty text as well, so a variable set to nothing counts as unset for the callers
// below.
bool is_blank(std::string_view text) { return split_white_space(text).empty(); }

using host::json::utf8_lossy;

// Gives 0 to 15 for an ASCII hex digit of either case, for example 11 for 'b', and -1 for
// everything else, including digits of other scripts.
int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// ----------------------------------------------------------------------------------------------
// HTTP.

std::string_view canonical_reason(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return {};
    }
}

// 404 becomes "404 Not Found"; a code missing from the table, such as 599, becomes plain "599".
std::string status_text(long status) {
    const std::string_view reason = canonical_reason(status);
    if (reason.empty()) return std::to_string(status);
    return fmt::format("{} {}", status, reason);
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Codes whose Location the client follows to another request.
bool is_followed_redirect(long status) {
    // A status in this list is not enough by itself: Transfer also requires a Location header
    // before it treats the response as followed.
    return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Used for ASCII prefixes: the scheme of a URL, status lines and header names, which HTTP lets a
// server write in any case.
bool starts_with_no_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 0x7F could be,
        // hence the unsigned bytes.
        const auto a = static_cast<unsigned char>(text[i]);
        const auto b = static_cast<unsigned char>(prefix[i]);
        if (std::tolower(a) != std::tolower(b)) return false;
    }
    return true;
}

// What one transfer saw: the header blocks as they completed and the body of the response that
// was not followed elsewhere.
struct Transfer {
    // Status and Location of the header block still being read. A new status line resets both, and
    // they move to the completed fields when the blank line arrives.
    long current_status = 0;
    bool current_has_location = false;
    // The last header block that completed (1xx interim blocks excluded).
    long completed_status = 0;
    // Kept beside the status because a redirect code without Location ends the transfer, while one
    // with Location leads to another request.
    bool completed_has_location = false;
    // Stays false until a non-interim block has ended, so a connection that fails early is told
    // apart from a real response.
    bool completed = false;
    // Bytes gathered by on_body, moved out by get when the transfer succeeds.
    std::string body;

    // Whether the completed block is the response that the transfer ends with (not a redirect
    // that the client goes on to follow).
    bool has_final_response() const {
        // If the host behind a redirect cannot be reached, the last completed block is still the
        // 302 with its Location. This is then false, and get reports the connection error instead
        // of "HTTP 302".
        return completed && !(is_followed_redirect(completed_status) && completed_has_location);
    }
};

// libcurl calls this once per header line, status line and closing blank line included, and for
// each response of a redirect chain. The data is not null-terminated, so it is read through a view
// of the given length.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    if (starts_with_no_case(line, "HTTP/")) {
        // Clears what an earlier response left behind; otherwise the Location of a redirect would
        // stick to the response that follows it.
        transfer->current_status = 0;
        transfer->current_has_location = false;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            long status = 0;
            std::size_t i = space + 1;
            // Reads the digits after the first space: "HTTP/1.1 404 Not Found" gives 404. The
            // bound of 1000 stops an endless run of digits from overflowing the number.
            while (i < line.size() && line[i] >= '0' && line[i] <= '9' && status < 1000) {
                status = status * 10 + (line[i] - '0');
                ++i;
            }
            transfer->current_status = status;
        }
    } else if (starts_with_no_case(line, "location:")) {
        transfer->current_has_location = true;
    } else if (line == "\r\n" || line == "\n") {
        // Interim responses such as 100 Continue are followed by the real one, so they must not
        // count as completed. A status line without a readable code has status 0 and does
        // complete, which get then reports as a failure.
        if (transfer->current_status < 100 || transfer->current_status >= 200) {
            transfer->completed_status = transfer->current_status;
            transfer->completed_has_location = transfer->current_has_location;
            transfer->completed = true;
        }
    }
    // Any count other than the one received would make libcurl abort the transfer.
    return total;
}

// Returning 0 for a non-empty piece makes libcurl end with a write error. get therefore looks at
// the HTTP status before the curl code, so the user sees "404 Not Found" and not the write error.
// The body can arrive in many pieces, hence the append.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // The body of a failed response is of no use; stop reading it.
    if (transfer->completed && !is_success(transfer->completed_status)) return 0;
    transfer->body.append(data, size * count);
    return size * count;
}

// Together with the result below this is process-wide state: the first build runs the set-up, and
// later ones reuse its outcome, a failure included.
std::once_flag curl_global_once;
CURLcode curl_global_result = CURLE_OK;

}  // namespace

// ----------------------------------------------------------------------------------------------

std::optional<std::string_view> build_platform() {
#if defined(__linux__) && defined(__x86_64__)
    // The returned name becomes the last part of the asset name in release_asset_names, so it must
    // match the names under which releases are published.
    return "linux-x86_64";
#elif defined(__linux__) && defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__APPLE__) && defined(__aarch64__)
    return "macos-aarch64";
#else
    return std::nullopt;
#endif
}

// TAVROK_UPDATE_REPO wins over TAVROK_REPO. A variable that is unset, blank or not valid UTF-8 is
// passed over, and the built-in default applies when neither is usable. The chosen value is
// returned as it stands, without trimming.
std::string release_repo() {
    for (const char* name : {"TAVROK_UPDATE_REPO", "TAVROK_REPO"}) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        const std::string_view text(value);
        if (!host::json::is_valid_utf8(text) || is_blank(text)) continue;
        return std::string(text);
    }
    return std::string(kDefaultReleaseRepo);
}

UpdateSource update_source_from_env() {
    // Starts from the defaults of UpdateSource; api_base and ca_file are overwritten only by
    // variables that are set and not blank.
    UpdateSource source;
    if (const char* base = std::getenv("TAVROK_UPDATE_API_BASE"); base != nullptr && !is_blank(base)) {
        std::string text(base);
        while (!text.empty() && text.back() == '/') text.pop_back();
        // update_executable puts its own slash after the base, so the trailing ones are removed to
        // avoid a doubled slash in the URL.
        source.api_base = std::move(text);
    }
    source.repository = release_repo();
    if (const char* ca = std::getenv("TAVROK_UPDATE_CA_FILE"); ca != nullptr && !is_blank(ca)) {
        source.ca_file = std::filesystem::path(ca);
    }
    return source;
}

// ----------------------------------------------------------------------------------------------

UpdateHttpClient::UpdateHttpClient(UpdateHttpClient&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), ca_file_(std::move(other.ca_file_)) {}

// Frees the handle held so far before taking over the other one. Without the self-assignment
// check, assigning a client to itself would free the handle it is about to keep.
UpdateHttpClient& UpdateHttpClient::operator=(UpdateHttpClient&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
        handle_ = std::exchange(other.handle_, nullptr);
        ca_file_ = std::move(other.ca_file_);
    }
    return *this;
}

// A moved-from client holds a null handle, so the handle is cleaned up once, by its last owner.
UpdateHttpClient::~UpdateHttpClient() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

// Makes a client with a handle of its own. Without a CA file the client keeps libcurl's default
// trust store. The bundle is opened here just to prove it readable; the descriptor closes at the
// end of the block, and get passes the path to libcurl.
Result<UpdateHttpClient> UpdateHttpClient::build(const std::optional<std::filesystem::path>& ca_file) {
    constexpr std::string_view context = "building self-update HTTP client: ";
    // libcurl's global set-up is not thread-safe; do it once.
    std::call_once(curl_global_once, [] { curl_global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_global_result != CURLE_OK) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("{}{}", context, curl_easy_strerror(curl_global_result))));
    }
    std::optional<std::string> ca;
    if (ca_file) {
        // Refuse an unreadable bundle now rather than as a vague TLS failure on the first request.
        const base::Fd fd(::open(ca_file->c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.valid()) {
            return std::unexpected(host::backend_failure_error(fmt::format(
                "{}reading CA bundle {}: {}", context, ca_file->string(), IoError::last_os_error().text())));
        }
        ca = ca_file->string();
    }
    CURL* handle = curl_easy_init();
    if (handle == nullptr) {
        return std::unexpected(host::backend_failure_error(fmt::format("{}curl_easy_init failed", context)));
    }
    return UpdateHttpClient(handle, std::move(ca));
}

// Performs one GET and returns the body of a 2xx response. The client must not be moved-from, as
// the handle is used at once. body_context starts the message for a transfer that breaks off after
// a good status; other failures begin with "downloading".
Result<std::string> UpdateHttpClient::get(const std::string& url, std::string_view body_context) {
    auto* handle = static_cast<CURL*>(handle_);
    // Clears the options of the previous request, including the pointers to that call's local
    // variables, but keeps live connections, so a further request to the same host can reuse one.
    curl_easy_reset(handle);
    Transfer transfer;
    char error_buffer[CURL_ERROR_SIZE] = {};
    // libcurl does not copy this list, so it must stay alive until the transfer is over and is
    // freed on both paths, after a failed set-up and after the transfer.
    curl_slist* headers = curl_slist_append(nullptr, std::string(kAccept).c_str());
    const std::string user_agent(kUserAgent);
    // A redirect never leaves HTTPS once the request used it: the digest and the asset must both
    // come over an authenticated channel for the digest check to mean anything.
    const bool secure = starts_with_no_case(url, "https://");
    // The chain stops at the first option that is refused. Going on with, say, the redirect
    // protocols unset would silently drop a restriction the update relies on.
    bool set_up = headers != nullptr;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_USERAGENT, user_agent.c_str()) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs) == CURLE_OK;
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads; this code runs on a pool thread.
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // A proxy's CONNECT reply must not pass for the server's response.
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
    // libcurl does not follow redirects unless told to. The limit below turns a redirect loop into
    // an error.
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                                        secure ? "https" : "http,https") == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK;
    set_up = set_up && curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK;
    if (set_up && ca_file_) {
        // The bundle replaces the system trust store, including its certificate directory.
        set_up = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file_->c_str()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK;
    }
    if (!set_up) {
        curl_slist_free_all(headers);
        return std::unexpected(
            host::backend_failure_error(fmt::format("downloading {}: setting up the request failed", url)));
    }
    const CURLcode code = curl_easy_perform(handle);
    curl_slist_free_all(headers);
    // The buffer holds the more detailed message when libcurl wrote one; the generic text for the
    // code is the fallback.
    const std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);

    // Without a final response there is no status worth reporting, so the curl error comes first
    // here. Redirect loops, refused redirect protocols and failed connections end up in this
    // branch.
    if (!transfer.has_final_response()) {
        if (code != CURLE_OK) {
            return std::unexpected(
                host::backend_failure_error(fmt::format("downloading {}: {}", url, reason)));
        }
        // A transfer that ended well without a header block we recognised: trust the client.
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        transfer.completed_status = status;
    }
    // Must come before the check of the curl code: on_body cuts off the body of a failed response,
    // so the code is then a write error that would hide the HTTP status.
    if (!is_success(transfer.completed_status)) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("downloading {} failed with HTTP {}", url, status_text(transfer.completed_status))));
    }
    // The status was good but the body is incomplete, for example after a timeout halfway.
    // Returning what arrived would pass a truncated text or binary to the caller.
    if (code != CURLE_OK) {
        return std::unexpected(
            host::backend_failure_error(fmt::format("{} {}: {}", body_context, url, reason)));
    }
    return std::move(transfer.body);
}

// For text assets only: bytes that are not valid UTF-8 are changed by the lossy conversion. The
// binary payload goes through client.get directly, as its digest would no longer match.
Result<std::string> download_release_asset(UpdateHttpClient& client, const std::string& url) {
    auto body = TRY(client.get(url, "reading response body from"));
    return utf8_lossy(body);
}

// Any decoding failure becomes a backend error that names the release metadata, so the user can
// tell a bad answer from a failed download.
Result<ReleaseMetadata> parse_release_metadata(std::string_view text) {
    auto metadata = host::json::decode_stored<ReleaseMetadata>(text);
    if (!metadata) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("parsing GitHub release metadata: {}", metadata.error().text())));
    }
    return std::move(*metadata);
}

// Tag v1.2.0 on linux-x86_64 needs the assets tavrok-v1.2.0-linux-x86_64 and
// tavrok-v1.2.0-linux-x86_64.sha256. Both must exist, or the update stops before anything is
// downloaded for it.
Result<ReleaseAssetNames> release_asset_names(const ReleaseMetadata& metadata, std::string_view platform) {
    const std::string asset_name = fmt::format("tavrok-{}-{}", metadata.tag_name, platform);
    const std::string checksum_name = asset_name + ".sha256";
    auto find = [&](const std::string& name) -> Result<ReleaseAsset> {
        // Names must match exactly, case included; the first match counts if a name occurs twice.
        const auto it = std::find_if(metadata.assets.begin(), metadata.assets.end(),
                                     [&](const ReleaseAsset& asset) { return asset.name == name; });
        if (it == metadata.assets.end()) {
            return std::unexpected(host::not_found_error(
                fmt::format("latest release {} does not include asset {}", metadata.tag_name, name)));
        }
        // Returns a copy, so the result does not depend on the metadata staying alive.
        return *it;
    };
    auto asset = TRY(find(asset_name));
    auto checksum = TRY(find(checksum_name));
    return ReleaseAssetNames{std::move(asset), std::move(checksum)};
}

// Finds the line for asset_name in text of the form "digest name", as sha256sum writes it. Other
// files may be listed too. The first line with the right name decides: a malformed digest there is
// an error, and later lines are not tried.
Result<Sha256Digest> parse_checksum_file(std::string_view text, std::string_view asset_name) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        // The last line may lack a line feed. start then becomes text.size() + 1, which ends the
        // loop.
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto words = split_white_space(line);
        // Skips blank lines and a digest without a file name, so a file holding nothing but a bare
        // digest ends in "missing checksum".
        if (words.size() < 2) continue;
        std::string_view name = words[1];
        while (!name.empty() && name.front() == '*') name.remove_prefix(1);
        if (name != asset_name) continue;

        const std::string_view hex = words[0];
        // Code points with their byte offsets. Counting characters rather than bytes gives a
        // length that matches what the user sees, and the offsets let the message below quote a
        // whole character instead of half of one.
        std::vector<std::pair<char32_t, std::size_t>> characters;
        for (std::size_t i = 0; i < hex.size();) {
            const auto [c, length] = code_point_at(hex, i);
            characters.emplace_back(c, i);
            i += length;
        }
        if (characters.size() != 64) {
            return std::unexpected(host::invalid_configuration_error(
                fmt::format("invalid sha256 length {}; expected 64 hex characters", characters.size())));
        }
        Sha256Digest digest{};
        for (std::size_t k = 0; k < characters.size(); ++k) {
            const int value = hex_value(characters[k].first);
            if (value < 0) {
                const std::size_t at = characters[k].second;
                // The character ends where the next one starts, or at the end of the word if it is
                // the last.
                const std::size_t next = k + 1 < characters.size() ? characters[k + 1].second : hex.size();
                return std::unexpected(host::invalid_configuration_error(
                    fmt::format("invalid sha256 hex byte {}", hex.substr(at, next - at))));
            }
            // Two digits fill one byte, high half first. For "a7" the 'a' stores 10 << 4 = 160 and
            // the '7' makes it 160 | 7 = 167, which is 0xA7.
            digest[k / 2] = static_cast<std::uint8_t>(k % 2 == 0 ? value << 4 : digest[k / 2] | value);
        }
        return digest;
    }
    return std::unexpected(host::not_found_error(fmt::format("missing checksum for {}", asset_name)));
}

// Hashes data already in memory; sha256_file does the same for a file on disk in chunks.
Sha256Digest sha256_bytes(std::string_view bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        std::abort();  // SHA-256 over memory cannot fail unless the library is broken
    }
    return digest;
}

// Hashes the installed binary, which update_executable compares with the published digest to
// decide whether there is anything to do.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path) {
    const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_failure("opening binary for hashing", errno);
    // The deleter frees the context on the early return after a read error as well.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) std::abort();
    std::vector<char> chunk(kHashChunk);
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the same read is simply tried
            // again.
            if (errno == EINTR) continue;
            return io_failure("reading binary for hashing", errno);
        }
        if (n == 0) break;
        // A read may return less than a full chunk, so just the n bytes it delivered are hashed.
        if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<std::size_t>(n)) != 1) std::abort();
    }
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) std::abort();
    return digest;
}

// Runs before the payload touches the disk, so a damaged download is neither staged nor executed.
Result<void> verify_sha256(std::string_view bytes, const Sha256Digest& digest, std::string_view asset_name) {
    if (sha256_bytes(bytes) != digest) {
        return std::unexpected(host::backend_failure_error(
            fmt::format("sha256 mismatch for downloaded release asset {}", asset_name)));
    }
    return {};
}

Result<std::filesystem::path> staging_path(const std::filesystem::path& executable_path) {
    return staging_path(executable_path, static_cast<long>(::getpid()));
}

// Picks an unused hidden name in the executable's own directory. For /opt/bin/tavrok and process
// 42 the first candidate is /opt/bin/.tavrok.update-42-0. The directory matters: rename cannot
// cross file systems. The name is not reserved here; write_staged_binary creates it with O_EXCL
// and fails if something took it in the meantime.
Result<std::filesystem::path> staging_path(const std::filesystem::path& executable_path, long process_id) {
    // Only the empty path and a bare root have no directory; a bare name lives in the current one.
    if (executable_path.empty() || executable_path.relative_path().empty()) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("cannot determine parent directory for {}", executable_path.string())));
    }
    const std::string name = executable_path.filename().string();
    // A path ending in a slash has an empty file name, and "." and ".." name directories, so none
    // of them can be an executable to replace.
    if (name.empty() || name == "." || name == ".." || !host::json::is_valid_utf8(name)) {
        return std::unexpected(host::invalid_configuration_error(
            fmt::format("cannot determine file name for {}", executable_path.string())));
    }
    const std::filesystem::path directory = executable_path.parent_path();
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
        std::filesystem::path candidate =
            directory / fmt::format(".{}.update-{}-{}", name, process_id, attempt);
        struct stat info {};
        // lstat: a dangling symbolic link occupies the name as much as a file does.
        if (::lstat(candidate.c_str(), &info) != 0) return candidate;
    }
    return std::unexpected(host::backend_failure_error(
        fmt::format("unable to allocate staging path near {}", executable_path.string())));
}

// Writes the payload to a new file and gives it the permissions of the executable it will replace.
// The descriptor is closed before returning because Linux refuses to execute a file that is still
// open for writing, and the smoke test comes next.
Result<void> write_staged_binary(const std::filesystem::path& staged_path, std::string_view bytes,
                                 const std::filesystem::path& executable_path) {
    base::Fd fd(::open(staged_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid()) return io_failure("creating staged update binary", errno);
    if (const int error = base::write_all(fd.get(), bytes); error != 0) {
        return io_failure("writing staged update binary", error);
    }
    // Puts the data on disk before the rename. Otherwise a crash soon after it could leave the new
    // name pointing at an empty or partial file.
    if (::fsync(fd.get()) != 0) return io_failure("syncing staged update binary", errno);
    struct stat current {};
    if (::stat(executable_path.c_str(), &current) != 0) {
        return io_failure("reading current binary permissions", errno);
    }
    // Keeps the permission, set-id and sticky bits and drops the file type. If nobody may execute
    // the current file, 0644 for instance, 0755 is added so that the smoke test can run the staged
    // one.
    mode_t mode = current.st_mode & 07777;
    if ((mode & 0111) == 0) mode |= 0755;
    // Sets the mode explicitly because the one given to open is reduced by the umask.
    if (::fchmod(fd.get(), mode) != 0) {
        return io_failure("setting staged update binary permissions", errno);
    }
    // The data is already synced; a late close error changes nothing the check run would not see.
    fd.close();
    return {};
}

// The result of unlink is ignored: callers are already reporting another failure, which matters
// more than a leftover file.
void remove_staged_binary(const std::filesystem::path& staged_path) { ::unlink(staged_path.c_str()); }

namespace {

// Gives "1" for an ordinary exit with code 1 and "signal 11 (SIGSEGV)" for a crash. A signal
// without a known abbreviation is shown by number.
std::string describe_exit(const host::ExitStatus& status) {
    if (status.exit_code) return std::to_string(*status.exit_code);
    const int signal = status.signal.value_or(0);
    const char* name = ::sigabbrev_np(signal);
    if (name == nullptr) return fmt::format("signal {}", signal);
    return fmt::format("signal {} (SIG{})", signal, name);
}

}  // namespace

// Runs the staged file with --help and expects a successful exit. This catches a binary that
// cannot start on this host, which a matching digest does not rule out. On failure the staged file
// is removed; on success it stays in place for replace_current_binary.
Result<void> smoke_test_staged_binary(const std::filesystem::path& staged_path) {
    constexpr std::string_view context = "running staged update smoke test";
    host::ProcessSpec spec;
    // A bare file name would be looked up on PATH; name it relative to the current directory.
    spec.program = staged_path.has_parent_path() ? staged_path.string() : "./" + staged_path.string();
    spec.args = {"--help"};
    // The check needs the exit status alone, so the help text must not mix with the output of the
    // update command, and the child gets no input to wait for.
    spec.stdin_stream = host::Stdio::null();
    spec.stdout_stream = host::Stdio::null();
    spec.stderr_stream = host::Stdio::null();
    // Puts the smoke test context on both kinds of failure. An I/O error keeps its underlying
    // source; any other error is carried over as text.
    auto rewrap = [&](const HostError& error) {
        if (const auto* io = error.as_io()) return host::io_error_with_context(context, io->source);
        return host::io_error_with_context(context, IoError::from_message(error.text()));
    };
    auto child = host::spawn_process(spec);
    if (!child) {
        remove_staged_binary(staged_path);
        return std::unexpected(rewrap(child.error()));
    }
    auto status = child->wait();
    if (!status) {
        remove_staged_binary(staged_path);
        return std::unexpected(rewrap(status.error()));
    }
    if (!status->success()) {
        remove_staged_binary(staged_path);
        return std::unexpected(host::backend_failure_error(
            fmt::format("downloaded release failed smoke test with exit status {}", describe_exit(*status))));
    }
    return {};
}

// rename swaps the file in one step: whoever opens the path gets either the old binary or the new
// one. The process now running goes on with the old file, which stays on disk until it is no
// longer in use.
Result<void> replace_current_binary(const std::filesystem::path& staged_path,
                                    const std::filesystem::path& executable_path) {
    if (::rename(staged_path.c_str(), executable_path.c_str()) != 0) {
        // Saved first, because the unlink inside remove_staged_binary may overwrite errno.
        const int error = errno;
        remove_staged_binary(staged_path);
        return io_failure("replacing current tavrok binary", error);
    }
    return {};
}

// Runs the whole update for one executable. TRY leaves with the error of the first step that
// fails, and the installed binary stays untouched until the final rename.
Result<UpdateOutcome> update_executable(const UpdateTarget& target, const UpdateSource& source) {
    auto client = TRY(UpdateHttpClient::build(source.ca_file));
    const std::string release_url =
        fmt::format("{}/repos/{}/releases/latest", source.api_base, source.repository);
    const auto release_text = TRY(download_release_asset(client, release_url));
    const auto metadata = TRY(parse_release_metadata(release_text));
    const auto names = TRY(release_asset_names(metadata, target.platform));
    const auto checksum_text = TRY(download_release_asset(client, names.checksum.browser_download_url));
    const auto digest = TRY(parse_checksum_file(checksum_text, names.asset.name));

    // The tag is there for the report. Whether the binary is current is decided by its digest, not
    // by a version comparison, so a local build with the same version number is still replaced.
    UpdateOutcome outcome{UpdateOutcome::Kind::AlreadyLatest, metadata.tag_name, target.platform,
                          target.executable_path};
    if (TRY(sha256_file(target.executable_path)) == digest) return outcome;

    // Fetched as raw bytes, and only after the digests turned out to differ, so an up-to-date
    // installation skips the largest download.
    const auto payload = TRY(client.get(names.asset.browser_download_url, "reading release payload from"));
    TRY(verify_sha256(payload, digest, names.asset.name));
    const auto staged = TRY(staging_path(target.executable_path));
    TRY(write_staged_binary(staged, payload, target.executable_path));
    TRY(smoke_test_staged_binary(staged));
    TRY(replace_current_binary(staged, target.executable_path));
    // Set last, so the outcome says Updated only once the new file is in place.
    outcome.kind = UpdateOutcome::Kind::Updated;
    return outcome;
}

namespace {

Result<UpdateOutcome> update_running_executable() {
    std::error_code error;
    // The kernel gives the path of the executable itself with symbolic links resolved. The rename
    // therefore replaces the real file and not a link that leads to it.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return io_failure("discovering current tavrok binary", error.value());
    // Checked before any request is made, so an unsupported platform fails without network access.
    const auto platform = build_platform();
    if (!platform) {
        return std::unexpected(
            host::unsupported_host_error("no tavrok releases are published for this platform"));
    }
    const UpdateTarget target{std::move(executable), std::string(*platform)};
    return update_executable(target, update_source_from_env());
}

}  // namespace

// The update blocks on network, disk and a child process, so it goes through run_blocking instead
// of running in the coroutine itself. The pool is taken by reference and must outlive the returned
// task.
Task<Result<UpdateOutcome>> run_update(host::asio::thread_pool& pool) {
    auto body = [] { return update_running_executable(); };
    co_return co_await host::run_blocking(pool, "updating tavrok binary", std::move(body));
}

// For callers without a pool: makes one with a single thread, enough for the one job. The pool
// lives in this coroutine's frame, and it is joined after the outcome has arrived, before the
// frame goes away.
Task<Result<UpdateOutcome>> run_update() {
    host::asio::thread_pool pool(1);
    auto outcome = co_await run_update(pool);
    pool.join();
    co_return outcome;
}

}  // namespace tavrok::cli

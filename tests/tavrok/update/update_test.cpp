#include "tavrok/update.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "release_server.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "test_certificates.hpp"

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
using tavrok::test_support::read_file;
using testing::ReleaseServer;
using testing::TestCertificates;

const std::string kAssetName = "tavrok-1.2.0-linux-x86_64";
const std::string kReleaseTarget = "/repos/owner/name/releases/latest";
const std::string kAssetTarget = "/download/1.2.0/" + kAssetName;
const std::string kDigestTarget = kAssetTarget + ".sha256";

const TestCertificates& certificates() {
    static const TestCertificates made = testing::make_test_certificates("tavrok update test CA");
    return made;
}

std::string hex(const Sha256Digest& digest) {
    std::string out;
    for (const auto byte : digest) out += fmt::format("{:02x}", byte);
    return out;
}

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

using TempDir = tavrok::test_support::TempDir;

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

template <typename T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("<success>") : result.error().text();
}

// Sets or clears an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The loopback server must be reached directly whatever proxy the host environment names.
class UpdateTest : public ::testing::Test {
protected:
    ScopedEnv no_proxy_{"no_proxy", "127.0.0.1,localhost"};
    ScopedEnv no_proxy_upper_{"NO_PROXY", "127.0.0.1,localhost"};
};

struct AssetEntry {
    std::string name;
    std::string url;
};

std::string release_json(const std::string& tag, const std::vector<AssetEntry>& assets) {
    std::string list;
    for (const auto& asset : assets) {
        if (!list.empty()) list += ",";
        list += fmt::format(R"({{"url":"ignored","name":"{}","size":12,"browser_download_url":"{}"}})",
                            asset.name, asset.url);
    }
    return fmt::format(R"({{"id":7,"tag_name":"{}","draft":false,"assets":[{}],"author":{{"login":"x"}}}})",
                       tag, list);
}

// ----------------------------------------------------------------------------------------------

TEST_F(UpdateTest, ChecksumFileFindsTheAssetLine) {
    const std::string d = hex(sha256_bytes("release"));
    const std::string other = hex(sha256_bytes("other"));
    const std::string a = kAssetName;
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // the digest in hex, or the error text
    };
    const std::vector<Case> cases = {
        {"binary mark after two spaces", d + "  *" + a + "\n", d},
        {"text mode, one space, no final newline", d + " " + a, d},
        {"upper-case digits", upper(d) + "  " + a + "\n", d},
        {"other files, CRLF, blank lines and padding",
         "\r\n" + other + "  other-file\r\n\n  \t" + d + "\t*" + a + "  further words\r\n", d},
        {"single-word lines are skipped", a + "\n" + d + "\n" + d + " " + a + "\n", d},
        {"several binary marks", d + " ***" + a, d},
        {"no-break space separates words", d + "\u00a0" + a, d},
        {"first matching line decides", d.substr(0, 63) + "  " + a + "\n" + d + "  " + a + "\n",
         "invalid configuration: invalid sha256 length 63; expected 64 hex characters"},
        {"63 digits", d.substr(0, 63) + "  *" + a,
         "invalid configuration: invalid sha256 length 63; expected 64 hex characters"},
        {"65 digits", d + "0  " + a,
         "invalid configuration: invalid sha256 length 65; expected 64 hex characters"},
        {"non-hexadecimal digit", d.substr(0, 10) + "g" + d.substr(11) + "  " + a,
         "invalid configuration: invalid sha256 hex byte g"},
        {"non-ASCII character counts once", d.substr(0, 63) + "\u00e9  " + a,
         "invalid configuration: invalid sha256 hex byte \u00e9"},
        {"only other files", d + "  " + a + ".sha256\n" + d + "  tavrok-1.2.0-linux-aarch64\n",
         "not found: missing checksum for " + a},
        {"name must match exactly", d + "  ./" + a, "not found: missing checksum for " + a},
        {"empty text", "", "not found: missing checksum for " + a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto digest = parse_checksum_file(c.text, a);
        EXPECT_EQ(digest ? hex(*digest) : digest.error().text(), c.expected);
    }
}

TEST_F(UpdateTest, ReleaseAssetNamesLooksForTheAssetThenItsDigest) {
    const ReleaseAsset asset{kAssetName, "https://x/a"};
    const ReleaseAsset asset_again{kAssetName, "https://x/second"};
    const ReleaseAsset digest{kAssetName + ".sha256", "https://x/d"};
    const ReleaseAsset other{"tavrok-1.2.0-linux-aarch64", "https://x/o"};
    struct Case {
        const char* name;
        std::vector<ReleaseAsset> assets;
        std::string expected;  // "asset-url digest-url" or the error text
    };
    const std::vector<Case> cases = {
        {"both present, first match wins", {other, asset, digest, asset_again}, "https://x/a https://x/d"},
        {"asset missing, digest present",
         {other, digest},
         "not found: latest release 1.2.0 does not include asset " + kAssetName},
        {"digest missing",
         {asset, other},
         "not found: latest release 1.2.0 does not include asset " + kAssetName + ".sha256"},
        {"neither: the asset is named",
         {},
         "not found: latest release 1.2.0 does not include asset " + kAssetName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto names = release_asset_names(ReleaseMetadata{"1.2.0", c.assets}, "linux-x86_64");
        EXPECT_EQ(names ? names->asset.browser_download_url + " " + names->checksum.browser_download_url
                        : names.error().text(),
                  c.expected);
        if (names) {
            EXPECT_EQ(names->checksum.name, kAssetName + ".sha256");
        }
    }
}

TEST_F(UpdateTest, ReleaseMetadataReadsTagAndAssetsOnly) {
    const auto metadata =
        parse_release_metadata(release_json("v9", {{"a", "https://x/a"}, {"b", "https://x/b"}}));
    ASSERT_TRUE(metadata) << error_text(metadata);
    EXPECT_EQ(metadata->tag_name, "v9");
    ASSERT_EQ(metadata->assets.size(), 2u);
    EXPECT_EQ(metadata->assets[1].name, "b");
    EXPECT_EQ(metadata->assets[1].browser_download_url, "https://x/b");

    struct Case {
        const char* name;
        std::string text;
        std::string expected_part;
    };
    const std::vector<Case> refused = {
        {"assets missing", R"({"tag_name":"v1"})", "missing field `assets`"},
        {"tag given twice", R"({"tag_name":"v1","assets":[],"tag_name":"v2"})", "duplicate field `tag_name`"},
        {"asset without url", R"({"tag_name":"v1","assets":[{"name":"a"}]})",
         "missing field `browser_download_url`"},
        {"tag not a string", R"({"tag_name":1,"assets":[]})", ""},
        {"not JSON", "<html>rate limited</html>", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string text = error_text(parse_release_metadata(c.text));
        EXPECT_TRUE(text.starts_with("backend failure: parsing GitHub release metadata: ")) << text;
        EXPECT_NE(text.find(c.expected_part), std::string::npos) << text;
    }
}

TEST_F(UpdateTest, ReleaseRepoPrefersUsableVariables) {
    struct Case {
        const char* name;
        std::optional<std::string> update_repo;
        std::optional<std::string> repo;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"neither set", std::nullopt, std::nullopt, "pobrel/lirvan"},
        {"update repo wins", "a/b", "c/d", "a/b"},
        {"only spaces fall through", "   ", "c/d", "c/d"},
        {"empty falls through", "", "c/d", "c/d"},
        {"invalid UTF-8 falls through", "a/\xff", "c/d", "c/d"},
        {"both blank give the default", "\t", " \n", "pobrel/lirvan"},
        {"white space around is kept", " a/b ", std::nullopt, " a/b "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv update_repo("TAVROK_UPDATE_REPO", c.update_repo);
        const ScopedEnv repo("TAVROK_REPO", c.repo);
        EXPECT_EQ(release_repo(), c.expected);
    }
}

TEST_F(UpdateTest, UpdateSourceFromEnvironment) {
    struct Case {
        const char* name;
        std::optional<std::string> api_base;
        std::optional<std::string> ca_file;
        std::string expected_base;
        std::optional<fs::path> expected_ca;
    };
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, "https://api.github.com", std::nullopt},
        {"blank values count as unset", "  ", "", "https://api.github.com", std::nullopt},
        {"given, trailing slash dropped", "https://127.0.0.1:8443/", "/tmp/ca.pem", "https://127.0.0.1:8443",
         fs::path("/tmp/ca.pem")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScopedEnv base("TAVROK_UPDATE_API_BASE", c.api_base);
        const ScopedEnv ca("TAVROK_UPDATE_CA_FILE", c.ca_file);
        const ScopedEnv repo("TAVROK_UPDATE_REPO", "o/r");
        const UpdateSource source = update_source_from_env();
        EXPECT_EQ(source.api_base, c.expected_base);
        EXPECT_EQ(source.ca_file, c.expected_ca);
        EXPECT_EQ(source.repository, "o/r");
    }
}

TEST_F(UpdateTest, Sha256OfFilesAndBytes) {
    TempDir dir;
    std::string large(3 * 65536 + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + 3);
    struct Case {
        const char* name;
        std::string content;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"several chunks", large, hex(sha256_bytes(large))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir.path() / "f", c.content, 0644);
        const auto digest = sha256_file(dir.path() / "f");
        ASSERT_TRUE(digest) << error_text(digest);
        EXPECT_EQ(hex(*digest), c.expected);
        EXPECT_EQ(hex(sha256_bytes(c.content)), c.expected);
    }
    EXPECT_EQ(error_text(sha256_file(dir.path() / "missing")),
              "opening binary for hashing: No such file or directory (os error 2)");
    EXPECT_EQ(error_text(sha256_file(dir.path())),
              "reading binary for hashing: Is a directory (os error 21)");

    EXPECT_TRUE(verify_sha256("abc", sha256_bytes("abc"), kAssetName));
    EXPECT_EQ(error_text(verify_sha256("abd", sha256_bytes("abc"), kAssetName)),
              "backend failure: sha256 mismatch for downloaded release asset " + kAssetName);
}

TEST_F(UpdateTest, StagingPathSkipsOccupiedCandidates) {
    TempDir dir;
    const fs::path executable = dir.path() / "tavrok";
    const auto candidate = [&](int attempt) {
        return dir.path() / fmt::format(".tavrok.update-{}-{}", ::getpid(), attempt);
    };

    auto first = staging_path(executable);
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(*first, candidate(0));

    // A file and a dangling symbolic link both occupy their names.
    write_file(candidate(0), "x", 0644);
    fs::create_symlink(dir.path() / "nowhere", candidate(1));
    auto third = staging_path(executable);
    ASSERT_TRUE(third) << error_text(third);
    EXPECT_EQ(*third, candidate(2));

    for (int attempt = 2; attempt < 32; ++attempt) write_file(candidate(attempt), "x", 0644);
    EXPECT_EQ(error_text(staging_path(executable)),
              "backend failure: unable to allocate staging path near " + executable.string());

    const auto bare = staging_path("tavrok", 42);
    ASSERT_TRUE(bare) << error_text(bare);
    EXPECT_EQ(*bare, fs::path(".tavrok.update-42-0"));
}

TEST_F(UpdateTest, StagingPathRefusesPathsWithoutDirectoryOrName) {
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"/", "invalid configuration: cannot determine parent directory for /"},
        {"", "invalid configuration: cannot determine parent directory for "},
        {"/usr/bin/", "invalid configuration: cannot determine file name for /usr/bin/"},
        {"/usr/bin/..", "invalid configuration: cannot determine file name for /usr/bin/.."},
        {"/usr/bin/t\xff", "invalid configuration: cannot determine file name for /usr/bin/t\xff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_text(staging_path(c.path, 1)), c.expected);
    }
}

TEST_F(UpdateTest, StagedBinaryTakesTheExecutablesPermissions) {
    struct Case {
        mode_t executable_mode;
        mode_t expected;
    };
    const std::vector<Case> cases = {{0644, 0755}, {0750, 0750}, {0700, 0700}, {0600, 0755}, {0711, 0711}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{:o}", c.executable_mode));
        TempDir dir;
        write_file(dir.path() / "tavrok", "old", c.executable_mode);
        const fs::path staged = dir.path() / ".tavrok.update-1-0";
        ASSERT_TRUE(write_staged_binary(staged, std::string("new\0bytes", 9), dir.path() / "tavrok"));
        EXPECT_EQ(mode_of(staged), c.expected);
        EXPECT_EQ(read_file(staged), std::string("new\0bytes", 9));
    }

    TempDir dir;
    write_file(dir.path() / "tavrok", "old", 0755);
    write_file(dir.path() / "taken", "mine", 0644);
    EXPECT_EQ(error_text(write_staged_binary(dir.path() / "taken", "new", dir.path() / "tavrok")),
              "creating staged update binary: File exists (os error 17)");
    EXPECT_EQ(read_file(dir.path() / "taken"), "mine");
    EXPECT_EQ(error_text(write_staged_binary(dir.path() / "staged", "new", dir.path() / "gone")),
              "reading current binary permissions: No such file or directory (os error 2)");
}

TEST_F(UpdateTest, SmokeTestRunsTheStagedFileWithHelp) {
    struct Case {
        const char* name;
        std::string content;
        std::string expected;  // "" for success
    };
    const std::vector<Case> cases = {
        {"exits 0 with --help", "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = --help ] || exit 3\nexit 0\n", ""},
        {"exits 1", "#!/bin/sh\nexit 1\n",
         "backend failure: downloaded release failed smoke test with exit status 1"},
        {"refuses other arguments", "#!/bin/sh\n[ \"$1\" = --version ] || exit 3\n",
         "backend failure: downloaded release failed smoke test with exit status 3"},
        {"killed by a signal", "#!/bin/sh\nkill -9 $$\n",
         "backend failure: downloaded release failed smoke test with exit status signal 9 (SIGKILL)"},
        {"not a program",
         std::string("\x7f"
                     "EL?garbage",
                     11),
         "running staged update smoke test: Exec format error (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path staged = dir.path() / ".tavrok.update-1-0";
        write_file(staged, c.content, 0755);
        const auto result = smoke_test_staged_binary(staged);
        if (c.expected.empty()) {
            EXPECT_TRUE(result) << error_text(result);
            EXPECT_TRUE(fs::exists(staged));
        } else {
            EXPECT_EQ(error_text(result), c.expected);
            EXPECT_FALSE(fs::exists(staged)) << "a failed staged file must be removed";
        }
    }
}

TEST_F(UpdateTest, ReplaceCurrentBinary) {
    TempDir dir;
    write_file(dir.path() / "tavrok", "old", 0755);
    write_file(dir.path() / ".staged", "new", 0755);
    ASSERT_TRUE(replace_current_binary(dir.path() / ".staged", dir.path() / "tavrok"));
    EXPECT_EQ(read_file(dir.path() / "tavrok"), "new");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tavrok"});

    write_file(dir.path() / ".staged", "newer", 0755);
    EXPECT_EQ(
        error_text(replace_current_binary(dir.path() / ".staged", dir.path() / "missing-dir" / "tavrok")),
        "replacing current tavrok binary: No such file or directory (os error 2)");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tavrok"});
}

// ----------------------------------------------------------------------------------------------
// The HTTPS client against the local server.

unsigned short closed_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(
        io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return acceptor.local_endpoint().port();
}

TEST_F(UpdateTest, HttpClientOutcomes) {
    TempDir dir;
    write_file(dir.path() / "ca.pem", certificates().ca_pem, 0644);
    write_file(dir.path() / "other-ca.pem", testing::make_test_certificates("someone else").ca_pem, 0644);
    ReleaseServer server(certificates());
    const std::string base = server.base();
    server.route("/ok", {200, "hello", {}, false});
    server.route("/start", {302, "", {{"Location", base + "/ok"}}, false});
    server.route("/plain",
                 {302, "", {{"Location", fmt::format("http://127.0.0.1:{}/ok", server.port())}}, false});
    server.route("/broken", {500, "oops", {}, false});
    server.route("/short", {200, "partial", {}, true});
    server.route("/latin1", {200,
                             "a\xff"
                             "b\xe2\x82",
                             {},
                             false});

    enum class Call { Text, Payload };
    struct Case {
        const char* name;
        std::string url;
        Call call = Call::Text;
        const char* ca = "ca.pem";
        std::string expected;  // the body, or the error text (a prefix when it ends in ": ")
    };
    const std::string closed = fmt::format("https://127.0.0.1:{}/ok", closed_port());
    const std::vector<Case> cases = {
        {"success", base + "/ok", Call::Text, "ca.pem", "hello"},
        {"redirect followed", base + "/start", Call::Text, "ca.pem", "hello"},
        {"not found", base + "/nothing", Call::Text, "ca.pem",
         "backend failure: downloading " + base + "/nothing failed with HTTP 404 Not Found"},
        {"server error on the payload", base + "/broken", Call::Payload, "ca.pem",
         "backend failure: downloading " + base + "/broken failed with HTTP 500 Internal Server Error"},
        {"body cut short", base + "/short", Call::Text, "ca.pem",
         "backend failure: reading response body from " + base + "/short: "},
        {"payload cut short", base + "/short", Call::Payload, "ca.pem",
         "backend failure: reading release payload from " + base + "/short: "},
        {"invalid UTF-8 replaced in text", base + "/latin1", Call::Text, "ca.pem", "a\ufffdb\ufffd"},
        {"payload bytes kept", base + "/latin1", Call::Payload, "ca.pem",
         "a\xff"
         "b\xe2\x82"},
        {"redirect away from HTTPS refused", base + "/plain", Call::Text, "ca.pem",
         "backend failure: downloading " + base + "/plain: "},
        {"server certificate from another authority", base + "/ok", Call::Text, "other-ca.pem",
         "backend failure: downloading " + base + "/ok: "},
        {"nothing listening", closed, Call::Text, "ca.pem", "backend failure: downloading " + closed + ": "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = UpdateHttpClient::build(dir.path() / c.ca);
        ASSERT_TRUE(client) << error_text(client);
        const auto got = c.call == Call::Text ? download_release_asset(*client, c.url)
                                              : client->get(c.url, "reading release payload from");
        const std::string text = got ? *got : got.error().text();
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(text.starts_with(c.expected) && text.size() > c.expected.size()) << text;
        } else {
            EXPECT_EQ(text, c.expected);
        }
    }

    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    for (const auto& request : requests) {
        SCOPED_TRACE(request.target);
        EXPECT_EQ(request.accept, "application/vnd.github+json");
        EXPECT_EQ(request.user_agent, "lirvan-self-update/0.1.0");
    }
    // Asked for directly and through the redirect; a certificate refusal sends no request.
    const auto targets = server.targets();
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/ok"), 2);

    EXPECT_EQ(error_text(UpdateHttpClient::build(dir.path() / "absent.pem")),
              "backend failure: building self-update HTTP client: reading CA bundle " +
                  (dir.path() / "absent.pem").string() + ": No such file or directory (os error 2)");
}

// ----------------------------------------------------------------------------------------------
// The whole update.

const std::string kOldProgram = "#!/bin/sh\nexit 0\n# 1.1.0\n";
const std::string kNewProgram = "#!/bin/sh\n[ \"$1\" = --help ] || exit 3\nexit 0\n# 1.2.0\n";
const std::string kFailingProgram = "#!/bin/sh\nexit 1\n# 1.2.0\n";
// Leaves a mark beside itself when run: the digest check must come before any run.
const std::string kMarkingProgram = "#!/bin/sh\ntouch \"$(dirname \"$0\")/ran\"\nexit 0\n";

TEST_F(UpdateTest, UpdateExecutableScenarios) {
    struct Case {
        const char* name;
        mode_t executable_mode = 0755;
        std::string executable = kOldProgram;
        std::string release = "";  // empty: a release listing the asset and its digest
        std::string asset = kNewProgram;
        std::optional<std::string> digest_text = std::nullopt;  // default: a sha256sum line for the asset
        bool occupy_first_staging_name = false;
        std::string expected_error = "";  // empty: success
        UpdateOutcome::Kind expected_kind = UpdateOutcome::Kind::Updated;
        mode_t expected_mode = 0755;
        std::vector<std::string> expected_targets = {kReleaseTarget, kDigestTarget, kAssetTarget};
    };
    const std::string listed_asset_only = "asset-only";
    const std::string listed_digest_only = "digest-only";
    std::vector<Case> cases;
    cases.push_back({.name = "updated from 0644 gets 0755", .executable_mode = 0644});
    cases.push_back({.name = "updated keeps 0750", .executable_mode = 0750, .expected_mode = 0750});
    cases.push_back({.name = "already latest asks only for release and digest",
                     .executable = kNewProgram,
                     .expected_kind = UpdateOutcome::Kind::AlreadyLatest,
                     .expected_targets = {kReleaseTarget, kDigestTarget}});
    cases.push_back({.name = "occupied staging name is skipped", .occupy_first_staging_name = true});
    cases.push_back({.name = "upper-case digest with binary mark",
                     .digest_text = upper(hex(sha256_bytes(kNewProgram))) + "  *" + kAssetName + "\n"});
    cases.push_back({.name = "release without the platform asset",
                     .release = listed_digest_only,
                     .expected_error = "not found: latest release 1.2.0 does not include asset " + kAssetName,
                     .expected_targets = {kReleaseTarget}});
    cases.push_back(
        {.name = "release without the digest asset",
         .release = listed_asset_only,
         .expected_error = "not found: latest release 1.2.0 does not include asset " + kAssetName + ".sha256",
         .expected_targets = {kReleaseTarget}});
    cases.push_back({.name = "digest lists other files only",
                     .digest_text = hex(sha256_bytes(kNewProgram)) + "  tavrok-1.2.0-macos-aarch64\n",
                     .expected_error = "not found: missing checksum for " + kAssetName,
                     .expected_targets = {kReleaseTarget, kDigestTarget}});
    cases.push_back(
        {.name = "downloaded asset differs from its digest",
         .asset = kMarkingProgram,
         .digest_text = hex(sha256_bytes("something else")) + "  " + kAssetName + "\n",
         .expected_error = "backend failure: sha256 mismatch for downloaded release asset " + kAssetName});
    cases.push_back(
        {.name = "asset fails its check run",
         .asset = kFailingProgram,
         .expected_error = "backend failure: downloaded release failed smoke test with exit status 1"});
    cases.push_back({.name = "release description is not JSON",
                     .release = "not json",
                     .expected_error = "backend failure: parsing GitHub release metadata: ",
                     .expected_targets = {kReleaseTarget}});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path executable = dir.path() / "tavrok";
        write_file(executable, c.executable, c.executable_mode);
        const fs::path occupied = dir.path() / fmt::format(".tavrok.update-{}-0", ::getpid());
        if (c.occupy_first_staging_name) write_file(occupied, "someone else's", 0600);
        write_file(dir.path() / "ca.pem", certificates().ca_pem, 0644);

        ReleaseServer server(certificates());
        const AssetEntry asset{kAssetName, server.base() + kAssetTarget};
        const AssetEntry digest{kAssetName + ".sha256", server.base() + kDigestTarget};
        const AssetEntry other{"tavrok-1.2.0-macos-aarch64", server.base() + "/download/other"};
        std::string release;
        if (c.release.empty()) {
            release = release_json("1.2.0", {other, asset, digest});
        } else if (c.release == listed_asset_only) {
            release = release_json("1.2.0", {other, asset});
        } else if (c.release == listed_digest_only) {
            release = release_json("1.2.0", {other, digest});
        } else {
            release = c.release;
        }
        server.route(kReleaseTarget, {200, release, {}, false});
        server.route(
            kDigestTarget,
            {200, c.digest_text.value_or(hex(sha256_bytes(c.asset)) + "  " + kAssetName + "\n"), {}, false});
        server.route(kAssetTarget, {200, c.asset, {}, false});

        const UpdateSource source{server.base(), "owner/name", dir.path() / "ca.pem"};
        const auto outcome = update_executable(UpdateTarget{executable, "linux-x86_64"}, source);

        std::vector<std::string> expected_entries = {"ca.pem", "tavrok"};
        if (c.occupy_first_staging_name)
            expected_entries.insert(expected_entries.begin(), occupied.filename().string());
        if (c.expected_error.empty()) {
            ASSERT_TRUE(outcome) << error_text(outcome);
            EXPECT_EQ(outcome->kind, c.expected_kind);
            EXPECT_EQ(outcome->updated(), c.expected_kind == UpdateOutcome::Kind::Updated);
            EXPECT_EQ(outcome->release_tag, "1.2.0");
            EXPECT_EQ(outcome->platform, "linux-x86_64");
            EXPECT_EQ(outcome->executable_path, executable);
            EXPECT_EQ(read_file(executable), c.asset);
            EXPECT_EQ(mode_of(executable),
                      c.expected_kind == UpdateOutcome::Kind::Updated ? c.expected_mode : c.executable_mode);
        } else {
            const std::string text = error_text(outcome);
            if (c.expected_error.ends_with(": ")) {
                EXPECT_TRUE(text.starts_with(c.expected_error)) << text;
            } else {
                EXPECT_EQ(text, c.expected_error);
            }
            EXPECT_EQ(read_file(executable), c.executable) << "a failed update leaves the executable alone";
            EXPECT_EQ(mode_of(executable), c.executable_mode);
        }
        EXPECT_EQ(entries(dir.path()), expected_entries) << "no staged file may be left behind";
        if (c.occupy_first_staging_name) {
            EXPECT_EQ(read_file(occupied), "someone else's");
        }
        EXPECT_EQ(server.targets(), c.expected_targets);
    }
}

// The command's own entry: the running executable, the source from the environment. The test
// program itself is the executable, so the release publishes its digest and nothing is replaced.
TEST_F(UpdateTest, RunUpdateFindsTheRunningExecutableAlreadyLatest) {
    const auto platform = build_platform();
    if (!platform) GTEST_SKIP() << "no releases for this platform";
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const auto self_digest = sha256_file(self);
    ASSERT_TRUE(self_digest) << error_text(self_digest);

    TempDir dir;
    write_file(dir.path() / "ca.pem", certificates().ca_pem, 0644);
    ReleaseServer server(certificates());
    const std::string asset_name = fmt::format("tavrok-7.0.0-{}", *platform);
    server.route("/repos/someone/tavrok/releases/latest",
                 {200,
                  release_json("7.0.0", {{asset_name, server.base() + "/a"},
                                         {asset_name + ".sha256", server.base() + "/d"}}),
                  {},
                  false});
    server.route("/d", {200, hex(*self_digest) + " *" + asset_name + "\n", {}, false});

    const ScopedEnv base("TAVROK_UPDATE_API_BASE", server.base() + "/");
    const ScopedEnv ca("TAVROK_UPDATE_CA_FILE", (dir.path() / "ca.pem").string());
    const ScopedEnv update_repo("TAVROK_UPDATE_REPO", "  ");
    const ScopedEnv repo("TAVROK_REPO", "someone/tavrok");

    boost::asio::io_context io;
    std::optional<Result<UpdateOutcome>> got;
    auto body = [&]() -> Task<void> { got = co_await run_update(); };
    boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
    io.run();

    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(*got) << error_text(*got);
    EXPECT_EQ((*got)->kind, UpdateOutcome::Kind::AlreadyLatest);
    EXPECT_EQ((*got)->release_tag, "7.0.0");
    EXPECT_EQ((*got)->platform, *platform);
    EXPECT_EQ((*got)->executable_path, self);
    EXPECT_EQ(server.targets(), (std::vector<std::string>{"/repos/someone/tavrok/releases/latest", "/d"}));
}

}  // namespace
}  // namespace tavrok::cli

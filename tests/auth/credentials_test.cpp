/*
 * Drives the admin and BOX credential stores, the registry load and save functions and the user
 * config functions against real files in temporary directories. The store tests share a fixture
 * that runs a coroutine to its end on the test's event loop, with a thread pool handed to both
 * stores. They then load or read the JSON file directly and compare what reached the disk with
 * what the call answered. Many records are written around the store with tiny time stamps such as
 * 1 or 20, so a stamp above 1,600,000,000,000 shows that an operation moved it.
 */
#include "auth/credentials.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "host/schemas.hpp"
#include "support/killed_writer.hpp"
#include "support/run_task.hpp"
#include "support/temp_dir.hpp"

namespace tavrok::auth {
namespace {

namespace fs = std::filesystem;
using host::HostError;

// The load cases below spell this same UUID in capitals without hyphens and as a URN, so those
// texts have to change along with it.
const Uuid kAdminA = *Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
const Uuid kAdminB = *Uuid::parse("0f3c2a9e-4b8d-4c1f-a6e2-d9b7c5a13e08");
const Uuid kAdminC = *Uuid::parse("a1a2a3a4-b1b2-4c1c-8d1d-e1e2e3e4e5e6");
const Uuid kBox = *Uuid::parse("11111111-2222-4333-8444-555555555555");

using TempDir = tavrok::test_support::TempDir;

// Rewrites in place: an existing file keeps its inode and is cut to the new text. The temporary
// stream is closed at the end of its statement, so the data is written out before the chmod, which
// sets the mode whatever the umask or the file's earlier mode.
void write_file(const fs::path& path, std::string_view text, mode_t mode = 0600) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as an empty string, so a test that expects an empty text
// cannot tell the two apart by this alone.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A load's outcome without its value.
template <typename T>
Result<void> outcome(Result<T> result) {
    // Dropping the value gives loads of different registry types one common type, so they can
    // share a table of cases with the saves.
    if (!result) return std::unexpected(result.error());
    return {};
}

mode_t file_mode(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the file type and keeps the permission, set-id and sticky bits: a regular
    // file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
}

// Every entry of the directory; a failed save must leave no temporary behind.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before tests compare them
    // with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

// Googletest builds a new fixture object for every test, so each one starts with its own directory
// and with stores that have read nothing yet.
class StoreTest : public ::testing::Test {
protected:
    // Runs one store operation to its end on the test's event loop.
    template <typename T>
    T run(host::Task<T> task) {
        return tavrok::test_support::run_task(io, std::move(task));
    }

    bool admin_logs_in(const Uuid& id, const std::string& token) {
        // False means a refused login. An operation that fails also returns false but marks the
        // test as failed, so an expected refusal cannot hide a store error.
        auto result = run(admins.verify_admin_token(id, token));
        EXPECT_TRUE(result) << result.error().text();
        return result && *result;
    }
    bool box_logs_in(const Uuid& id, const std::string& token) {
        auto result = run(boxes.verify_box_token(id, token));
        EXPECT_TRUE(result) << result.error().text();
        return result && *result;
    }

    AdminRegistry admin_file() {
        // Decodes the file itself and does not ask the store, so a change that the store held only
        // in memory would show up as missing.
        auto registry = load_admin_registry(admins.path());
        EXPECT_TRUE(registry) << registry.error().text();
        return registry ? *registry : AdminRegistry{};
    }
    void write_admins(const AdminRegistry& registry) {
        // Goes around the store, which has to notice the new file on its next operation.
        write_file(admins.path(), *host::json::encode_pretty(registry));
    }

    // The order of these members matters: both stores are built from the directory, the event loop
    // and the pool, and members are destroyed in reverse, so the stores go first.
    TempDir dir;
    asio::io_context io;
    asio::thread_pool pool{2};
    AdminRegistryStore admins{dir.path(), io.get_executor(), pool};
    BoxCredentialStore boxes{dir.path(), io.get_executor(), pool};
};

TEST_F(StoreTest, StoresLiveAtFixedPathsAndTouchNothingWhenMade) {
    EXPECT_EQ(admins.path(), dir.path() / "admins" / "registry.json");
    EXPECT_EQ(boxes.path(), dir.path() / "boxes" / "credentials.json");
    // Building the stores made neither the "admins" nor the "boxes" directory.
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST_F(StoreTest, FirstAdminAddCreatesTheRegistry) {
    // Without a registry nobody logs in, and nothing is created.
    EXPECT_FALSE(admin_logs_in(kAdminA, host::new_token()));
    EXPECT_FALSE(box_logs_in(kBox, host::new_token()));
    EXPECT_TRUE(entries(dir.path()).empty());

    const mode_t old_umask = ::umask(0);  // the mode must not depend on the umask
    // The umask belongs to the whole process, so it also holds on the pool's threads. It is put
    // back right after the call to keep it from reaching other tests.
    auto bundle = run(admins.admin_add("ws://127.0.0.1:7000"));
    ::umask(old_umask);
    ASSERT_TRUE(bundle) << bundle.error().text();
    EXPECT_EQ(bundle->endpoint, "ws://127.0.0.1:7000");
    EXPECT_EQ(bundle->admin_token.size(), 64u);
    // An exact listing, so a temporary file left beside the registry would fail here.
    EXPECT_EQ(entries(dir.path() / "admins"), std::vector<std::string>{"registry.json"});
    EXPECT_EQ(file_mode(admins.path()), 0600u);

    const auto registry = admin_file();
    EXPECT_EQ(registry.version, 1u);
    ASSERT_EQ(registry.admins.size(), 1u);
    const auto& record = registry.admins[0];
    EXPECT_EQ(record.admin_uuid, bundle->admin_uuid);
    EXPECT_EQ(record.token_hash, host::hash_token(bundle->admin_token));
    EXPECT_TRUE(record.active);
    EXPECT_EQ(record.created_at_ms, record.updated_at_ms);
    // The bound also checks the unit: a clock read in seconds would be about a thousand times
    // smaller and fall below it.
    EXPECT_GT(record.created_at_ms, 1'600'000'000'000u);
    // Pretty, without a final newline, and without the clear token.
    const auto text = read_file(admins.path());
    EXPECT_EQ(text, *host::json::encode_pretty(registry));
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find(bundle->admin_token), std::string::npos);

    EXPECT_TRUE(admin_logs_in(bundle->admin_uuid, bundle->admin_token));
    // The right token under another UUID is refused, so a login needs both to match one record.
    EXPECT_FALSE(admin_logs_in(kAdminA, bundle->admin_token));
}

TEST_F(StoreTest, UndecodableRegistryFailsEveryOperation) {
    // An empty file is not treated like a missing one. Without a file a login is simply refused,
    // as the previous test shows; with an empty one each operation returns the decoding error.
    write_file(admins.path(), "");
    write_file(boxes.path(), "");
    const std::string admin_error = "decoding admin registry: EOF while parsing a value at line 1 column 0";
    const std::string box_error =
        "decoding box credential registry: EOF while parsing a value at line 1 column 0";
    auto expect_json = [](const HostError& error, const std::string& text) {
        EXPECT_EQ(error.kind(), HostError::Kind::Json);
        EXPECT_EQ(error.text(), text);
    };
    // Logins, additions and removals give the same text, since each has to decode the registry
    // before it can do its own work.
    expect_json(run(admins.verify_admin_token(kAdminA, "t")).error(), admin_error);
    expect_json(run(admins.admin_add("e")).error(), admin_error);
    expect_json(run(admins.admin_remove_me(kAdminA)).error(), admin_error);
    expect_json(run(admins.add_bootstrap_admin(kAdminA, "t")).error(), admin_error);
    expect_json(run(boxes.verify_box_token(kBox, "t")).error(), box_error);
    expect_json(run(boxes.box_issue_credentials(kBox, "e")).error(), box_error);
    // Nothing repairs or replaces such a file.
    EXPECT_EQ(read_file(admins.path()), "");
    EXPECT_EQ(read_file(boxes.path()), "");
}

TEST_F(StoreTest, LoadingAndSavingKeepsWhatTheRecordHolds) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<AdminRegistry> loaded;  // none: refused with `error`
        std::string error;
    };
    const std::string hash = host::hash_token("t");
    // A missing field is noticed only when its object closes, which fixes the columns:
    // `{"version":1}` has 13 characters, so the error points at 13, and the closing brace of the
    // record in the first case is character 129.
    const Case cases[] = {
        {"record without active",
         R"({"version":1,"admins":[{"admin_uuid":"67e55044-10b1-426f-9247-bb680e5fe0c8","token_hash":"h",)"
         R"("created_at_ms":1,"updated_at_ms":1}]})",
         std::nullopt, "decoding admin registry: missing field `active` at line 1 column 129"},
        {"registry without admins", R"({"version":1})", std::nullopt,
         "decoding admin registry: missing field `admins` at line 1 column 13"},
        {"unknown keys and another version",
         R"({"version":7,"comment":"x","admins":[{"admin_uuid":"67E5504410B1426F9247BB680E5FE0C8","extra":[1],)"
         R"("token_hash":")" +
             hash + R"(","active":true,"created_at_ms":1,"updated_at_ms":2}]})",
         AdminRegistry{7, {{kAdminA, hash, true, 1, 2}}}, ""},
        {"braces and URN forms",
         R"({"version":1,"admins":[{"admin_uuid":"{0F3C2A9E-4B8D-4C1F-A6E2-D9B7C5A13E08}","token_hash":"h",)"
         R"("active":false,"created_at_ms":1,"updated_at_ms":2},{"admin_uuid":)"
         R"("urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8","token_hash":")" +
             hash + R"(","active":true,"created_at_ms":3,"updated_at_ms":4}]})",
         AdminRegistry{1, {{kAdminB, "h", false, 1, 2}, {kAdminA, hash, true, 3, 4}}}, ""},
    };
    // All cases use one path and one store, so the login in the last case also needs the store to
    // drop the copy it took from the case before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(admins.path(), c.file);
        auto loaded = load_admin_registry(admins.path());
        if (!c.loaded) {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().text(), c.error);
            continue;
        }
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_EQ(*loaded, *c.loaded);
        // The next save (a login here) writes the known keys only, UUIDs hyphenated in lower case,
        // and the version as read.
        ASSERT_TRUE(admin_logs_in(kAdminA, "t"));
        const auto text = read_file(admins.path());
        EXPECT_EQ(text.find("extra"), std::string::npos);
        EXPECT_EQ(text.find("comment"), std::string::npos);
        // The pretty form puts a space after the colon, so version 7 has to appear as `"version":
        // 7`; a save that wrote its own version number would fail here.
        EXPECT_NE(text.find("\"version\": " + std::to_string(c.loaded->version)), std::string::npos);
        EXPECT_NE(text.find("\"admin_uuid\": \"67e55044-10b1-426f-9247-bb680e5fe0c8\""), std::string::npos);
        // Capital letters cannot come from the stored digest, which is in lower case, so a match
        // would mean that the UUID kept its old spelling.
        EXPECT_EQ(text.find("67E5"), std::string::npos);
        EXPECT_EQ(text.find("urn:"), std::string::npos);
    }
}

TEST_F(StoreTest, TokensCompareExactly) {
    const std::string token = host::new_token();
    std::string upper_token = token;
    // The cast to unsigned char is required: toupper is undefined for negative values, and a plain
    // char may be signed.
    for (char& c : upper_token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string upper_hash = host::hash_token(token);
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Both records stand for the same token. Only the letter case of the stored digest differs, so
    // the refusals for B come from the comparison of digests and not from the token.
    write_admins({1, {{kAdminA, host::hash_token(token), true, 1, 1}, {kAdminB, upper_hash, true, 1, 1}}});

    EXPECT_FALSE(admin_logs_in(kAdminA, upper_token));
    EXPECT_FALSE(admin_logs_in(kAdminB, token));  // a digest in upper case never matches
    EXPECT_FALSE(admin_logs_in(kAdminB, upper_token));
    EXPECT_FALSE(admin_logs_in(kAdminA, token + " "));
    EXPECT_FALSE(admin_logs_in(kAdminA, ""));
    // A refused login writes nothing.
    EXPECT_EQ(admin_file().admins[0].updated_at_ms, 1u);
    // The closing success shows that the refusals above were due to the tokens given and not to a
    // registry that lets nobody in.
    EXPECT_TRUE(admin_logs_in(kAdminA, token));
}

TEST_F(StoreTest, DigestLoginsMatchWhatTheTokenLoginsMatch) {
    const std::string token = host::new_token();
    write_admins({1, {{kAdminA, host::hash_token(token), true, 1, 1}}});
    const auto box = *run(boxes.box_issue_credentials(kBox, "e"));
    struct Case {
        std::string given;  // what the digest form is handed
        bool admin;         // whether admin A logs in with it
        bool box;           // whether the BOX logs in with it
    };
    // Each value is tried against both stores, so a row has at most one true: the digest of the
    // admin's token must not open the BOX record, nor the other way round.
    const std::vector<Case> cases{
        {host::hash_token(token), true, false},
        {host::hash_token(box.box_token), false, true},
        {token, false, false},  // the clear token is not its digest
        {box.box_token, false, false},
        {host::hash_token(token + " "), false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // This form takes the digest as it is. Hashing it once more would make the first two rows
        // fail.
        auto admin = run(admins.verify_admin_token_hash(kAdminA, c.given));
        ASSERT_TRUE(admin) << admin.error().text();
        EXPECT_EQ(*admin, c.admin) << c.given;
        auto logged = run(boxes.verify_box_token_hash(kBox, c.given));
        ASSERT_TRUE(logged) << logged.error().text();
        EXPECT_EQ(*logged, c.box) << c.given;
    }
    // A digest login stamps its record as a token login does.
    EXPECT_GT(admin_file().admins[0].updated_at_ms, 1'600'000'000'000u);
}

// Two active records share admin A's UUID and differ in their tokens, so the store cannot stop at
// the first record with a matching UUID. Logging in with "second" passes over index 0 and moves
// only index 1, from 20 to the current time.
TEST_F(StoreTest, LoginMovesOnlyTheMatchingRecord) {
    write_admins({1,
                  {{kAdminA, host::hash_token("first"), true, 1, 10},
                   {kAdminA, host::hash_token("second"), true, 2, 20},
                   {kAdminB, host::hash_token("inactive"), false, 3, 30}}});
    // The token is right, but the record is inactive, which is enough to refuse the login.
    EXPECT_FALSE(admin_logs_in(kAdminB, "inactive"));

    ASSERT_TRUE(admin_logs_in(kAdminA, "second"));
    auto registry = admin_file();
    EXPECT_EQ(registry.admins[0].updated_at_ms, 10u);
    EXPECT_GT(registry.admins[1].updated_at_ms, 1'600'000'000'000u);
    // A login moves updated_at_ms alone; the creation time stays as written.
    EXPECT_EQ(registry.admins[1].created_at_ms, 2u);
    EXPECT_EQ(registry.admins[2].updated_at_ms, 30u);

    ASSERT_TRUE(admin_logs_in(kAdminA, "first"));
    registry = admin_file();
    EXPECT_GT(registry.admins[0].updated_at_ms, 1'600'000'000'000u);
    // Compares the whole record, so two saves caused by other records have changed no field of
    // this one.
    EXPECT_EQ(registry.admins[2], (AdminRecord{kAdminB, host::hash_token("inactive"), false, 3, 30}));
}

TEST_F(StoreTest, RemovingAdmins) {
    write_admins(
        {1, {{kAdminA, host::hash_token("a"), true, 1, 1}, {kAdminB, host::hash_token("b"), true, 1, 1}}});
    // Allowed because B is still active at this point; the same call is refused once only one
    // active admin is left.
    ASSERT_TRUE(run(admins.admin_remove_me(kAdminA)));
    EXPECT_FALSE(admin_logs_in(kAdminA, "a"));
    const auto after = admin_file();
    // Removal keeps the record and clears its active flag, so the entry stays at index 0 and the
    // later login fails on the flag.
    EXPECT_FALSE(after.admins[0].active);
    EXPECT_GT(after.admins[0].updated_at_ms, 1u);

    // B is now the last active admin: nobody may leave, not even a stranger.
    for (const auto& caller : {kAdminB, kAdminA, kAdminC}) {
        // The check for the last active admin comes before the search for the caller: C has no
        // record at all and still gets Conflict, not NotFound.
        auto refused = run(admins.admin_remove_me(caller));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), HostError::Kind::Conflict);
        EXPECT_EQ(refused.error().text(), "conflict: refusing to remove the last active admin");
    }
    EXPECT_TRUE(admin_logs_in(kAdminB, "b"));
}

TEST_F(StoreTest, RemovingAnAdminWithoutActiveRecord) {
    // Three records are active, so the check for the last active admin passes and the search for
    // the caller is reached. C's only record is inactive, which counts as not found.
    write_admins({1,
                  {{kAdminA, host::hash_token("a"), true, 1, 1},
                   {kAdminB, host::hash_token("b"), true, 1, 1},
                   {kAdminC, host::hash_token("c"), false, 1, 1},
                   {kBox, host::hash_token("d"), true, 1, 1}}});
    const auto before = read_file(admins.path());
    auto refused = run(admins.admin_remove_me(kAdminC));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), HostError::Kind::NotFound);
    EXPECT_EQ(refused.error().text(), "not found: unknown active admin a1a2a3a4-b1b2-4c1c-8d1d-e1e2e3e4e5e6");
    // A comparison of bytes, so even a save that only rewrote the same records with a new stamp
    // would be noticed.
    EXPECT_EQ(read_file(admins.path()), before);
}

// All twelve additions are started before the loop runs, so they overlap. Each one reads the
// registry, appends a record and saves; if two worked from the same reading, the later save would
// drop the other's record and the file would hold fewer than twelve.
TEST_F(StoreTest, ConcurrentOperationsOnOneStoreNeverLoseAChange) {
    constexpr int kAdds = 12;
    // Counted apart from the bundles, so an addition that never completes can be told from one
    // that completes with an error. Only this thread runs the loop, so a plain int will do.
    int finished = 0;
    std::vector<AdminCredentialBundle> bundles;
    for (int i = 0; i < kAdds; ++i) {
        asio::co_spawn(io, admins.admin_add("e"),
                       [&](std::exception_ptr, Result<AdminCredentialBundle> bundle) {
                           ++finished;
                           if (bundle) bundles.push_back(*bundle);
                       });
    }
    io.run();
    EXPECT_EQ(finished, kAdds);
    ASSERT_EQ(bundles.size(), static_cast<std::size_t>(kAdds));
    EXPECT_EQ(admin_file().admins.size(), static_cast<std::size_t>(kAdds));
    for (const auto& bundle : bundles) EXPECT_TRUE(admin_logs_in(bundle.admin_uuid, bundle.admin_token));
}

TEST_F(StoreTest, ABurstOfLoginsIsAnsweredAfterTheSavesThatCarryTheirStamps) {
    write_admins(
        {1, {{kAdminA, host::hash_token("a"), true, 1, 1}, {kAdminB, host::hash_token("b"), true, 2, 2}}});
    const auto box_token = *run(boxes.box_issue_credentials(kBox, "e"));
    auto box_registry = *load_box_credentials(boxes.path());
    // Issuing has just stamped the record with the current time. Setting both stamps back to 1
    // lets the last check of this test see that a login moved it.
    box_registry.boxes[0].created_at_ms = box_registry.boxes[0].updated_at_ms = 1;
    ASSERT_TRUE(save_box_credentials(boxes.path(), box_registry));
    // Completions arrive on any of the four threads that run the context.
    struct Outcome {
        std::atomic<int> right = 0, wrong = 0, errors = 0;
    } admins_seen, boxes_seen;
    auto count = [](Outcome& outcome, bool expected) {
        return [&outcome, expected](std::exception_ptr, Result<bool> result) {
            if (!result)
                ++outcome.errors;
            else if (*result == expected)
                ++outcome.right;
            else
                ++outcome.wrong;
        };
    };
    std::vector<AdminCredentialBundle> added;
    // Thirty rounds with two admin logins and one BOX login give 60 and 30 answers. Rounds 0, 10
    // and 20 also add an admin, so the registry ends with 2 + 3 = 5 records.
    for (int i = 0; i < 30; ++i) {
        asio::co_spawn(io, admins.verify_admin_token(kAdminA, "a"), count(admins_seen, true));
        asio::co_spawn(io, admins.verify_admin_token(kAdminB, "not b"), count(admins_seen, false));
        asio::co_spawn(io, boxes.verify_box_token(kBox, box_token.box_token), count(boxes_seen, true));
        if (i % 10 == 0) {
            asio::co_spawn(io, admins.admin_add("e"),
                           [&](std::exception_ptr, Result<AdminCredentialBundle> bundle) {
                               if (bundle) added.push_back(*bundle);
                           });
        }
    }
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // starting the new coroutines.
    io.restart();
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    io.run();
    // The counters are read only after the joins, since a handler may still be running on another
    // thread when run() returns on this one.
    for (auto& thread : threads) thread.join();

    EXPECT_EQ(admins_seen.right, 60);
    EXPECT_EQ(admins_seen.wrong + admins_seen.errors, 0);
    EXPECT_EQ(boxes_seen.right, 30);
    EXPECT_EQ(boxes_seen.wrong + boxes_seen.errors, 0);
    // Every change reached the file: the stamps of the logins and the admins added between them.
    const auto registry = admin_file();
    ASSERT_EQ(registry.admins.size(), 5u);
    EXPECT_GT(registry.admins[0].updated_at_ms, 1'600'000'000'000u);
    // B's logins all failed, so its stamp stays at 2 although the file around it was saved again
    // and again.
    EXPECT_EQ(registry.admins[1].updated_at_ms, 2u);
    ASSERT_EQ(added.size(), 3u);
    for (const auto& bundle : added) EXPECT_TRUE(admin_logs_in(bundle.admin_uuid, bundle.admin_token));
    EXPECT_GT(load_box_credentials(boxes.path())->boxes[0].updated_at_ms, 1'600'000'000'000u);
}

TEST_F(StoreTest, ARegistryChangedBehindTheStoreIsReadAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const std::string&)> change;
    };
    const Case cases[] = {
        {"replaced by a rename",
         [](const fs::path& path, const std::string& text) {
             // The rename puts a different file, with its own inode, at the registry's path.
             write_file(path.string() + ".new", text);
             fs::rename(path.string() + ".new", path);
         }},
        {"rewritten in place with the same size and times",
         [](const fs::path& path, const std::string& text) {
             // Keeps the inode and the length and puts the access and modification times back.
             // What can still differ is the contents and the inode's change time, which utimensat
             // cannot set.
             struct stat before {};
             ::stat(path.c_str(), &before);
             write_file(path, text);
             const timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, path.c_str(), times, 0);
         }},
        {"removed", [](const fs::path& path, const std::string&) { fs::remove(path); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_admins({1, {{kAdminA, host::hash_token("a"), true, 1, 1}}});
        ASSERT_TRUE(admin_logs_in(kAdminA, "a"));  // the store now holds a copy
        // The same length: A's record gives way to C's with the same token and times.
        auto registry = admin_file();
        // Both UUIDs are written with 36 characters, so replacing one with the other keeps the
        // file's length; the assertion below makes sure of it.
        registry.admins[0].admin_uuid = kAdminC;
        const auto text = *host::json::encode_pretty(registry);
        ASSERT_EQ(text.size(), read_file(admins.path()).size());
        c.change(admins.path(), text);
        // A store that answered from its old copy would still let A in. After the removal there is
        // no registry, and again nobody logs in.
        EXPECT_FALSE(admin_logs_in(kAdminA, "a"));
        // True for the two rewritten files, where C now owns the token, and false once the file is
        // gone.
        EXPECT_EQ(admin_logs_in(kAdminC, "a"), fs::exists(admins.path()));
    }
}

TEST_F(StoreTest, BootstrapAdmin) {
    const std::string token = host::new_token();
    // An inactive record of the same UUID stays; the new one follows it.
    write_admins({1, {{kAdminA, host::hash_token("old"), false, 1, 1}}});
    // An inactive record does not count as an active admin, so the new one is added even though
    // its UUID is already in the registry.
    ASSERT_TRUE(run(admins.add_bootstrap_admin(kAdminA, token)));
    auto registry = admin_file();
    ASSERT_EQ(registry.admins.size(), 2u);
    EXPECT_EQ(registry.admins[0], (AdminRecord{kAdminA, host::hash_token("old"), false, 1, 1}));
    EXPECT_EQ(registry.admins[1].token_hash, host::hash_token(token));
    EXPECT_TRUE(registry.admins[1].active);
    EXPECT_EQ(file_mode(admins.path()), 0600u);
    EXPECT_TRUE(admin_logs_in(kAdminA, token));

    // With an active admin present nothing is written, not even for a new UUID.
    const auto before = read_file(admins.path());
    // Success means that an active admin exists, not that the given UUID and token can log in: B's
    // token is dropped without an error.
    ASSERT_TRUE(run(admins.add_bootstrap_admin(kAdminB, host::new_token())));
    EXPECT_EQ(read_file(admins.path()), before);
    EXPECT_EQ(entries(dir.path() / "admins"), std::vector<std::string>{"registry.json"});

    // Into an empty state directory it creates the file.
    TempDir other;
    // A second store on its own directory, sharing only the event loop and the pool with the
    // fixture's stores.
    AdminRegistryStore fresh(other.path(), io.get_executor(), pool);
    ASSERT_TRUE(run(fresh.add_bootstrap_admin(kAdminC, token)));
    auto created = load_admin_registry(fresh.path());
    ASSERT_TRUE(created);
    EXPECT_EQ(created->version, 1u);
    ASSERT_EQ(created->admins.size(), 1u);
    EXPECT_EQ(created->admins[0].admin_uuid, kAdminC);
}

TEST_F(StoreTest, IssuingBoxCredentialsReplacesTheToken) {
    auto first = run(boxes.box_issue_credentials(kBox, "ws://127.0.0.1:7000"));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->box_id, kBox);
    EXPECT_EQ(first->endpoint, "ws://127.0.0.1:7000");
    EXPECT_EQ(file_mode(boxes.path()), 0600u);
    auto created = load_box_credentials(boxes.path());
    ASSERT_TRUE(created);
    ASSERT_EQ(created->boxes.size(), 1u);
    // A copy of the record, since `created` holds the registry as it was after the first issue.
    const auto first_record = created->boxes[0];
    EXPECT_EQ(first_record.created_at_ms, first_record.updated_at_ms);
    EXPECT_TRUE(box_logs_in(kBox, first->box_token));

    // An inactive record is made active again by a new issue.
    auto registry = *load_box_credentials(boxes.path());
    registry.boxes[0].active = false;
    // A value no clock would give now, so the check further down can tell a kept creation time
    // from a new one.
    registry.boxes[0].created_at_ms = 5;
    ASSERT_TRUE(save_box_credentials(boxes.path(), registry));
    // Works on the existing record: the registry still holds one entry afterwards, active again,
    // with a new digest and the old creation time of 5. The first token stops working at the same
    // moment.
    auto second = run(boxes.box_issue_credentials(kBox, "e2"));
    ASSERT_TRUE(second);
    EXPECT_NE(second->box_token, first->box_token);
    EXPECT_FALSE(box_logs_in(kBox, first->box_token));
    EXPECT_TRUE(box_logs_in(kBox, second->box_token));
    // Here the admin's UUID serves as a BOX id without a record, so even a valid token is refused.
    EXPECT_FALSE(box_logs_in(kAdminA, second->box_token));

    auto after = load_box_credentials(boxes.path());
    ASSERT_TRUE(after);
    ASSERT_EQ(after->boxes.size(), 1u);
    EXPECT_EQ(after->boxes[0].created_at_ms, 5u);
    EXPECT_TRUE(after->boxes[0].active);
    EXPECT_EQ(after->boxes[0].token_hash, host::hash_token(second->box_token));
    // Only the digest is stored; the clear token exists nowhere but in the returned bundle.
    EXPECT_EQ(read_file(boxes.path()).find(second->box_token), std::string::npos);

    // Another BOX is appended after the first.
    ASSERT_TRUE(run(boxes.box_issue_credentials(kAdminA, "e")));
    after = load_box_credentials(boxes.path());
    ASSERT_EQ(after->boxes.size(), 2u);
    EXPECT_EQ(after->boxes[1].box_id, kAdminA);
}

TEST(RegistryFileTest, FileSystemFailuresCarryTheirPhrases) {
    TempDir dir;
    // A regular file standing where a directory is needed makes path lookups fail with ENOTDIR.
    // Unlike a failure made with permissions, this also happens when the tests run as root.
    const auto blocker = dir.path() / "file";
    write_file(blocker, "x");
    const auto as_directory = dir.path() / "dir.json";
    // A directory at the target path makes both reading it and renaming a file over it fail. The
    // entry inside is checked at the end to show that the failed saves left it alone.
    fs::create_directories(as_directory / "inside");
    struct Case {
        const char* name;
        std::function<Result<void>()> operation;
        // Only the beginning is compared, because the system's own description of the error
        // follows it.
        std::string prefix;
    };
    const Case cases[] = {
        {"checking through a file", [&] { return outcome(load_admin_registry(blocker / "registry.json")); },
         "checking admin registry: "},
        {"checking BOX registry through a file",
         [&] { return outcome(load_box_credentials(blocker / "credentials.json")); },
         "checking box credential registry: "},
        {"reading a directory", [&] { return outcome(load_admin_registry(as_directory)); },
         "reading admin registry: "},
        {"reading a BOX registry directory", [&] { return outcome(load_box_credentials(as_directory)); },
         "reading box credential registry: "},
        {"parent is a file", [&] { return save_admin_registry(blocker / "admins" / "registry.json", {}); },
         "creating admin registry directory: "},
        {"BOX parent is a file",
         [&] { return save_box_credentials(blocker / "boxes" / "credentials.json", {}); },
         "creating box credential registry directory: "},
        {"config parent is a file", [&] { return save_user_config(blocker / "tavrok" / "config.json", {}); },
         "creating tavrok config directory: "},
        {"replacing a directory", [&] { return save_admin_registry(as_directory, {}); },
         "writing admin registry: "},
        {"replacing a BOX directory", [&] { return save_box_credentials(as_directory, {}); },
         "writing box credential registry: "},
        {"replacing a config directory", [&] { return save_user_config(as_directory, {}); },
         "writing tavrok user config: "},
        {"permissions of a missing file", [&] { return set_owner_only_permissions(dir.path() / "missing"); },
         "setting tavrok user config permissions: "},
        {"config path not UTF-8",
         [&] {
             UserConfig config;
             // The byte 0xFF occurs nowhere in valid UTF-8, so the endpoint cannot be encoded. The
             // final listing has no c.json, so the save stops before it creates the file.
             config.endpoint = "\xff";
             return save_user_config(dir.path() / "c.json", config);
         },
         "encoding tavrok user config: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = c.operation();
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().text().starts_with(c.prefix)) << result.error().text();
    }
    // No failed save left a temporary behind.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"dir.json", "file"}));
    EXPECT_EQ(entries(as_directory), std::vector<std::string>{"inside"});
}

TEST(RegistryFileTest, SaveNarrowsAWiderFileAndKeepsNoTemporary) {
    TempDir dir;
    const auto path = dir.path() / "admins" / "registry.json";
    // Starts from a file that others can read, since a save that kept the mode of the old file
    // would pass with 0600 but not with 0644.
    write_file(path, "old", 0644);
    const AdminRegistry registry{1, {{kAdminA, host::hash_token("t"), true, 1, 2}}};
    ASSERT_TRUE(save_admin_registry(path, registry));
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(read_file(path), *host::json::encode_pretty(registry));
    EXPECT_EQ(entries(path.parent_path()), std::vector<std::string>{"registry.json"});
}

TEST(RegistryFileTest, AWriterKilledMidSaveLeavesTheOldRegistryOrTheNewOne) {
    TempDir dir;
    const auto path = dir.path() / "boxes" / "credentials.json";
    // A registry of many records and one of a single record: a torn file decodes as neither.
    BoxCredentialRegistry many;
    // The large registry takes longer to write, which gives the kill more room to land inside a
    // save.
    for (std::uint64_t i = 0; i < 2000; ++i)
        many.boxes.push_back({Uuid::new_v4(), host::hash_token(std::to_string(i)), true, i, i});
    BoxCredentialRegistry one;
    one.boxes.push_back(many.boxes.front());
    // Even rounds write the large registry and odd ones the small one, so successive saves differ
    // in both length and contents.
    auto save = [&](unsigned i) { return save_box_credentials(path, i % 2 == 0 ? many : one).has_value(); };
    // ASSERT needs a function that returns nothing, and it leaves only this lambda when it fails.
    auto check = [&] {
        auto loaded = load_box_credentials(path);
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_TRUE(*loaded == many || *loaded == one);
    };
    tavrok::test_support::kill_writer_at_random_points(save, check);
}

TEST(UserConfigTest, NewConfigHoldsAFreshIdentity) {
    const auto a = new_user_config("ws://127.0.0.1:7001");
    const auto b = new_user_config("ws://127.0.0.1:7001");
    EXPECT_EQ(a.version, 1u);
    EXPECT_EQ(a.endpoint, "ws://127.0.0.1:7001");
    // In the hyphenated form, eight digits, a hyphen, four digits and a hyphen come first, so
    // index 14 is the version digit of a random UUID.
    EXPECT_EQ(a.admin_uuid.hyphenated()[14], '4');
    EXPECT_NE(a.admin_uuid, b.admin_uuid);
    EXPECT_NE(a.admin_token, b.admin_token);
    ASSERT_EQ(a.admin_token.size(), 64u);
    EXPECT_EQ(a.admin_token.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The token has the shape of two random UUIDs written without hyphens, 32 digits each. The
    // version digit is at 12 in the first and at 32 + 12 = 44 in the second.
    EXPECT_EQ(a.admin_token[12], '4');
    EXPECT_EQ(a.admin_token[44], '4');
}

TEST(UserConfigTest, SaveAndLoadWithTheFileMode) {
    TempDir dir;
    const auto path = dir.path() / "xdg" / "tavrok" / "config.json";
    const auto config = new_user_config("ws://127.0.0.1:7000");
    const mode_t old_umask = ::umask(0);
    ASSERT_TRUE(save_user_config(path, config));
    ::umask(old_umask);
    EXPECT_EQ(file_mode(path), 0600u);
    EXPECT_EQ(read_file(path), *host::json::encode_pretty(config));
    // Unlike the registries, the user config keeps the token in the clear, because the client has
    // to present it. That is why loading insists on a file that only its owner can use.
    EXPECT_NE(read_file(path).find(config.admin_token), std::string::npos);

    struct Case {
        mode_t mode;
        bool loads;
    };
    // A file loads when its group and other bits are all clear, that is when mode & 077 is 0. So
    // 0700 passes, while 0601 leaves 1 and 0610 leaves 010, and both are refused. The message
    // speaks of 0600 although 0400 and 0700 load too.
    const Case cases[] = {{0600, true},  {0400, true},  {0700, true}, {0640, false},
                          {0604, false}, {0601, false}, {0610, false}};
    for (const auto& c : cases) {
        // The trace prints the mode in decimal: a failure for 0640 shows up as 416.
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        auto loaded = load_user_config(path);
        if (c.loads) {
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(*loaded, config);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error().kind(), HostError::Kind::InvalidConfiguration);
            EXPECT_EQ(loaded.error().text(), "invalid configuration: tavrok user config " + path.string() +
                                                 " must have 0600 permissions");
        }
    }

    // A save over a wider file leaves it owner-only.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The file is still at 0644, a mode that loading would refuse, so saving does not depend on
    // being able to load the old file.
    ASSERT_TRUE(save_user_config(path, config));
    EXPECT_EQ(file_mode(path), 0600u);
}

TEST(UserConfigTest, LoadFailures) {
    TempDir dir;
    struct Case {
        const char* name;
        // Each case builds its own file just before it is loaded and returns the path, so the
        // cases do not disturb one another.
        std::function<fs::path()> prepare;
        HostError::Kind kind;
        std::string prefix;
    };
    const Case cases[] = {
        {"missing", [&] { return dir.path() / "missing.json"; }, HostError::Kind::Io,
         "reading tavrok user config metadata: No such file or directory"},
        {"through a symbolic link to a missing file",
         [&] {
             // The metadata is read through the link, so the missing target is reported at that
             // step. Reading the link itself would have succeeded and moved the failure further
             // on.
             fs::create_symlink(dir.path() / "nowhere", dir.path() / "link.json");
             return dir.path() / "link.json";
         },
         HostError::Kind::Io, "reading tavrok user config metadata: "},
        {"a directory",
         [&] {
             // The mode is narrowed to 0700 because a directory made under a common umask has
             // group and other bits, and the permission check would refuse it before the read that
             // this case is after.
             fs::create_directory(dir.path() / "d.json");
             ::chmod((dir.path() / "d.json").c_str(), 0700);
             return dir.path() / "d.json";
         },
         HostError::Kind::Io, "reading tavrok user config: "},
        {"empty",
         [&] {
             // The default mode of write_file, 0600, passes the permission check, so the load gets
             // as far as decoding.
             write_file(dir.path() / "empty.json", "");
             return dir.path() / "empty.json";
         },
         HostError::Kind::Json, "decoding tavrok user config: EOF while parsing a value at line 1 column 0"},
        {"missing key",
         [&] {
             // With several fields absent, the error names admin_uuid. The prefix stops before the
             // position in the text.
             write_file(dir.path() / "partial.json", R"({"version":1})");
             return dir.path() / "partial.json";
         },
         HostError::Kind::Json, "decoding tavrok user config: missing field `admin_uuid`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = load_user_config(c.prepare());
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind(), c.kind);
        EXPECT_TRUE(loaded.error().text().starts_with(c.prefix)) << loaded.error().text();
    }
}

TEST(CredentialRecordTest, NewRecordsAreActiveWithOneClockReading) {
    // The template argument decides which id field receives the UUID: admin_uuid here and box_id
    // for the BOX record below. The token is stored only as its digest in both.
    const auto admin = new_credential_record<AdminRecord>(kAdminA, "tok");
    EXPECT_EQ(admin.admin_uuid, kAdminA);
    EXPECT_EQ(admin.token_hash, host::hash_token("tok"));
    EXPECT_TRUE(admin.active);
    EXPECT_EQ(admin.created_at_ms, admin.updated_at_ms);
    const auto box = new_credential_record<BoxCredentialRecord>(kBox, "tok");
    EXPECT_EQ(box.box_id, kBox);
    EXPECT_EQ(box.token_hash, host::hash_token("tok"));
    EXPECT_TRUE(box.active);
    // Read after both records were made, so neither record's stamp should be later than this
    // reading.
    const auto before = unix_time_ms();
    EXPECT_GE(before, box.created_at_ms);
    EXPECT_GT(before, 1'600'000'000'000u);
}

}  // namespace
}  // namespace tavrok::auth

/*
 * Runs the host hardening check and the cgroup probe beneath it on temporary directories,
 * comparing exact error texts, warnings and what is left on disk. The lower tests go from the
 * whole check, with a real or an injected probe, down to the single limit writes and then up to
 * the coroutine version. A recurring rule is that a probe directory exists only during a probe and
 * is gone afterwards, on failure too. Each test builds its own directories, so none depends on
 * another.
 */
#include "host_hardening/preflight.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

// This host has no delegated cgroup v2 parent with the memory, cpu and pids controllers, so the
// probe runs here against stand-in directories: plain directories holding a "cgroup.controllers"
// file. Real enforcement (the kernel accepting the limits) is not exercised.

namespace tavrok::host_hardening {
namespace {

namespace fs = std::filesystem;
using host::HostError;
using tavrok::test_support::read_file;
using tavrok::test_support::write_file;

using TempDir = tavrok::test_support::TempDir;

// Lists the direct children only. The names are sorted because directory iteration has no defined
// order, and the callers compare with fixed lists or by index.
std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

config::DaemonConfig secure_config(const fs::path& parent, bool landlock) {
    config::DaemonConfig config;
    config.isolation_mode = config::IsolationMode::Secure;
    config.cgroup_parent = parent;
    config.enable_landlock = landlock;
    return config;
}

// A stand-in for a delegated parent whose probe accepted every write.
Result<void> working_probe(const fs::path&) { return {}; }

TEST(HostHardeningTest, CompatModeTouchesNothing) {
    TempDir dir;
    config::DaemonConfig config;
    config.isolation_mode = config::IsolationMode::Compat;
    config.enable_landlock = true;
    // The parent does not exist, so a check that looked at it in this mode would have a fault to
    // report instead of an empty warning list.
    config.cgroup_parent = dir.path() / "missing";
    int probes = 0;
    auto warnings = check_host_hardening_blocking(config, [&](const fs::path&) -> Result<void> {
        ++probes;
        return {};
    });
    ASSERT_TRUE(warnings);
    EXPECT_TRUE(warnings->empty());
    EXPECT_EQ(probes, 0);
    // The real check as well: nothing looked at, nothing created.
    auto real = check_host_hardening_blocking(config);
    ASSERT_TRUE(real);
    EXPECT_TRUE(real->empty());
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(HostHardeningTest, SecureModeWarningsWithAWorkingParent) {
    TempDir dir;
    for (const bool landlock : {true, false}) {
        SCOPED_TRACE(landlock);
        // Stays empty unless the injected probe runs, so the comparison below fails both for a
        // probe that was skipped and for one given another path.
        std::optional<fs::path> probed;
        auto warnings =
            check_host_hardening_blocking(secure_config(dir.path(), landlock), [&](const fs::path& parent) {
                probed = parent;
                return working_probe(parent);
            });
        ASSERT_TRUE(warnings) << warnings.error().text();
        EXPECT_EQ(probed, dir.path());
        if (landlock) {
            ASSERT_EQ(warnings->size(), 1u);
            // The landlock warning does not stop the check: the result is still a success, and the
            // text is compared with its prefix and closing newline.
            EXPECT_EQ(
                hardening_warning_line(warnings->at(0)),
                "tavrok hardening warning: landlock support is not yet enabled; secure mode currently relies "
                "on cgroup and process isolation\n");
        } else {
            EXPECT_TRUE(warnings->empty());
        }
    }
}

TEST(HostHardeningTest, ParentFailures) {
    TempDir dir;
    // One regular file serves two cases. A path below it makes the existence test itself fail with
    // error 20, while the file given as the parent does exist and fails only when a directory is
    // to be made inside it.
    const auto regular = dir.path() / "regular";
    write_file(regular, "x");
    const auto plain = dir.path() / "plain";
    fs::create_directory(plain);
    const auto not_utf8 = dir.path() / "not-utf8";
    fs::create_directory(not_utf8);
    // The byte ff cannot occur in UTF-8, so the file opens and reads but its content is refused as
    // text.
    write_file(not_utf8 / "cgroup.controllers", "cpu \xff\n");
    const auto no_memory = dir.path() / "no-memory";
    fs::create_directory(no_memory);
    // The list names memory, yet a directory made here stays empty: only a real cgroup file system
    // fills a new child with control files. The probe therefore gets past the list and stops at
    // its first write.
    write_file(no_memory / "cgroup.controllers", "cpu io memory pids\n");

    struct Case {
        const char* name;
        fs::path parent;
        HostError::Kind kind;
        std::string text;
    };
    // The rows follow the check as it gets further: existence, making the probe directory, reading
    // the controllers, first limit write. Only a parent that is plainly absent counts as a
    // configuration error; the other failures are I/O errors carrying the step and the system's
    // text.
    const Case cases[] = {
        {"missing parent", dir.path() / "missing" / "deeper", HostError::Kind::InvalidConfiguration,
         "invalid configuration: delegated cgroup parent " + (dir.path() / "missing" / "deeper").string() +
             " does not exist"},
        {"existence test fails", regular / "below", HostError::Kind::Io,
         "checking delegated cgroup parent: Not a directory (os error 20)"},
        {"parent is a regular file", regular, HostError::Kind::Io,
         "creating delegated cgroup probe: Not a directory (os error 20)"},
        {"ordinary directory", plain, HostError::Kind::Io,
         "reading delegated cgroup controllers: No such file or directory (os error 2)"},
        {"controllers not UTF-8", not_utf8, HostError::Kind::Io,
         "reading delegated cgroup controllers: stream did not contain valid UTF-8"},
        {"children without the memory controller", no_memory, HostError::Kind::Io,
         "writing delegated cgroup memory.max: No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = check_host_hardening_blocking(secure_config(c.parent, true));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().text(), c.text);
    }
    // Nothing was created and every probe directory was removed again.
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"no-memory", "not-utf8", "plain", "regular"}));
    // The probe directory is made before the controllers are read, so this parent did hold one for
    // a moment. Finding it empty shows the removal on the failure path.
    EXPECT_TRUE(entries(plain).empty());
    EXPECT_EQ(entries(no_memory), std::vector<std::string>{"cgroup.controllers"});
    EXPECT_EQ(read_file(regular), "x");
}

TEST(HostHardeningTest, ExerciseWritesEachLimitUntilOneIsMissing) {
    struct Case {
        std::vector<std::string> present;  // control files the probe has
        const char* error;                 // null: every write went through
    };
    const Case cases[] = {
        {{}, "writing delegated cgroup memory.max: No such file or directory (os error 2)"},
        {{"memory.max"}, "writing delegated cgroup cpu.max: No such file or directory (os error 2)"},
        {{"memory.max", "cpu.max"},
         "writing delegated cgroup pids.max: No such file or directory (os error 2)"},
        {{"memory.max", "cpu.max", "pids.max"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.present.size());
        // A new parent for each row keeps control files of an earlier row from satisfying a later
        // one.
        TempDir parent;
        // An empty list is enough here: the last row succeeds with it, so the outcome rests on the
        // control files alone.
        write_file(parent.path() / "cgroup.controllers", "");
        const auto probe = parent.path() / "probe";
        fs::create_directory(probe);
        // The old text is longer than what gets written, so a write that failed to truncate would
        // leave a tail behind and break the comparisons below.
        for (const auto& name : c.present) write_file(probe / name, "previous content that is longer");
        auto result = exercise_cgroup_probe(parent.path(), probe);
        if (c.error != nullptr) {
            // The writes go memory.max, cpu.max, pids.max and end at the first missing file. With
            // only memory.max present, the error names cpu.max and pids.max is not reached.
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.error);
        } else {
            ASSERT_TRUE(result) << result.error().text();
            EXPECT_EQ(read_file(probe / "memory.max"), "max\n");
            EXPECT_EQ(read_file(probe / "cpu.max"), "max 100000\n");
            EXPECT_EQ(read_file(probe / "pids.max"), "64\n");
        }
        // A missing control file is never created.
        EXPECT_EQ(entries(probe).size(), c.present.size());
    }
}

TEST(HostHardeningTest, ProbeIsANewDirectoryRemovedAfterwards) {
    // "cgroup.controllers" is a pipe here: the probe blocks reading it, which lets the test look at
    // the probe directory while it exists.
    TempDir dir;
    const auto controllers = dir.path() / "cgroup.controllers";
    ASSERT_EQ(::mkfifo(controllers.c_str(), 0600), 0);
    const std::regex name_form(
        "tavrok-preflight-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<std::string> seen;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::string> during;
        // The listing needs its own thread, because the call below does not return until somebody
        // writes to the pipe.
        std::thread peer([&] {
            // Bounds the polling, so a probe directory that never appears ends in failed
            // assertions and not in an endless loop.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            // Two entries mean the pipe and the probe directory are both there; until then the
            // directory is listed again every 5 ms.
            while (during.size() < 2 && std::chrono::steady_clock::now() < deadline) {
                during = entries(dir.path());
                if (during.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            const int fd = ::open(controllers.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // The text is 6+1+4+1 = 12 bytes. Closing the descriptor afterwards gives the reader
            // its end of file, without which it would go on waiting.
            ASSERT_EQ(::write(fd, "memory pids\n", 12), 12);
            ::close(fd);
        });
        auto result = probe_cgroup_parent(dir.path());
        // The join must come before during is read, since the thread writes to it, and before the
        // thread object goes out of scope, since destroying a joinable thread ends the process.
        peer.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(),
                  "writing delegated cgroup memory.max: No such file or directory (os error 2)");
        ASSERT_EQ(during.size(), 2u);
        EXPECT_EQ(during[0], "cgroup.controllers");
        EXPECT_TRUE(std::regex_match(during[1], name_form)) << during[1];
        seen.push_back(during[1]);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"cgroup.controllers"});
    }
    // Two probes of the same parent used different names, so neither would collide with the
    // other's directory.
    EXPECT_NE(seen[0], seen[1]);
}

TEST(HostHardeningTest, AsynchronousCheckRunsOnThePool) {
    TempDir dir;
    boost::asio::io_context io;
    asio::thread_pool pool(1);
    std::vector<Result<std::vector<std::string>>> results;
    for (const auto& config : {config::DaemonConfig{}, secure_config(dir.path() / "missing", false)}) {
        asio::co_spawn(io, check_host_hardening(pool, config),
                       [&](std::exception_ptr, Result<std::vector<std::string>> result) {
                           results.push_back(std::move(result));
                       });
        // A finished run leaves the context stopped, and a later run would return at once without
        // this restart.
        io.restart();
        // Returns after the completion handler has stored its result, so the results keep the
        // order of the configurations and the captured references are still alive.
        io.run();
    }
    // Awaited from a coroutine with a named configuration, as the daemon start-up does; the
    // heap-held texts would show a copy destroyed twice.
    auto awaiting = [&pool, &dir]() -> host::Task<Result<std::vector<std::string>>> {
        // The 200-letter name is long enough to live on the heap but under the usual 255-byte
        // limit for a name, so the path counts as missing and not as too long.
        auto config = secure_config(dir.path() / std::string(200, 'p'), true);
        config.bundle_id = std::string(200, 'b');
        co_return co_await check_host_hardening(pool, config);
    };
    // The coroutine reaches pool and dir through the closure object, so awaiting has to stay alive
    // until the run below has finished.
    asio::co_spawn(io, awaiting(), [&](std::exception_ptr, Result<std::vector<std::string>> result) {
        results.push_back(std::move(result));
    });
    io.restart();
    io.run();
    ASSERT_EQ(results.size(), 3u);
    ASSERT_FALSE(results[2]);
    EXPECT_EQ(results[2].error().kind(), HostError::Kind::InvalidConfiguration);

    ASSERT_TRUE(results[0]);
    EXPECT_TRUE(results[0]->empty());
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().text(), "invalid configuration: delegated cgroup parent " +
                                             (dir.path() / "missing").string() + " does not exist");
}

}  // namespace
}  // namespace tavrok::host_hardening

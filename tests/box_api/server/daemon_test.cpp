// The daemon's start-up and shutdown, observed from outside: a real daemon process, its standard
// output and error, and the files of its state directory.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <thread>

#include "auth/credentials.hpp"
#include "box_api/server/leftovers.hpp"
#include "boxes/store.hpp"
#include "harness.hpp"
#include "host/records/credentials.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
namespace response = protocol::box_response;
using host::Uuid;

// Lines of a text that contain `part`.
std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
    std::vector<std::string> found;
    std::size_t start = 0;
    // A last line without a newline is still taken, and a final newline adds no empty line. For
    // "a\nb" the lines span 0-1 and 2-3, then start becomes 4 and the loop ends.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (line.find(part) != std::string::npos) found.push_back(line);
        start = end + 1;
    }
    return found;
}

host::BoxRecord stored_box(host::BoxStatus status, std::uint64_t created_at_ms) {
    host::BoxRecord record;
    record.box_id = Uuid::new_v4();
    record.status = status;
    record.created_at_ms = created_at_ms;
    record.workspace_path = "/nonexistent/workspace.raw";
    // A running record gets a sandbox id and an old error, so a test can see that a restart
    // replaces the error but keeps the id.
    if (status == host::BoxStatus::Running) {
        record.active_sandbox_id = Uuid::new_v4();
        record.last_error = "an older error";
    }
    return record;
}

TEST(DaemonStartupTest, RefusedConfigurationsStopBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::string endpoint;
        std::string error;
        // False for the isolation mode and the endpoint, which are refused before the starting
        // line is logged; true for the checks made after it.
        bool logs_start;  // the configuration itself was read
    };
    // The trailing space in "Bogus " comes back in its message, so the value is reported as given,
    // not trimmed.
    const Case cases[] = {
        {"unknown isolation mode",
         {{"TAVROK_ISOLATION_MODE", "Bogus "}},
         "ws://127.0.0.1:0",
         "tavrok error: invalid configuration: unsupported TAVROK_ISOLATION_MODE: Bogus ",
         false},
        {"bad endpoint",
         {},
         "http://127.0.0.1:0",
         "tavrok error: invalid configuration: unsupported endpoint http://127.0.0.1:0",
         false},
        {"workspace too small",
         {{"TAVROK_WORKSPACE_MIB", "32"}},
         "ws://127.0.0.1:0",
         "tavrok error: invalid configuration: workspace disk must be at least 64 MiB",
         true},
        {"remote bind",
         {},
         "ws://0.0.0.0:0",
         "tavrok error: invalid configuration: control-plane bind must stay on loopback unless remote bind "
         "is "
         "explicitly allowed",
         true},
        {"secure without cgroup",
         {{"TAVROK_ISOLATION_MODE", "secure"}},
         "ws://127.0.0.1:0",
         "tavrok error: invalid configuration: secure isolation mode requires TAVROK_CGROUP_PARENT",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir temp;
        DaemonOptions options;
        // The path is named but not created, so its absence at the end shows that the daemon made
        // nothing there.
        options.state_dir = temp.path() / "state";
        options.endpoint = c.endpoint;
        options.environment = c.environment;
        DaemonProcess daemon(options, temp.path());
        ASSERT_EQ(daemon.wait_exit(), 1);
        const auto errors = daemon.stderr_text();
        // Comparing whole vectors demands exactly one error line with exactly this text; a second
        // error or extra words would fail.
        EXPECT_EQ(lines_with(errors, "tavrok error:"), std::vector<std::string>{c.error});
        // Turns the flag into a count: one starting line where it is expected, none otherwise.
        EXPECT_EQ(lines_with(errors, "] [daemon] starting endpoint=").size(), c.logs_start ? 1u : 0u)
            << errors;
        // Not even the guest images: a refused configuration leaves the state directory absent.
        EXPECT_FALSE(fs::exists(options.state_dir));
        EXPECT_EQ(daemon.stdout_text(), "");
    }
}

TEST(DaemonStartupTest, AFailedHardeningCheckStopsTheStartBeforeTheStateDirectories) {
    TempDir temp;
    DaemonOptions options;
    options.state_dir = temp.path() / "state";
    const auto missing = temp.path() / "no-such-cgroup";
    // With the variable set, the start gets past the check that secure mode has a cgroup parent
    // and fails later, when the directory itself turns out to be missing.
    options.environment = {{"TAVROK_ISOLATION_MODE", "secure"}, {"TAVROK_CGROUP_PARENT", missing.string()}};
    DaemonProcess daemon(options, temp.path());
    ASSERT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(lines_with(daemon.stderr_text(), "tavrok error:"),
              std::vector<std::string>{"tavrok error: invalid configuration: delegated cgroup parent " +
                                       missing.string() + " does not exist"});
    // The starting line is already out when the check fails, so the mode is on record next to the
    // error.
    EXPECT_EQ(lines_with(daemon.stderr_text(), "isolation_mode=Secure").size(), 1u);
    // The images were extracted; the runtime's directories were not made.
    EXPECT_TRUE(fs::exists(options.state_dir / "embedded-bundle" / "tavrok" / "rootfs.raw"));
    // Includes the pid file: this failure comes before it is written, unlike a taken port, which
    // is noticed after.
    for (const char* name : {"workspaces", "runs", "checkpoints", "boxes", "daemon.pid"})
        EXPECT_FALSE(fs::exists(options.state_dir / name)) << name;
}

TEST(DaemonStartupTest, AnEmptyStateDirectoryIsRefusedWithoutWritingIntoTheWorkingDirectory) {
    TempDir temp;
    DaemonOptions options;
    options.state_dir = "";
    // Relative names joined to an empty state path would resolve in the working directory, so the
    // daemon gets an empty one of its own to be checked afterwards.
    options.working_dir = temp.path() / "cwd";
    fs::create_directories(*options.working_dir);
    DaemonProcess daemon(options, temp.path());
    ASSERT_EQ(daemon.wait_exit(), 1);
    EXPECT_EQ(lines_with(daemon.stderr_text(), "tavrok error:"),
              std::vector<std::string>{"tavrok error: invalid configuration: state_dir must not be empty"});
    EXPECT_TRUE(fs::is_empty(*options.working_dir));
}

TEST(DaemonStartupTest, PortZeroShowsTheBoundPortEverywhereButTheStartLine) {
    DaemonFixture fixture;
    // The real port the kernel chose for the configured port 0.
    const auto port = fixture.daemon->port();
    ASSERT_NE(port, 0);
    const auto endpoint = fmt::format("ws://127.0.0.1:{}", port);
    // Standard output holds this one line and nothing else; log lines go to standard error.
    EXPECT_EQ(fixture.daemon->stdout_text(),
              fmt::format("tavrok daemon listening on {} (Compat isolation)\n", endpoint));
    const auto log = fixture.daemon->stderr_text();
    // This line is logged before the socket is bound, so it still shows the configured port 0.
    EXPECT_EQ(lines_with(log, "[daemon] starting endpoint=127.0.0.1:0 isolation_mode=Compat state_dir=" +
                                  fixture.state_dir.string())
                  .size(),
              1u)
        << log;
    EXPECT_EQ(
        lines_with(log, fmt::format("[daemon] listening endpoint={} isolation_mode=Compat", endpoint)).size(),
        1u)
        << log;

    auto admin = fixture.admin_client();
    auto added = admin->ok(request_json("admin_add", "a"));
    // Issued credentials carry the endpoint a client will connect to, so port 0 there would make
    // them useless. Admin and BOX bundles are both checked.
    EXPECT_EQ(expect_variant<response::AdminAdded>(added).bundle.endpoint, endpoint);
    auto box = fixture.new_box(*admin);
    auto issued = admin->ok(box_request_json("box_issue_credentials", "b", box.box_id));
    EXPECT_EQ(expect_variant<response::BoxCredentials>(issued).bundle.endpoint, endpoint);
}

TEST(DaemonStartupTest, RunningRecordsBecomeFailedAndOthersKeepTheirStatus) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    // One record of each status plus a second running one, with the running pair set apart by
    // others. Their ids are random, so the log order checked at the end cannot come from the ids;
    // it follows the rising creation times.
    const host::BoxRecord boxes[] = {
        stored_box(host::BoxStatus::Created, 1000), stored_box(host::BoxStatus::Running, 2000),
        stored_box(host::BoxStatus::Stopped, 3000), stored_box(host::BoxStatus::Failed, 4000),
        stored_box(host::BoxStatus::Running, 5000)};
    for (const auto& box : boxes) ASSERT_TRUE(boxes::save_box_record(state, box));
    // Files the scan of BOX records must pass over.
    write_file(state / "boxes" / "credentials.json", "not a record");
    // Neither this name nor the ones beside it is a lower-case-extension record named by a UUID.
    // Their content would not decode, and an undecodable record stops the start, so reaching the
    // listening state proves they were skipped.
    write_file(state / "boxes" / "notes.json", "not a record");
    write_file(state / "boxes" / (Uuid::new_v4().hyphenated() + ".JSON"), "not a record");

    AdminIdentity admin;
    DaemonOptions options;
    options.state_dir = state;
    options.bootstrap_uuid = admin.uuid.hyphenated();
    options.bootstrap_token = admin.token;
    DaemonProcess daemon(options, temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    constexpr std::string_view kRestarted = "daemon restarted while BOX was marked running; start it again";
    // Filled in the order of the table, 2000 before 5000, and later compared with the log position
    // by position.
    std::vector<std::string> expected_lines;
    for (const auto& box : boxes) {
        SCOPED_TRACE(box.box_id.hyphenated());
        // Read from disk while the daemon runs: the records must already be rewritten by the time
        // it listens.
        auto stored = boxes::load_box_record(boxes::box_record_path(state, box.box_id));
        ASSERT_TRUE(stored) << stored.error().text();
        if (box.status == host::BoxStatus::Running) {
            EXPECT_EQ(stored->status, host::BoxStatus::Failed);
            EXPECT_EQ(stored->last_error, std::string(kRestarted));
            // The sandbox id survives the change to failed; the status and the error are what the
            // restart rewrites here.
            EXPECT_EQ(stored->active_sandbox_id, box.active_sandbox_id);
            expected_lines.push_back(
                fmt::format("[box] marked failed after daemon restart box_id={} error={}",
                            box.box_id.hyphenated(), kRestarted));
        } else {
            EXPECT_EQ(stored->status, box.status);
            // Also guards against the restart message being written into records that were not
            // running.
            EXPECT_EQ(stored->last_error, box.last_error);
        }
    }
    auto logged = lines_with(daemon.stderr_text(), "[box] marked failed");
    // An ASSERT, because the loop below indexes expected_lines by the number of logged lines.
    ASSERT_EQ(logged.size(), expected_lines.size());
    for (std::size_t i = 0; i < logged.size(); ++i)
        EXPECT_TRUE(logged[i].ends_with(expected_lines[i])) << logged[i];
}

TEST(DaemonStartupTest, AnUndecodableRecordStopsTheStart) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    // The name is a proper record name, so the scan has to open it, and the JSON breaks off after
    // the key.
    write_file(state / "boxes" / (Uuid::new_v4().hyphenated() + ".json"), "{\"box_id\": ");
    DaemonOptions options;
    options.state_dir = state;
    DaemonProcess daemon(options, temp.path());
    ASSERT_EQ(daemon.wait_exit(), 1);
    auto errors = lines_with(daemon.stderr_text(), "tavrok error:");
    // Must hold before errors[0] is read.
    ASSERT_EQ(errors.size(), 1u);
    // The decoder's own wording follows the prefix and is left open.
    EXPECT_TRUE(errors[0].starts_with("tavrok error: decoding BOX registry entry: ")) << errors[0];
    // Nothing on standard output means the daemon did not announce itself as listening.
    EXPECT_EQ(daemon.stdout_text(), "");
}

TEST(DaemonStartupTest, LeftoversOfAKilledDaemonGoBeforeServingAndRecordedBoxesStay) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    const fs::path workspaces = state / "workspaces";
    const fs::path checkpoints = state / "checkpoints";
    const fs::path bundle = state / "embedded-bundle" / "tavrok";
    const auto box = stored_box(host::BoxStatus::Stopped, 1000);
    ASSERT_TRUE(boxes::save_box_record(state, box));
    // A record under a file name in upper case still counts for its BOX's folders.
    const auto upper_box = stored_box(host::BoxStatus::Stopped, 2000);
    ASSERT_TRUE(boxes::save_box_record(state, upper_box));
    // The cast to unsigned char is needed because std::toupper is undefined for negative char
    // values.
    const auto upper = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return text;
    };
    // Only the file name changes; the record inside keeps its id, and the BOX's folders stay in
    // lower case. A sweep comparing names letter by letter would take those folders for orphans.
    fs::rename(boxes::box_record_path(state, upper_box.box_id),
               state / "boxes" / (upper(upper_box.box_id.hyphenated()) + ".json"));
    const std::string id = box.box_id.hyphenated();
    const std::string upper_id = upper_box.box_id.hyphenated();
    // Three ids with different fates: the orphan has folders but no record, the checkpoint has its
    // record.json, and the incomplete one has a workspace copy without a record.
    const std::string orphan = Uuid::new_v4().hyphenated();
    const std::string checkpoint = Uuid::new_v4().hyphenated();
    const std::string incomplete = Uuid::new_v4().hyphenated();
    // Sixteen hex digits after ".tmp-". The kept list has a name with just four,
    // "workspace.raw.tmp-0123", which must not match.
    const std::string suffix = ".tmp-0123456789abcdef";

    // What a daemon killed half-way leaves: temporaries, the folders of a BOX whose record was
    // never written, a checkpoint copy without its record.
    const std::vector<fs::path> leftover_files = {
        state / "boxes" / (id + ".json.4242.0.tmp"),
        state / "boxes" / (id + ".json" + suffix),
        state / "boxes" / ("credentials.json" + suffix),
        state / "admins" / ("registry.json" + suffix),
        bundle / ("rootfs.raw" + suffix),
        bundle / ("vmlinuz-virt" + suffix),
        workspaces / id / ("workspace.raw" + suffix),
        checkpoints / id / ("head.json" + suffix),
        checkpoints / id / checkpoint / ("workspace.raw" + suffix),
        checkpoints / id / checkpoint / ("record.json" + suffix),
    };
    // Each goes as a whole with the file inside it, and none of the leftover files above lies in
    // one of them, so no path is counted twice.
    const std::vector<fs::path> leftover_folders = {
        workspaces / orphan,
        checkpoints / orphan,
        checkpoints / id / incomplete,
    };
    // Near misses matter most here. "<id>.json.4242.0.tmp" with two numbers is a leftover, while
    // "<id>.json.1.tmp" with one and "<id>.json.tmp" with none are kept. Folders named "scratch"
    // or by an upper-case UUID stay although no record matches them, and so does a bundle folder
    // other than tavrok.
    const std::vector<fs::path> kept = {
        workspaces / id / "workspace.raw",
        checkpoints / id / "head.json",
        checkpoints / id / checkpoint / "record.json",
        checkpoints / id / checkpoint / "workspace.raw",
        workspaces / upper_id / "workspace.raw",
        checkpoints / upper_id / "head.json",
        // Names the daemon never gives.
        state / "boxes" / "notes.tmp",
        state / "boxes" / (id + ".json.tmp"),
        state / "boxes" / (id + ".json.1.tmp"),
        workspaces / id / "workspace.raw.tmp-0123",
        workspaces / id / "notes.txt",
        workspaces / "scratch" / "workspace.raw",
        workspaces / upper(Uuid::new_v4().hyphenated()) / "workspace.raw",
        state / "embedded-bundle" / "other" / ("rootfs.raw" + suffix),
    };
    for (const auto& path : leftover_files) write_file(path, "");
    for (const auto& folder : leftover_folders) write_file(folder / "workspace.raw", "partial");
    // The word also goes into the head.json and record.json files, which are then not valid JSON.
    // The start must succeed all the same, so the sweep goes by names and presence, not by
    // content.
    for (const auto& path : kept) write_file(path, "kept");

    DaemonOptions options;
    options.state_dir = state;
    DaemonProcess daemon(options, temp.path());
    // The sweep is over before the daemon listens, so the log and the files can be checked at
    // once, without polling.
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    const auto log = daemon.stderr_text();
    std::size_t removed = 0;
    // Each path must be gone and logged exactly once; a removed folder gives one line for itself.
    for (const auto& paths : {leftover_files, leftover_folders}) {
        for (const auto& path : paths) {
            EXPECT_FALSE(fs::exists(path)) << path;
            EXPECT_EQ(lines_with(log, "[daemon] removed leftover path=" + path.string()).size(), 1u) << path;
            ++removed;
        }
    }
    // Ten files and three folders make 13 lines. An equal total means nothing outside the two
    // lists was reported as removed.
    EXPECT_EQ(lines_with(log, "removed leftover").size(), removed) << log;
    // Comparing the content also catches a file that was emptied or rewritten rather than deleted.
    for (const auto& path : kept) EXPECT_EQ(read_file(path), "kept") << path;
    // Both BOXes must still be listed, including the one whose record has an upper-case file name.
    auto stored = boxes::list_box_records(state);
    ASSERT_TRUE(stored) << stored.error().text();
    for (const auto& record : {box, upper_box})
        EXPECT_NE(std::ranges::find(*stored, record.box_id, &host::BoxRecord::box_id), stored->end());
}

// A daemon killed outright while a BOX runs. The stand-in runner here is told to keep no tie to
// its daemon, so it stays running as a runner whose daemon ended before it could tie itself: the
// next start-up ends it, reclaims its run root and marks the BOX failed, and the BOX starts again.
TEST(DaemonStartupTest, ARunnerLeftByAKilledDaemonEndsBeforeTheNextDaemonServes) {
    DaemonFixture fixture(std::map<std::string, std::string>{{"TAVROK_FAKE_GUEST", "untied"}});
    auto admin = fixture.admin_client();
    const auto box = fixture.new_box(*admin);
    const auto started = fixture.start_box(*admin, box.box_id);
    ASSERT_EQ(started.status, host::BoxStatus::Running);
    // Checked before the id is dereferenced to name the run root.
    ASSERT_TRUE(started.active_sandbox_id);
    const fs::path run_root = fixture.state_dir / "runs" / started.active_sandbox_id->hyphenated();
    const auto runners = find_runners_of(fixture.state_dir / "runs");
    ASSERT_EQ(runners.size(), 1u);
    const pid_t runner = runners.front().pid;
    // A pidfd refers to the process itself, so a reused pid cannot mislead the test, and it turns
    // readable when the process ends. It also works here, where the runner is not this process's
    // child.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, runner, 0));
    ASSERT_GE(pidfd, 0);

    // The client goes before its daemon is killed, so it is not left holding a dead connection; a
    // new one is made after the restart.
    admin.reset();
    // Killed outright, the daemon has no chance to stop the BOX or tidy up, so the runner, the run
    // root and a record marked running are all left for its successor.
    fixture.daemon->kill();
    pollfd ended{pidfd, POLLIN, 0};
    // A zero timeout just looks: 0 means the runner is still alive, which is the state the next
    // start must deal with.
    ASSERT_EQ(::poll(&ended, 1, 0), 0) << "the stand-in runner should outlive its daemon";

    DaemonOptions options;
    // Same state directory but no bootstrap admin in these options, so the login after the restart
    // rests on the registry saved by the first daemon.
    options.state_dir = fixture.state_dir;
    options.environment = {{"TAVROK_FAKE_GUEST", "untied"}};
    fixture.daemon = std::make_unique<DaemonProcess>(options, fixture.temp.path());
    ASSERT_TRUE(fixture.daemon->wait_listening()) << fixture.daemon->stderr_text();

    // Ended and gone before the daemon listened.
    EXPECT_EQ(::poll(&ended, 1, 0), 1);
    ::close(pidfd);
    EXPECT_FALSE(fs::exists(run_root));
    const auto log = fixture.daemon->stderr_text();
    // The pid and the run root both come from before the kill, so this line proves that the very
    // runner found then was ended.
    EXPECT_EQ(lines_with(log, fmt::format("[daemon] ended leftover runner pid={} run_root={}", runner,
                                          run_root.string()))
                  .size(),
              1u)
        << log;
    EXPECT_EQ(lines_with(log, "[daemon] removed leftover path=" + run_root.string()).size(), 1u) << log;
    auto stored = boxes::load_box_record(boxes::box_record_path(fixture.state_dir, box.box_id));
    ASSERT_TRUE(stored);
    // The record said running when the daemon died, so it is marked failed, a status from which
    // the BOX can be started again.
    EXPECT_EQ(stored->status, host::BoxStatus::Failed);

    admin = fixture.admin_client();
    const auto again = fixture.start_box(*admin, box.box_id);
    EXPECT_EQ(again.status, host::BoxStatus::Running);
    // The new start gets a sandbox id of its own and does not take over the one whose run root was
    // removed.
    EXPECT_NE(again.active_sandbox_id, started.active_sandbox_id);
}

TEST(DaemonStartupTest, BootstrapAdminNeedsBothVariablesAndAnEmptyRegistry) {
    struct Case {
        const char* name;
        bool uuid_set;
        bool token_set;
        std::string uuid_text;  // empty: the admin's own
        bool registry_has_admin;
        // The expected start of the error line, or none when the daemon should come up.
        std::optional<std::string> error;
        bool bootstrap_logs_in;
    };
    const Case cases[] = {
        {"both set", true, true, "", false, std::nullopt, true},
        {"only the uuid", true, false, "", false, std::nullopt, false},
        {"only the token", false, true, "", false, std::nullopt, false},
        {"uuid not a uuid", true, true, "not-a-uuid", false,
         "tavrok error: invalid configuration: invalid bootstrap admin uuid: ", false},
        {"registry already has an admin", true, true, "", true, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state directory for each case, since an admin registered by one would make the
        // registry non-empty for the next.
        TempDir temp;
        const fs::path state = temp.path() / "state";
        const fs::path registry_path = auth::admin_registry_path(state);
        AdminIdentity bootstrap;
        std::string registry_before;
        if (c.registry_has_admin) {
            host::AdminRegistry registry;
            registry.version = 1;
            // Another admin with a random id and token, not the bootstrap one, so a successful
            // bootstrap login could only mean that the variables were used despite the filled
            // registry.
            registry.admins.push_back(
                auth::new_credential_record<host::AdminRecord>(Uuid::new_v4(), host::new_token()));
            ASSERT_TRUE(auth::save_admin_registry(registry_path, registry));
            // Kept as raw bytes, so that even a rewrite with equal meaning but different
            // formatting would show.
            registry_before = read_file(registry_path);
        }
        DaemonOptions options;
        options.state_dir = state;
        if (c.uuid_set)
            options.bootstrap_uuid = c.uuid_text.empty() ? bootstrap.uuid.hyphenated() : c.uuid_text;
        if (c.token_set) options.bootstrap_token = bootstrap.token;
        DaemonProcess daemon(options, temp.path());
        if (c.error) {
            ASSERT_EQ(daemon.wait_exit(), 1);
            auto errors = lines_with(daemon.stderr_text(), "tavrok error:");
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].starts_with(*c.error)) << errors[0];
            // The daemon has ended in this case, so there is nothing to log in to.
            continue;
        }
        ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
        if (c.registry_has_admin) {
            EXPECT_EQ(read_file(registry_path), registry_before);  // not rewritten
        } else if (!c.bootstrap_logs_in) {
            // One variable alone is ignored rather than refused: the daemon comes up, creates no
            // admin and writes no registry file.
            EXPECT_FALSE(fs::exists(registry_path));
        }
        // The login is tried in every case that comes up, because a refusal is as much a result as
        // an acceptance.
        Client client(daemon.port());
        auto answer = client.login_admin(bootstrap.uuid, bootstrap.token);
        EXPECT_EQ(std::holds_alternative<protocol::server_message::Authenticated>(answer),
                  c.bootstrap_logs_in);
        // The token never reaches the log.
        EXPECT_EQ(daemon.stderr_text().find(bootstrap.token), std::string::npos);
    }
}

TEST(DaemonStartupTest, PidFileHoldsThePidAndReplacesAnOldOne) {
    TempDir temp;
    const fs::path state = temp.path() / "state";
    // Longer than the text that replaces it. Overwriting without truncation would leave part of
    // the old lines behind, and the exact comparison below would notice.
    write_file(state / "daemon.pid", "999999\nleft over by an earlier run\n");
    DaemonOptions options;
    options.state_dir = state;
    DaemonProcess daemon(options, temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();
    EXPECT_EQ(read_file(state / "daemon.pid"), fmt::format("{}\n", daemon.pid()));
}

TEST(DaemonStartupTest, ATakenPortStopsTheStartAfterThePidFileIsWritten) {
    boost::asio::io_context io;
    // Binding and listening happen in the constructor, so the port is taken for as long as this
    // object lives although io is not run.
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    TempDir temp;
    DaemonOptions options;
    options.state_dir = temp.path() / "state";
    options.endpoint = fmt::format("ws://127.0.0.1:{}", taken.local_endpoint().port());
    DaemonProcess daemon(options, temp.path());
    ASSERT_EQ(daemon.wait_exit(), 1);
    // 98 is Linux's number for an address already in use.
    EXPECT_EQ(lines_with(daemon.stderr_text(), "tavrok error:"),
              std::vector<std::string>{
                  "tavrok error: binding box api websocket listener: Address already in use (os error 98)"});
    // The file is written before the bind and is still there after the failed start, holding the
    // pid of the process that has ended.
    EXPECT_EQ(read_file(options.state_dir / "daemon.pid"), fmt::format("{}\n", daemon.pid()));
}

TEST(DaemonShutdownTest, ShutdownStopsBoxesAnswersAndEndsTheDaemon) {
    struct Case {
        const char* name;
        bool remove_pid_file_first;
    };
    for (const auto& c : {Case{"normal", false}, Case{"pid file deleted by hand", true}}) {
        SCOPED_TRACE(c.name);
        DaemonFixture fixture;
        auto admin = fixture.admin_client();
        // A second logged-in connection that asks for nothing, to see what a shutdown does to
        // clients other than the one requesting it.
        auto bystander = fixture.admin_client();
        auto box = fixture.new_box(*admin);
        ASSERT_EQ(fixture.start_box(*admin, box.box_id).status, host::BoxStatus::Running);
        // The daemon must cope with finding its own pid file gone: the exit status, the answer and
        // the log are the same in both cases.
        if (c.remove_pid_file_first) fs::remove(fixture.state_dir / "daemon.pid");

        // The request id comes back in the answer, so "bye" ties the Ack to this request.
        auto answer = admin->request(request_json("shutdown_daemon", "bye"));
        EXPECT_EQ(answer, (protocol::BoxEvent{protocol::box_event::Response{"bye", response::Ack{}}}));
        // The BOX was stopped before the answer.
        auto stored = boxes::load_box_record(boxes::box_record_path(fixture.state_dir, box.box_id));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->status, host::BoxStatus::Stopped);

        EXPECT_EQ(fixture.daemon->wait_exit(), 0);
        // Other connections end without a word.
        EXPECT_TRUE(std::holds_alternative<Closed>(bystander->receive()));
        // Holds in both cases, so the shutdown does not bring back a file that was deleted by
        // hand.
        EXPECT_FALSE(fs::exists(fixture.state_dir / "daemon.pid"));
        const auto log = fixture.daemon->stderr_text();
        EXPECT_EQ(lines_with(log, "[daemon] shutdown complete").size(), 1u) << log;
        // Connections cut by the shutdown must not be logged as failures.
        EXPECT_EQ(lines_with(log, "box api connection failed").size(), 0u) << log;
        // Nothing listens on the port any more, so building a client has to throw.
        EXPECT_THROW(Client late(fixture.daemon->port()), std::exception);
    }
}

TEST(DaemonServeTest, ConnectionsBeyondTheDescriptorLimitWaitInsteadOfEndingTheDaemon) {
    TempDir temp;
    AdminIdentity admin;
    DaemonOptions options;
    options.state_dir = temp.path() / "state";
    options.bootstrap_uuid = admin.uuid.hyphenated();
    options.bootstrap_token = admin.token;
    // Fewer descriptors than the 150 connections opened below: even if the daemon used none for
    // itself, at least 54 would have to wait.
    options.max_open_files = 96;
    DaemonProcess daemon(options, temp.path());
    ASSERT_TRUE(daemon.wait_listening()) << daemon.stderr_text();

    // Bare TCP connections that never finish the WebSocket handshake each hold one of the
    // daemon's descriptors until they end; the daemon takes no more of them than it has room for,
    // and the rest wait in the backlog.
    boost::asio::io_context io;
    // Keeps the sockets open; a socket destroyed early would give the daemon its descriptor back.
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 150; ++i) {
        held.emplace_back(io);
        // Succeeds even for connections the daemon has not accepted, because the kernel completes
        // the TCP handshake for those in the backlog.
        held.back().connect({boost::asio::ip::make_address("127.0.0.1"), daemon.port()});
    }
    // The first of them reach their login deadline and are reported as they end.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Polls the log until one held connection is reported or a minute has passed; the expectation
    // after the loop tells the two apart.
    while (lines_with(daemon.stderr_text(), "box api connection failed: ").empty() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lines_with(daemon.stderr_text(), "box api connection failed: ").empty())
        << daemon.stderr_text();
    // The limit must be respected ahead of time, not discovered through failing calls.
    EXPECT_TRUE(lines_with(daemon.stderr_text(), "Too many open files").empty()) << daemon.stderr_text();
    // Closes every held socket at once, which ends the accepted connections and those still in the
    // backlog.
    held.clear();

    // Once the descriptors are back, the daemon serves again.
    std::unique_ptr<Client> client;
    // Connecting may fail while the daemon still works through the closed connections, so a failed
    // attempt is retried after 100 ms.
    for (int attempt = 0; attempt < 300 && !client; ++attempt) {  // up to 30 s
        try {
            client = std::make_unique<Client>(daemon.port());
        } catch (const std::exception&) {
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_TRUE(client) << daemon.stderr_text();
    EXPECT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
        client->login_admin(admin.uuid, admin.token)));
    // A zero wait without an exit status means the daemon is still running.
    EXPECT_EQ(daemon.wait_exit(0ms), std::nullopt);
    // Each bare connection that ended before its handshake is reported on its own.
    EXPECT_FALSE(lines_with(daemon.stderr_text(),
                            "box api connection failed: backend failure: accepting box api websocket: ")
                     .empty());
}

}  // namespace
}  // namespace tavrok::box_api::server

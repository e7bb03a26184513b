// Daemon control end to end. The recovery half runs the command line's own functions against
// stand-in daemon processes; the command half runs the stand-in executable (`tavrok start`,
// `quit`, `daemon log`, `admin`) against the real daemon that `tavrok start` launches.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "auth/credentials.hpp"
#include "base/fd.hpp"
#include "config/daemon_config.hpp"
#include "host/process.hpp"
#include "support/held_port.hpp"
#include "support/run_task.hpp"
#include "tavrok/recovery.hpp"

extern char** environ;

namespace tavrok::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::ExitStatus;

using tavrok::test_support::run_task;

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

using tavrok::test_support::HeldPort;

std::string free_endpoint() { return HeldPort().endpoint(); }

using tavrok::test_support::dead_pid;

// A stand-in daemon process, reaped by a thread of its own the moment it ends, so that a
// liveness test never mistakes a zombie for a running daemon.
class StubDaemon {
public:
    StubDaemon(const fs::path& program, std::vector<std::string> args, bool ignore_term) {
        host::ProcessSpec spec;
        spec.program = program.string();
        spec.args = std::move(args);
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        if (ignore_term) environment.emplace_back("TAVROK_STUB_IGNORE_TERM=1");
        spec.environment = std::move(environment);
        auto child = host::spawn_process(spec);
        EXPECT_TRUE(child.has_value()) << child.error().text();
        pid_ = static_cast<std::uint32_t>(child->pid());
        waiter_ = std::async(std::launch::async, [child = std::move(*child)]() mutable {
            auto status = child.wait();
            return status ? *status : ExitStatus{};
        });
        // Ready once it runs its own image and, when asked, ignores SIGTERM.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline && !ready(program, ignore_term)) {
            std::this_thread::sleep_for(5ms);
        }
    }
    ~StubDaemon() {
        if (waiter_.valid() && waiter_.wait_for(0s) != std::future_status::ready)
            ::kill(static_cast<pid_t>(pid_), SIGKILL);
    }

    std::uint32_t pid() const { return pid_; }
    bool ended_within(std::chrono::milliseconds limit) {
        return waiter_.wait_for(limit) == std::future_status::ready;
    }
    ExitStatus status() { return waiter_.get(); }

private:
    bool ready(const fs::path& program, bool ignore_term) const {
        if (process_command_line(pid_).rfind(program.string(), 0) != 0) return false;
        if (!ignore_term) return true;
        const std::string status = read_file(fs::path("/proc") / std::to_string(pid_) / "status");
        std::smatch match;
        if (!std::regex_search(status, match, std::regex(R"(SigIgn:\s*([0-9a-f]+))"))) return false;
        return (std::stoull(match[1].str(), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    }

    std::uint32_t pid_ = 0;
    std::future<ExitStatus> waiter_;
};

class RecoveryProcessTest : public testing::Test {
protected:
    void SetUp() override {
        // No "tavrok" in this directory's name: a copy of the stub placed here must fail the
        // tavrok test on its path.
        dir_ = fs::temp_directory_path() / ("ctl-recovery-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ASSERT_EQ(dir_.string().find("tavrok"), std::string::npos);
        paths_.state_dir = dir_;
        paths_.config_path = dir_ / "config.json";
        paths_.endpoint = "ws://127.0.0.1:7000";
        paths_.pid_file = dir_ / "daemon.pid";
        paths_.log_file = dir_ / "daemon.log";
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write_pid(std::uint32_t pid) { write_file(paths_.pid_file, std::to_string(pid) + "\n"); }

    const fs::path stub_ = TAVROK_STUB_DAEMON_PATH;
    fs::path dir_;
    config::ResolvedPaths paths_;
    asio::thread_pool pool_{2};
};

TEST_F(RecoveryProcessTest, StopsARecordedDaemonWithTermThenKill) {
    struct Case {
        std::string_view name;
        bool ignores_term;
        int expected_signal;
        std::chrono::milliseconds min_elapsed;
        std::chrono::milliseconds max_elapsed;
    };
    const Case cases[] = {
        // Upper bounds: below the grace (nothing waited out), below grace + kill wait + slack.
        {"ends on SIGTERM: no SIGKILL", false, SIGTERM, 0ms, 1999ms},
        {"ignores SIGTERM: SIGKILL after the 2 s grace", true, SIGKILL, 2000ms, 4000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubDaemon daemon(stub_, {"daemon"}, c.ignores_term);
        write_pid(daemon.pid());
        const auto started = std::chrono::steady_clock::now();
        const auto recovered = run_task(recover_stale_daemon(pool_, paths_));
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
        EXPECT_TRUE(*recovered);
        EXPECT_FALSE(fs::exists(paths_.pid_file));
        ASSERT_TRUE(daemon.ended_within(30s));
        EXPECT_EQ(daemon.status().signal, c.expected_signal);
        EXPECT_GE(elapsed, c.min_elapsed);
        EXPECT_LE(elapsed, c.max_elapsed);
    }
}

TEST_F(RecoveryProcessTest, SignalsOnlyATavrokDaemon) {
    // An executable installed under a path without "tavrok".
    const fs::path renamed = dir_ / "stubd";
    fs::copy_file(stub_, renamed);
    struct Case {
        std::string_view name;
        fs::path program;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a tavrok process that is no daemon (a reused pid)", stub_, {"box", "exec"}},
        {"a tavrok process whose words merely begin with daemon", stub_, {"daemon", "log", "--follow"}},
        {"a daemon whose path lacks tavrok", renamed, {"daemon"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StubDaemon process(c.program, c.args, false);
        write_pid(process.pid());
        const auto recovered = run_task(recover_stale_daemon(pool_, paths_));
        ASSERT_TRUE(recovered.has_value()) << recovered.error().text();
        EXPECT_TRUE(*recovered);
        EXPECT_FALSE(fs::exists(paths_.pid_file));
        EXPECT_FALSE(process.ended_within(300ms));
        EXPECT_TRUE(process_alive(process.pid()));
    }
}

TEST_F(RecoveryProcessTest, PidStateTellsThisExecutablesDaemonFromOthers) {
    const fs::path renamed = dir_ / "stubd";
    fs::copy_file(stub_, renamed);
    StubDaemon daemon(stub_, {"daemon"}, false);
    StubDaemon unnamed(renamed, {"daemon"}, false);
    struct Case {
        std::string_view name;
        std::uint32_t pid;
        fs::path executable;
        DaemonPidState expected;
    };
    const Case cases[] = {
        {"live tavrok daemon of this executable", daemon.pid(), stub_, DaemonPidState::Running},
        {"live tavrok daemon of another executable", daemon.pid(), "/opt/elsewhere/bin/tavrok",
         DaemonPidState::Stale},
        {"executable path without tavrok", unnamed.pid(), renamed, DaemonPidState::Stale},
        {"dead process", dead_pid(), stub_, DaemonPidState::Stale},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_pid(c.pid);
        const auto state = run_task(daemon_pid_state(pool_, paths_, c.executable));
        ASSERT_TRUE(state.has_value()) << state.error().text();
        EXPECT_EQ(*state, c.expected);
        EXPECT_TRUE(fs::exists(paths_.pid_file));
    }
}

// The commands, through the stand-in executable.

struct CliResult {
    int status = -1;
    std::string out;
    std::string err;
};

class ControlCommandTest : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("ctl-e2e-" + std::to_string(::getpid()) + "-" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "home");
        state_dir_ = dir_ / "state";
        config_path_ = dir_ / "config" / "config.json";
        pid_file_ = state_dir_ / "daemon.pid";
        log_file_ = state_dir_ / "daemon.log";
        endpoint_ = free_endpoint();
    }
    void TearDown() override {
        // Whatever a test left running goes: by the daemon's own shutdown where it still answers
        // this configuration, else by signal.
        if (fs::exists(config_path_)) run({"quit"});
        if (fs::exists(pid_file_)) {
            if (const auto pid = parse_pid_file(read_file(pid_file_)); pid && *pid && **pid > 0) {
                ::kill(static_cast<pid_t>(**pid), SIGKILL);
            }
        }
        fs::remove_all(dir_);
    }

    // The environment of one command: this test's state directory and configuration, fake
    // runners, compat isolation, and TAVROK_ENDPOINT unless `with_endpoint` is off.
    std::vector<std::string> environment(bool with_endpoint, const std::vector<std::string>& extra) const {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view text = *entry;
            if (text.starts_with("TAVROK_") || text.starts_with("HOME=") || text.starts_with("XDG_"))
                continue;
            env.emplace_back(text);
        }
        env.push_back("HOME=" + (dir_ / "home").string());
        env.push_back("TAVROK_STATE_DIR=" + state_dir_.string());
        env.push_back("TAVROK_CONFIG=" + config_path_.string());
        env.push_back(std::string("TAVROK_HOST_BINARY=") + TAVROK_FAKE_RUNNER_PATH);
        env.push_back("TAVROK_ISOLATION_MODE=compat");
        if (with_endpoint) env.push_back("TAVROK_ENDPOINT=" + endpoint_);
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    CliResult run(std::vector<std::string> args, bool with_endpoint = true,
                  const std::vector<std::string>& extra = {}, std::vector<int> inherited_fds = {}) {
        host::ProcessSpec spec;
        spec.program = TAVROK_STANDIN_PATH;
        spec.args = std::move(args);
        spec.environment = environment(with_endpoint, extra);
        spec.keep_fds = std::move(inherited_fds);
        spec.stdout_stream = host::Stdio::capture();
        spec.stderr_stream = host::Stdio::capture();
        auto output = host::run_process(spec);
        EXPECT_TRUE(output.has_value()) << output.error().text();
        if (!output) return {};
        return {output->status.exit_code.value_or(-1), output->stdout_text, output->stderr_text};
    }

    std::optional<std::uint32_t> recorded_pid() const {
        auto pid = parse_pid_file(read_file(pid_file_));
        return pid ? *pid : std::nullopt;
    }

    host::UserConfig saved_config() const {
        auto config = auth::load_user_config(config_path_);
        EXPECT_TRUE(config.has_value()) << config.error().text();
        return config ? *config : host::UserConfig{};
    }

    std::string started_line(std::string_view endpoint) const {
        return "tavrok daemon started  " + std::string(endpoint) + "  mode=compat\n";
    }
    std::string running_line(std::string_view endpoint) const {
        return "tavrok daemon already running  " + std::string(endpoint) + "  mode=compat\n";
    }

    fs::path dir_;
    fs::path state_dir_;
    fs::path config_path_;
    fs::path pid_file_;
    fs::path log_file_;
    std::string endpoint_;
};

TEST_F(ControlCommandTest, FirstStartCreatesTheAdminAndLaterStartsFindTheDaemon) {
    // A pid file left by a daemon that died: cleared, and a new daemon is launched.
    fs::create_directories(state_dir_);
    const std::uint32_t gone = dead_pid();
    write_file(pid_file_, std::to_string(gone));

    auto start = run({"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_EQ(start.out, started_line(endpoint_));

    // The configuration: owner-only, version 1, a new admin, the endpoint of TAVROK_ENDPOINT.
    EXPECT_EQ(fs::status(config_path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    const host::UserConfig config = saved_config();
    EXPECT_EQ(config.version, 1u);
    EXPECT_EQ(config.endpoint, endpoint_);
    EXPECT_EQ(config.admin_token.size(), 64u);
    // The daemon took the same identity as its bootstrap admin.
    EXPECT_NE(read_file(state_dir_ / "admins" / "registry.json").find(config.admin_uuid.hyphenated()),
              std::string::npos);

    // The recorded daemon: this executable with the single word "daemon", in its own session.
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_NE(*pid, gone);
    EXPECT_EQ(process_command_line(*pid), fs::canonical(TAVROK_STANDIN_PATH).string() + " daemon");
    EXPECT_EQ(::getsid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
    const std::string log_before = read_file(log_file_);
    EXPECT_FALSE(log_before.empty());

    // Started again, with and without the pid file: the same daemon, nothing launched.
    auto again = run({"start"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, running_line(endpoint_));
    EXPECT_EQ(recorded_pid(), pid);
    fs::remove(pid_file_);
    auto without_pid_file = run({"start"});
    ASSERT_EQ(without_pid_file.status, 0) << without_pid_file.err;
    EXPECT_EQ(without_pid_file.out, running_line(endpoint_));
    EXPECT_FALSE(fs::exists(pid_file_));
    EXPECT_TRUE(process_alive(*pid));
    // A pid file naming something else while the daemon answers: still no second daemon beside
    // it (a launch would truncate the log and take the daemon's endpoint away).
    write_file(pid_file_, std::to_string(dead_pid()));
    auto stale_record = run({"start"});
    ASSERT_EQ(stale_record.status, 0) << stale_record.err;
    EXPECT_EQ(stale_record.out, running_line(endpoint_));
    EXPECT_TRUE(process_alive(*pid));
    EXPECT_EQ(saved_config(), config);
    EXPECT_EQ(read_file(log_file_).substr(0, log_before.size()), log_before);

    // The log, through the command.
    auto log = run({"daemon", "log", "--tail", "1"});
    ASSERT_EQ(log.status, 0) << log.err;
    EXPECT_TRUE(log.out.starts_with("==> " + log_file_.string() + " <==\n")) << log.out;
    EXPECT_EQ(std::count(log.out.begin(), log.out.end(), '\n'), 2) << log.out;

    auto quit = run({"quit"});
    ASSERT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "tavrok daemon stopped\n");
    EXPECT_FALSE(fs::exists(pid_file_));
    EXPECT_TRUE(endpoint_port_free(endpoint_).value());

    auto quit_again = run({"quit"});
    ASSERT_EQ(quit_again.status, 0) << quit_again.err;
    EXPECT_EQ(quit_again.out, "tavrok daemon already stopped\n");
}

TEST_F(ControlCommandTest, StartMovesOffATakenPortAndStopsAStaleDaemon) {
    // Port held by an unrelated program (this test); a stale, silent tavrok daemon in the pid file.
    const HeldPort held;
    ASSERT_TRUE(auth::save_user_config(config_path_, auth::new_user_config(held.endpoint())).has_value());
    fs::create_directories(state_dir_);
    StubDaemon stale(TAVROK_STUB_DAEMON_PATH, {"daemon"}, false);
    write_file(pid_file_, std::to_string(stale.pid()));

    auto start = run({"start"}, false);
    ASSERT_EQ(start.status, 0) << start.err;
    EXPECT_TRUE(stale.ended_within(30s));
    EXPECT_EQ(stale.status().signal, SIGTERM);

    const host::UserConfig config = saved_config();
    EXPECT_NE(config.endpoint, held.endpoint());
    EXPECT_TRUE(std::regex_match(config.endpoint, std::regex(R"(ws://127\.0\.0\.1:\d+)"))) << config.endpoint;
    EXPECT_EQ(start.out, started_line(config.endpoint));
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_NE(*pid, stale.pid());

    // Later commands use the new endpoint.
    auto quit = run({"quit"}, false);
    ASSERT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "tavrok daemon stopped\n");
    EXPECT_TRUE(endpoint_port_free(config.endpoint).value());
}

TEST_F(ControlCommandTest, StartedDaemonKeepsNoDescriptorOfItsCaller) {
    // `tavrok start 3>&1 | cat`: the pipe must reach its end once `start` has ended, so the daemon
    // may hold no copy of a descriptor that its caller passed down.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    base::Fd read_end(pipe_fds[0]);
    base::Fd write_end(pipe_fds[1]);
    auto start = run({"start"}, true, {}, {write_end.get()});
    ASSERT_EQ(start.status, 0) << start.err;
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(process_alive(*pid));

    struct stat pipe_stat {};
    ASSERT_EQ(::fstat(read_end.get(), &pipe_stat), 0);
    const std::string pipe_name = "pipe:[" + std::to_string(pipe_stat.st_ino) + "]";
    for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(*pid) / "fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        EXPECT_NE(target.string(), pipe_name) << "daemon descriptor " << entry.path().filename();
    }

    ASSERT_EQ(write_end.close(), 0);
    pollfd readable{read_end.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 30'000), 1) << "the pipe stays open";
    char byte = 0;
    EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
}

TEST_F(ControlCommandTest, StateIsPrivateWhenStartedUnderAnOpenUmask) {
    // `umask 000; tavrok start`, then a BOX with a checkpoint: nothing of the state directory may
    // be open to other users, whoever made it (command line, daemon or runner).
    const fs::path workspace = dir_ / "workspace";
    fs::create_directories(workspace);
    const mode_t old_umask = ::umask(0);
    auto start = run({"start"}, true, {"TAVROK_FAKE_WORKSPACE=" + workspace.string()});
    ::umask(old_umask);
    ASSERT_EQ(start.status, 0) << start.err;

    auto created = run({"box", "new"});
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch found;
    const std::regex id_form("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}");
    ASSERT_TRUE(std::regex_search(created.out, found, id_form)) << created.out;
    const std::string box_id = found.str();
    auto started = run({"box", "start", box_id});
    ASSERT_EQ(started.status, 0) << started.err;
    auto checkpoint = run({"box", "checkpoint", "create", box_id});
    ASSERT_EQ(checkpoint.status, 0) << checkpoint.err;

    // The guest images keep the mode they are carried with (nothing in them is secret); the
    // directories above them keep everyone else out.
    const fs::path bundle = state_dir_ / "embedded-bundle" / "tavrok";
    const std::set<fs::path> images = {bundle / "vmlinuz-virt", bundle / "rootfs.raw"};
    std::map<std::string, int> kinds;
    const auto check = [&](const fs::path& path) {
        struct stat entry {};
        ASSERT_EQ(::lstat(path.c_str(), &entry), 0) << path;
        const mode_t mode = entry.st_mode & 07777;
        if (S_ISDIR(entry.st_mode)) {
            EXPECT_EQ(mode, 0700u) << path;
            ++kinds["directory"];
        } else if (S_ISREG(entry.st_mode)) {
            EXPECT_EQ(mode, images.contains(path) ? 0644u : 0600u) << path;
            ++kinds["file"];
        } else {
            EXPECT_EQ(mode & 077, 0u) << path;
            ++kinds["other"];
        }
    };
    check(state_dir_);
    for (const auto& entry : fs::recursive_directory_iterator(state_dir_)) check(entry.path());
    // What the walk must have met besides the images and the run's files.
    for (const fs::path& expected :
         {log_file_, pid_file_, *images.begin(), state_dir_ / "admins" / "registry.json",
          state_dir_ / "boxes" / (box_id + ".json"), state_dir_ / "workspaces" / box_id / "workspace.raw",
          state_dir_ / "checkpoints" / box_id / "head.json"}) {
        EXPECT_TRUE(fs::exists(expected)) << expected;
    }
    EXPECT_GE(kinds["directory"], 10);
    EXPECT_GE(kinds["file"], 10);
}

TEST_F(ControlCommandTest, QuitWithoutAnAnsweringDaemon) {
    struct Case {
        std::string_view name;
        bool with_config;
        std::optional<std::string> pid_file;
        std::string_view expected;
    };
    const Case cases[] = {
        {"no configuration: the pid file goes", false, std::to_string(dead_pid()),
         "tavrok daemon already stopped\n"},
        {"nothing running, no pid file", true, std::nullopt, "tavrok daemon already stopped\n"},
        {"dead process in the pid file", true, std::to_string(dead_pid()), "tavrok daemon already stopped\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "config");
        fs::create_directories(state_dir_);
        if (c.with_config) {
            ASSERT_TRUE(auth::save_user_config(config_path_, auth::new_user_config(endpoint_)).has_value());
        }
        if (c.pid_file) write_file(pid_file_, *c.pid_file);
        auto quit = run({"quit"});
        ASSERT_EQ(quit.status, 0) << quit.err;
        EXPECT_EQ(quit.out, c.expected);
        EXPECT_FALSE(fs::exists(pid_file_));
        EXPECT_EQ(fs::exists(config_path_), c.with_config);
    }

    // A live tavrok daemon that no longer answers gets SIGTERM.
    StubDaemon silent(TAVROK_STUB_DAEMON_PATH, {"daemon"}, false);
    write_file(pid_file_, std::to_string(silent.pid()));
    auto quit = run({"quit"});
    ASSERT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "tavrok daemon stopped\n");
    ASSERT_TRUE(silent.ended_within(30s));
    EXPECT_EQ(silent.status().signal, SIGTERM);
    EXPECT_FALSE(fs::exists(pid_file_));
}

TEST_F(ControlCommandTest, AdminCommands) {
    // Without a configuration, and without a daemon: the advice to start one.
    auto no_config = run({"admin", "add"});
    EXPECT_EQ(no_config.status, 1);
    EXPECT_EQ(no_config.err,
              "tavrok error: backend failure: reading tavrok user config metadata: No such file or directory "
              "(os error 2); run `tavrok start` first\n");
    ASSERT_TRUE(auth::save_user_config(config_path_, auth::new_user_config(endpoint_)).has_value());
    auto no_daemon = run({"admin", "add"});
    EXPECT_EQ(no_daemon.status, 1);
    EXPECT_TRUE(
        no_daemon.err.starts_with("tavrok error: backend failure: backend failure: connecting tavrok "
                                  "websocket: "))
        << no_daemon.err;
    EXPECT_TRUE(no_daemon.err.ends_with("; run `tavrok start` first\n")) << no_daemon.err;

    auto start = run({"start"});
    ASSERT_EQ(start.status, 0) << start.err;
    const std::string config_text = read_file(config_path_);
    const host::UserConfig config = saved_config();

    // The only active admin cannot remove itself.
    auto last = run({"admin", "remove", "me"});
    EXPECT_EQ(last.status, 1);
    EXPECT_EQ(last.err, "tavrok error: conflict: refusing to remove the last active admin\n");

    // Two adds: two identities, each printed once; the configuration is unchanged.
    auto first = run({"admin", "add"});
    auto second = run({"admin", "add"});
    ASSERT_EQ(first.status, 0) << first.err;
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(first.out, second.out);
    const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
    std::smatch first_uuid;
    std::smatch second_uuid;
    ASSERT_TRUE(std::regex_search(first.out, first_uuid, uuid)) << first.out;
    ASSERT_TRUE(std::regex_search(second.out, second_uuid, uuid)) << second.out;
    EXPECT_NE(first_uuid.str(), second_uuid.str());
    EXPECT_NE(first_uuid.str(), config.admin_uuid.hyphenated());
    EXPECT_EQ(read_file(config_path_), config_text);

    // With other admins active, the configuration's admin goes; it is refused from then on.
    auto removed = run({"admin", "remove", "me"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(removed.out.empty());
    auto refused = run({"box", "list"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("authentication failed"), std::string::npos) << refused.err;

    // Quit cannot authenticate any more: the pid file's daemon is stopped by signal instead.
    const auto pid = recorded_pid();
    ASSERT_TRUE(pid.has_value());
    auto quit = run({"quit"});
    ASSERT_EQ(quit.status, 0) << quit.err;
    EXPECT_EQ(quit.out, "tavrok daemon stopped\n");
    EXPECT_FALSE(fs::exists(pid_file_));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (process_alive(*pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(*pid));
}

TEST_F(ControlCommandTest, DaemonLogWithoutALog) {
    auto log = run({"daemon", "log"});
    EXPECT_EQ(log.status, 1);
    EXPECT_EQ(log.out, "==> " + log_file_.string() + " <==\n");
    EXPECT_EQ(log.err, "tavrok error: not found: daemon log not found at " + log_file_.string() +
                           "; run `tavrok start` first\n");
}

TEST_F(ControlCommandTest, ADaemonThatCannotStartTimesOutNamingTheLog) {
    // The daemon refuses this guest port at start-up; the command line does not look at it.
    // The stand-in executable may wait less than the product's 30 s.
    auto start = run({"start"}, true, {"TAVROK_GUEST_VSOCK_PORT=80", "TAVROK_STANDIN_START_WAIT_MS=2000"});
    EXPECT_EQ(start.status, 1);
    const std::string prefix = "tavrok error: timeout: timed out waiting for daemon at " + endpoint_ + ": ";
    const std::string suffix = "; inspect " + log_file_.string() + " or run `tavrok daemon log --tail 200`\n";
    EXPECT_TRUE(start.err.starts_with(prefix)) << start.err;
    EXPECT_TRUE(start.err.ends_with(suffix)) << start.err;
    EXPECT_NE(start.err.find("connecting tavrok websocket"), std::string::npos) << start.err;
    // The daemon may still be on its way to its refusal when the command gives up.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_file(log_file_).find("guest_vsock_port must be >= 1024") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(read_file(log_file_).find("guest_vsock_port must be >= 1024"), std::string::npos)
        << read_file(log_file_);
}

}  // namespace
}  // namespace tavrok::cli

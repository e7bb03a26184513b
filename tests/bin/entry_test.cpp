// The process entry through the real executable: exit statuses, what reaches standard output and
// standard error, and that a refused command touches nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "box_api/server/harness.hpp"
#include "host/records/credentials.hpp"
#include "tavrok/help.hpp"

namespace {

namespace fs = std::filesystem;
using tavrok::box_api::server::testing_support::DaemonFixture;
using tavrok::box_api::server::testing_support::TempDir;

// Expected for the runner word with no path or with more than one; exactly one path gets past this
// check.
constexpr std::string_view kRunnerUsageError =
    "tavrok error: invalid configuration: usage: tavrok __libzerp-runner <RUNNER_CONFIG_PATH>\n";

// Where the child's standard output goes.
enum class Output { Captured, Closed, BrokenPipe };

struct RunResult {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

// Runs the executable with `words` and exactly `environment`, standard input from /dev/null.
RunResult run_tavrok(const std::vector<std::string>& words, const std::vector<std::string>& environment,
                     Output output = Output::Captured) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the pipe descriptors themselves out of the program. The copies that dup2
    // makes on 1 and 2 do not inherit the flag, so those are all it gets.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == Output::Closed) {
        // With descriptor 1 closed, the program's writes to standard output fail with EBADF. The
        // parent still polls the output pipe, which reports end of file once the parent has closed
        // its own write end.
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

    std::string program = TAVROK_STANDIN_PATH;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), words.begin(), words.end());
    std::vector<char*> argv;
    // posix_spawn takes arrays of non-const char* that end in a null pointer. They point into
    // argv_text and env_text, so those vectors must not change or go away before the call.
    for (auto& word : argv_text) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = environment;
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // The result is the error number itself, not -1 with errno. The program is named by path, so
    // PATH is not searched for it.
    int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends are closed next. If one stayed open, the loop below would never see
    // end of file on that pipe.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (output == Output::BrokenPipe) ::close(out_pipe[0]);
    if (spawned != 0) throw std::runtime_error("spawning tavrok failed");

    RunResult run;
    // Both pipes are polled together. Reading one to its end first could hang: the child may fill
    // the other pipe and block there while the parent waits.
    std::vector<pollfd> fds{{err_pipe[0], POLLIN, 0}};
    if (output != Output::BrokenPipe) fds.push_back({out_pipe[0], POLLIN, 0});
    std::array<char, 65536> buffer;
    while (!fds.empty()) {
        // poll gives 0 after 60 seconds without anything from the child. The time starts again
        // with each round, so it limits silence and not the whole run.
        if (::poll(fds.data(), fds.size(), 60000) <= 0) throw std::runtime_error("tavrok hangs");
        for (auto it = fds.begin(); it != fds.end();) {
            if (it->revents == 0) {
                ++it;
                continue;
            }
            // revents may also hold a hang-up, for which read returns first the remaining bytes
            // and then 0. Anything not above 0 closes the pipe and drops its entry; erase gives
            // the next entry, so the iterator is not advanced there.
            auto count = ::read(it->fd, buffer.data(), buffer.size());
            if (count > 0) {
                (it->fd == err_pipe[0] ? run.err : run.out)
                    .append(buffer.data(), static_cast<std::size_t>(count));
                ++it;
            } else {
                ::close(it->fd);
                it = fds.erase(it);
            }
        }
    }
    // Waiting comes after the pipes are drained, because a child blocked on a full pipe would
    // never exit.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Follows the shell's convention, so that death by SIGPIPE, signal 13, shows as 141 and not as
    // an ordinary exit status.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// An environment whose every default location lies in `home`.
std::vector<std::string> isolated_environment(const fs::path& home) {
    // The child sees HOME and, if set, PATH and nothing else, so configuration variables of the
    // person running the tests cannot leak in. The directory named by home does not have to exist.
    std::vector<std::string> environment{"HOME=" + home.string()};
    if (const char* path = std::getenv("PATH")) environment.push_back(std::string("PATH=") + path);
    return environment;
}

// is_directory has to come first: is_empty throws on a path that does not exist, while this should
// just be false.
bool is_empty_directory(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

TEST(Entry, ExitStatusesAndMessagesOfTheFirstWords) {
    // Rendered by the same function the program links, so the cases check when and where help is
    // printed and not its wording.
    const std::string general_help = tavrok::cli::render_help(tavrok::cli::HelpTopic::General, false) + "\n";
    // With err_exact set, err_prefix is the whole of standard error; otherwise it is just the
    // start. err_absent, unless empty, must appear nowhere in it: the cases use
    // <RUNNER_CONFIG_PATH>, part of the runner's usage line, to show that the refusal came from
    // somewhere else.
    struct Case {
        std::vector<std::string> words;
        int status;
        std::optional<std::string> out;  // exact, when given
        std::string err_prefix;
        bool err_exact = false;
        std::string err_absent = {};
    };
    const Case cases[] = {
        {{}, 0, general_help, "", true},
        {{"--help"}, 0, general_help, "", true},
        {{"__libzerp-runner"}, 1, "", std::string(kRunnerUsageError), true},
        {{"__libzerp-runner", "a", "b"}, 1, "", std::string(kRunnerUsageError), true},
        {{"__libzerp-runner", "a", "b", "c"}, 1, "", std::string(kRunnerUsageError), true},
        // Exactly one path: the runner body runs and fails on the missing configuration.
        {{"__libzerp-runner", "/nonexistent/libzerp-runner.json"},
         1,
         "",
         "tavrok error: ",
         false,
         "<RUNNER_CONFIG_PATH>"},
        // Anywhere but first the runner word is the grammar's.
        {{"box", "__libzerp-runner"},
         1,
         "",
         "tavrok error: invalid configuration: ",
         false,
         "<RUNNER_CONFIG_PATH>"},
        {{"frobnicate"}, 1, "", "tavrok error: invalid configuration: "},
        {{"help", "no-such-topic"}, 1, "", "tavrok error: invalid configuration: unsupported help topic"},
    };
    for (const auto& c : cases) {
        // A fresh directory for each case, so that the emptiness check below sees only what this
        // one run created.
        TempDir temp;
        auto run = run_tavrok(c.words, isolated_environment(temp.path()));
        std::string name =
            c.words.empty() ? "(no words)" : c.words.front() + (c.words.size() > 1 ? " ..." : "");
        EXPECT_EQ(run.status, c.status) << name << "\n" << run.err;
        if (c.out) {
            EXPECT_EQ(run.out, *c.out) << name;
        }
        if (c.err_exact) {
            EXPECT_EQ(run.err, c.err_prefix) << name;
        } else {
            // This fixes the first prefix at position 0, so the search from position 1 can find
            // only a second one.
            EXPECT_TRUE(run.err.starts_with(c.err_prefix)) << name << ": " << run.err;
            // One error line block, printed once.
            EXPECT_EQ(run.err.find("tavrok error: ", 1), std::string::npos) << name << ": " << run.err;
        }
        if (!c.err_absent.empty()) {
            EXPECT_EQ(run.err.find(c.err_absent), std::string::npos) << name << ": " << run.err;
        }
        // Nothing ran that would read the configuration or create a state directory.
        if (c.status != 0) {
            EXPECT_TRUE(is_empty_directory(temp.path())) << name;
        }
    }
}

TEST(Entry, AnUnknownCommandCreatesNothingAtTheConfiguredPaths) {
    TempDir temp;
    // Neither home nor the four paths below are created here. All lie directly or one level down
    // in temp, so creating any of them would leave an entry there.
    auto environment = isolated_environment(temp.path() / "home");
    environment.push_back("TAVROK_STATE_DIR=" + (temp.path() / "state").string());
    environment.push_back("TAVROK_CONFIG=" + (temp.path() / "config" / "config.json").string());
    environment.push_back("XDG_STATE_HOME=" + (temp.path() / "xdg-state").string());
    environment.push_back("XDG_CONFIG_HOME=" + (temp.path() / "xdg-config").string());
    auto run = run_tavrok({"frobnicate", "start"}, environment);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("tavrok error: invalid configuration: ")) << run.err;
    EXPECT_TRUE(is_empty_directory(temp.path()));
}

TEST(Entry, AHelpPageThatCannotBeWrittenFailsWithItsContext) {
    struct Case {
        Output output;
        std::string err;
    };
    const Case cases[] = {
        {Output::Closed, "tavrok error: writing help output: Bad file descriptor (os error 9)\n"},
        // SIGPIPE is ignored: the failed write is an error, not a death by signal.
        {Output::BrokenPipe, "tavrok error: writing help output: Broken pipe (os error 32)\n"},
    };
    for (const auto& c : cases) {
        TempDir temp;
        // No words means the general help page, so the command has nothing to do but write it.
        // Standard error stays captured and must hold the complaint alone.
        auto run = run_tavrok({}, isolated_environment(temp.path()), c.output);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
    }
}

// ---------------------------------------------------------------------------------------------
// Against a real daemon started through the same entry (`tavrok-standin daemon`), with fake
// runners standing in for VMs.

class EntryWithDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        // GoogleTest does not run the test body after a fatal failure in SetUp, so the tests can
        // count on a listening daemon and a written configuration.
        ASSERT_TRUE(fixture_.daemon->wait_listening()) << fixture_.daemon->stderr_text();
        endpoint_ = "ws://127.0.0.1:" + std::to_string(fixture_.daemon->port());
        config_path_ = fixture_.temp.path() / "config.json";
        write_config(endpoint_, fixture_.admin.token);
    }

    // The file is truncated on each call, so a test can switch endpoint or token between two
    // commands while the daemon keeps running. The values go into the JSON without escaping, so
    // they must not contain quotes or backslashes.
    void write_config(const std::string& endpoint, const std::string& token) {
        tavrok::host::UserConfig config{1, fixture_.admin.uuid, token, endpoint};
        std::ofstream(config_path_, std::ios::trunc)
            << "{\"version\":1,\"admin_uuid\":\"" << config.admin_uuid.hyphenated() << "\",\"admin_token\":\""
            << config.admin_token << "\",\"endpoint\":\"" << config.endpoint << "\"}";
        // The file holds the admin token, so its mode is set to 0600 whatever the umask. The
        // stream above is a temporary and already closed here.
        fs::permissions(config_path_, fs::perms::owner_read | fs::perms::owner_write);
    }

    // Uses the daemon's own state directory and the current config.json, so a write_config call
    // before it decides where the command connects.
    RunResult tavrok(const std::vector<std::string>& words) {
        auto environment = isolated_environment(fixture_.temp.path() / "home");
        environment.push_back("TAVROK_CONFIG=" + config_path_.string());
        environment.push_back("TAVROK_STATE_DIR=" + fixture_.state_dir.string());
        return run_tavrok(words, environment);
    }

    // A new BOX, started.
    std::string running_box() {
        auto created = tavrok({"box", "new"});
        EXPECT_EQ(created.status, 0) << created.err;
        // The match refers to positions inside created.out, so created must outlive it;
        // match.str() below makes the copy that is returned.
        std::smatch match;
        static const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
        if (!std::regex_search(created.out, match, kUuid)) {
            // ASSERT macros cannot be used in a function that returns a value, so a missing id is
            // recorded here and returned as an empty string. That is why callers check for empty
            // before they go on.
            ADD_FAILURE() << "no BOX id in: " << created.out;
            return {};
        }
        std::string box_id = match.str();
        auto started = tavrok({"box", "start", box_id});
        EXPECT_EQ(started.status, 0) << started.err;
        return box_id;
    }

    DaemonFixture fixture_;
    std::string endpoint_;
    fs::path config_path_;
};

TEST_F(EntryWithDaemon, BoxExecExitsWithTheGuestCommandsStatus) {
    auto box_id = running_box();
    ASSERT_FALSE(box_id.empty());
    struct Case {
        std::string command;
        int status;
        std::string out;
        std::string err;
    };
    // The first case shows that the two streams stay apart. The second has no final line feed and
    // a status of 3, so output must arrive unchanged and complete even when the guest command
    // fails.
    const Case cases[] = {
        {"echo hello; echo oops >&2", 0, "hello\n", "oops\n"},
        {"printf partial; exit 3", 3, "partial", ""},
    };
    for (const auto& c : cases) {
        auto run = tavrok({"box", "exec", box_id, "bash", c.command});
        EXPECT_EQ(run.status, c.status) << c.command << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.command;
        EXPECT_EQ(run.err, c.err) << c.command;
    }
}

TEST_F(EntryWithDaemon, AFailedCommandPrintsOneErrorAndExitsOne) {
    // The BOX is created and started while the configuration is still good; the cases below
    // overwrite it.
    auto box_id = running_box();
    ASSERT_FALSE(box_id.empty());
    struct Case {
        std::string name;
        std::string endpoint;
        std::string token;
        std::string err_contains;
    };
    const Case cases[] = {
        {"no daemon there", "ws://127.0.0.1:1", fixture_.admin.token, "connecting tavrok websocket"},
        {"wrong token", endpoint_, std::string(64, '0'), "authentication failed"},
    };
    for (const auto& c : cases) {
        write_config(c.endpoint, c.token);
        // The guest command would end with 3, so an exit status of 1 shows that the failure is the
        // program's own and not one passed on from the guest.
        auto run = tavrok({"box", "exec", box_id, "bash", "exit 3"});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_TRUE(run.err.starts_with("tavrok error: ")) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find(c.err_contains), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.err.find("tavrok error: ", 1), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "") << c.name;
    }
}

}  // namespace

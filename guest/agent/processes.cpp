// Execs and shells. Children are made with fork+exec: everything the child needs (argv, envp,
// the resolved program, the working directory) is built before the fork, so the child runs only
// async-signal-safe calls in this threaded process.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "agent.hpp"
#include "base/fd.hpp"
#include "host/base64.hpp"

namespace tavrok::guest_agent {

namespace {

namespace ev = guest_rpc::guest_event;
namespace rq = guest_rpc::guest_request;
using Clock = std::chrono::steady_clock;

constexpr const char* kStandardPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// Upper bound for one read, and so for the raw bytes in one output event; also the size of the
// stack buffers below.
constexpr std::size_t kChunkBytes = 64 * 1024;
// A closed shell gets this long after SIGHUP before its process group is killed.
constexpr auto kShellCloseGrace = std::chrono::seconds(2);
// After an exec's process ends, output still buffered in its pipes is read until they close or
// stay quiet this long (a background child may hold them open).
constexpr int kDrainQuietMs = 100;

// Where a child failed before its program ran, reported through a close-on-exec pipe.
struct ChildFailure {
    // Decides the wording in failure_text, where any value without a case of its own reads as a
    // failed start.
    int stage;  // 1: chdir, 2: execve, 3: credentials, 4: terminal
    int error;
};

// All that the child needs, owned by the parent. `argv` and `envp` point into the strings of
// `argv_text` and `env_text`, so a plan may be moved, which keeps the vectors' storage in place,
// but a copy would still point into the original.
struct ChildPlan {
    std::string program;   // as requested, for messages
    std::string resolved;  // what execve gets
    std::string cwd;
    std::vector<std::string> argv_text;
    std::vector<std::string> env_text;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
    rlim_t max_processes = 0;
};

ChildPlan make_plan(const AgentConfig& config, const std::string& program,
                    const std::vector<std::string>& args, const host::json::StringMap& env,
                    const std::string& cwd) {
    ChildPlan plan;
    plan.program = program;
    plan.cwd = cwd.empty() ? config.workspace.string() : resolve_guest_path(config, cwd).string();
    // Only these defaults and the request's own variables reach the program; the agent's
    // environment is not passed on. A request entry with the same key replaces the default.
    std::map<std::string, std::string> merged{
        {"HOME", config.workspace.string()}, {"PATH", kStandardPath}, {"LANG", "C.UTF-8"}};
    for (const auto& [key, value] : env) merged[key] = value;
    for (const auto& [key, value] : merged) plan.env_text.push_back(key + "=" + value);
    plan.argv_text.push_back(program);
    plan.argv_text.insert(plan.argv_text.end(), args.begin(), args.end());
    // Pointers are taken only once the text vectors are full: a later push_back could move the
    // strings and leave them dangling. execve needs the null that ends each array.
    for (auto& text : plan.argv_text) plan.argv.push_back(text.data());
    plan.argv.push_back(nullptr);
    for (auto& text : plan.env_text) plan.envp.push_back(text.data());
    plan.envp.push_back(nullptr);

    // A bare name is looked up in the child's PATH; a name with a slash is taken as it is,
    // relative ones from the child's working directory.
    plan.resolved = program;
    if (!program.empty() && program.find('/') == std::string::npos) {
        // The merged value, so a PATH in the request decides the lookup as well as what the
        // program sees.
        std::string_view path = merged["PATH"];
        while (true) {
            auto colon = path.find(':');
            auto dir = path.substr(0, colon);
            // An empty PATH element stands for the current directory: `/usr/bin::/bin` tries
            // /usr/bin, then `.`, then /bin.
            auto candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                plan.resolved = candidate;
                break;
            }
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
    }
    plan.drop = config.drop_privileges;
    plan.uid = config.uid;
    plan.gid = config.gid;
    plan.max_processes = config.max_processes;
    return plan;
}

// Runs in the forked child and must be called directly after the failing call, since it reads
// errno first. The record is far below PIPE_BUF, so it arrives whole. _exit skips the exit
// handlers and buffers copied from the agent.
[[noreturn]] void child_fail(int report_fd, int stage) {
    ChildFailure failure{stage, errno};
    [[maybe_unused]] auto n = ::write(report_fd, &failure, sizeof failure);
    _exit(127);
}

// In the child, after its descriptors are in place.
[[noreturn]] void child_exec(const ChildPlan& plan, int report_fd) {
    // Blocked signals and ignored ones survive execve. The agent ignores SIGPIPE, and a program
    // that inherited this would get EPIPE where it expects to be ended by the signal.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    if (plan.drop) {
        // The limit first: once the user is dropped, a hard limit can no longer be raised.
        rlimit limit{plan.max_processes, plan.max_processes};
        // Groups go first and the user last, because after setuid the process may no longer change
        // its groups. If any call fails, the program is not started with the agent's rights.
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(plan.gid) != 0 || ::setuid(plan.uid) != 0) {
            child_fail(report_fd, 3);
        }
    }
    // After the credentials change, so the directory is entered with the user's permissions. It
    // also comes before execve, which lets a relative program path start from here.
    if (::chdir(plan.cwd.c_str()) != 0) child_fail(report_fd, 1);
    ::execve(plan.resolved.c_str(), plan.argv.data(), plan.envp.data());
    child_fail(report_fd, 2);
}

std::string failure_text(const ChildPlan& plan, ChildFailure failure) {
    switch (failure.stage) {
        case 1:
            return os_error_text("changing to working directory", plan.cwd, failure.error);
        case 3:
            return os_error_text("dropping privileges for", plan.program, failure.error);
        case 4:
            return os_error_text("opening terminal for", plan.program, failure.error);
        default:
            return os_error_text("failed to start", plan.program, failure.error);
    }
}

// Waits for the child's report: nothing when its program is running.
std::optional<ChildFailure> read_child_report(base::Fd report) {
    ChildFailure failure{};
    ssize_t n;
    do n = ::read(report.get(), &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof failure)) return failure;
    return std::nullopt;
}

std::string to_base64(const char* data, std::size_t size) {
    return host::encode_base64_payload(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size));
}

void send_output(Connection& connection, const host::Uuid& exec_id, host::ExecStream stream, const char* data,
                 std::size_t size) {
    connection.send(ev::ExecOutput{.exec_id = exec_id, .stream = stream, .data = to_base64(data, size)});
}

// Reads one chunk from `fd` into an output event; false at end of file or on error.
bool forward_chunk(Connection& connection, const host::Uuid& exec_id, host::ExecStream stream, int fd) {
    char buffer[kChunkBytes];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    send_output(connection, exec_id, stream, buffer, static_cast<std::size_t>(n));
    return true;
}

// Called through syscall, so it does not depend on the C library having a wrapper. Gives -1 when
// the kernel cannot open one, and run_exec then polls for the exit.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Runs one command on its own thread: start it, forward its output while watching the exit and the
// time-out, drain the pipes, then send the exit event. That event comes last on each path, after
// all output sent for the command.
void run_exec(const AgentConfig& config, const std::shared_ptr<Connection>& connection,
              const rq::Exec& request) {
    const auto& exec_id = request.exec_id;
    // A command that cannot start still looks like one that ran: the reason goes to its error
    // stream and the exit code is 127, as shells use for a command not found.
    auto fail = [&](const std::string& reason) {
        auto text = reason + "\n";
        send_output(*connection, exec_id, host::ExecStream::Stderr, text.data(), text.size());
        connection->send(ev::ExecExit{.exec_id = exec_id, .status = host::ExecStatus::exit_code(127)});
    };
    auto plan = make_plan(config, request.request.program, request.request.args, request.request.env,
                          request.request.cwd);
    // All ends are close-on-exec; dup2 gives the child copies at 1 and 2 without that flag, so
    // only those stay open in the program.
    base::Pipe out, err, report;
    for (base::Pipe* ends : {&out, &err, &report}) {
        if (const int error = base::open_pipe(*ends, O_CLOEXEC); error != 0)
            return fail(os_error_text("creating output pipe for", plan.program, error));
    }
    // Input is /dev/null, so a command that reads gets end of file at once and not the agent's own
    // input.
    base::Fd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t pid = ::fork();
    if (pid == 0) {
        // Its own process group, so that a time-out reaches everything the command started.
        ::setpgid(0, 0);
        if (null_fd.valid()) ::dup2(null_fd.get(), 0);
        ::dup2(out.write.get(), 1);
        ::dup2(err.write.get(), 2);
        child_exec(plan, report.write.get());
    }
    // Kept before the descriptors are closed, as closing may change errno.
    int fork_error = errno;
    // The child holds the write ends now: ours go, so that its exit ends the reads.
    null_fd.reset();
    out.write.reset(), err.write.reset(), report.write.reset();
    if (pid < 0) return fail(os_error_text("failed to start", plan.program, fork_error));
    ::setpgid(pid, pid);  // also from here, so that a kill cannot precede the child's own call
    // Blocks until the program has started or the child has failed. A failed child is reaped here,
    // so that it does not stay a zombie.
    if (auto failure = read_child_report(std::move(report.read))) {
        ::waitpid(pid, nullptr, 0);
        return fail(failure_text(plan, *failure));
    }

    // Becomes readable when the process ends, so a single poll can wait for output, exit and
    // deadline together.
    const base::Fd pidfd(pidfd_open(pid));
    const int out_fd = out.read.get(), err_fd = err.read.get();
    // Starts once the program is running, so the time spent on the fork and the start report does
    // not count. No value means no limit.
    std::optional<Clock::time_point> deadline;
    if (request.request.timeout_ms)
        deadline = Clock::now() + std::chrono::milliseconds(*request.request.timeout_ms);
    std::optional<Clock::time_point> kill_at;  // set once the time-out has struck
    bool timed_out = false;
    bool out_open = true, err_open = true, exited = false;
    int wait_status = 0;

    while (!exited) {
        int timeout = -1;
        auto now = Clock::now();
        // First the deadline, then the end of the grace. After SIGKILL both are out of the way,
        // `next` is empty, and poll waits for the exit without a limit.
        auto next = timed_out ? kill_at : deadline;
        if (next) {
            // Rounded up: with 0.4 ms left, rounding down would give 0 and spin until the
            // deadline. A moment already past gives 0, and the checks below act at once.
            timeout = static_cast<int>(
                std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));
        }
        if (!pidfd.valid() && (timeout < 0 || timeout > 50)) timeout = 50;  // no pidfd: poll for the exit
        // poll skips negative descriptors, so a closed stream or a missing pidfd needs no special
        // case. Leaving a closed pipe in would wake the loop over and over.
        pollfd fds[3] = {{out_open ? out_fd : -1, POLLIN, 0},
                         {err_open ? err_fd : -1, POLLIN, 0},
                         {pidfd.get(), POLLIN, 0}};
        int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            if (fds[0].revents)
                out_open = forward_chunk(*connection, exec_id, host::ExecStream::Stdout, out_fd);
            if (fds[1].revents)
                err_open = forward_chunk(*connection, exec_id, host::ExecStream::Stderr, err_fd);
        }
        if (!pidfd.valid() || (ready > 0 && fds[2].revents)) {
            // With a pidfd the exit is already known and the wait returns at once; without one,
            // WNOHANG keeps the loop going while the command runs.
            if (::waitpid(pid, &wait_status, pidfd.valid() ? 0 : WNOHANG) == pid) exited = true;
        }
        now = Clock::now();
        // Checked on each pass, not only when poll times out, so a command that keeps writing
        // still meets its deadline.
        if (!exited && !timed_out && deadline && now >= *deadline) {
            timed_out = true;
            ::kill(-pid, SIGTERM);
            // With a time-out of 5000 ms and a grace of 2000, SIGTERM goes out at about 5 s and
            // SIGKILL at about 7 s. A grace of 0 sends both in the same pass.
            kill_at = now + std::chrono::milliseconds(request.request.kill_grace_ms);
        }
        // Sent while the process is not yet reaped, so its number, and with it the group's, still
        // belongs to this command.
        if (!exited && timed_out && kill_at && now >= *kill_at) {
            ::kill(-pid, SIGKILL);
            kill_at.reset();
        }
    }
    if (timed_out) ::kill(-pid, SIGKILL);  // whatever the command left behind in its group
    while (out_open || err_open) {
        pollfd fds[2] = {{out_open ? out_fd : -1, POLLIN, 0}, {err_open ? err_fd : -1, POLLIN, 0}};
        // The quiet time starts anew with each poll. A closed pipe ends its stream through
        // forward_chunk, so a command with nothing left running does not wait it out.
        if (::poll(fds, 2, kDrainQuietMs) <= 0) break;
        if (fds[0].revents) out_open = forward_chunk(*connection, exec_id, host::ExecStream::Stdout, out_fd);
        if (fds[1].revents) err_open = forward_chunk(*connection, exec_id, host::ExecStream::Stderr, err_fd);
    }

    // Stays when a signal ended the command. A time-out wins over the wait status, even if the
    // command answered SIGTERM by exiting with 0.
    host::ExecStatus status = host::ExecStatus::killed();
    if (timed_out)
        status = host::ExecStatus::timeout();
    else if (WIFEXITED(wait_status)) {
        int code = WEXITSTATUS(wait_status);
        status = code == 0 ? host::ExecStatus::success() : host::ExecStatus::exit_code(code);
    }
    connection->send(ev::ExecExit{.exec_id = exec_id, .status = status});
}

// --- shells

struct PendingInput {
    // Each queued input carries its request, because the writer thread answers it only after the
    // bytes are written.
    std::string request_id;
    std::vector<std::uint8_t> bytes;
};

// Shared by the thread in run_shell, the input writer, hang_up and the request handlers. Each
// holds a shared_ptr, so the terminal stays open for as long as one of them uses it.
struct Shell {
    base::Fd master;
    // Set before the shell enters `shells` and not changed after, so it is read without a lock. It
    // is also the process group's number, as the child calls setsid.
    pid_t pid = 0;
    // Compared by address in close_shells_of and not dereferenced. run_shell holds the connection
    // while the shell is registered, so the address cannot be reused in that time.
    const Connection* owner = nullptr;
    std::mutex mutex;  // guards `exited` against signalling a reaped process group
    bool exited = false;
    // Input goes through the shell's own writer, in order, so that a shell that does not read
    // (a full terminal buffer) never holds up the connection's other requests.
    std::mutex input_mutex;
    std::condition_variable input_ready;
    std::deque<PendingInput> input;
    // Set under input_mutex when the shell has ended. From then on no input is queued, and the
    // writer returns once the queue is empty.
    bool input_closed = false;
};

// Guards the map alone. It is released before a shell's own mutexes are taken, so no lock order
// has to be kept between them.
std::mutex shells_mutex;
std::map<std::string, std::shared_ptr<Shell>> shells;

// The returned pointer keeps the shell alive even if it is erased right after; the caller must
// still expect that the shell has ended.
std::shared_ptr<Shell> find_shell(const host::Uuid& id) {
    std::lock_guard lock(shells_mutex);
    auto it = shells.find(id.hyphenated());
    return it == shells.end() ? nullptr : it->second;
}

// SIGHUP now, SIGKILL after the grace if the shell is still there.
void hang_up(const std::shared_ptr<Shell>& shell) {
    {
        std::lock_guard lock(shell->mutex);
        // Once reaped, the number may belong to other processes, so nothing is sent. Otherwise
        // SIGCONT follows SIGHUP, since a stopped process acts on the hang-up only when continued.
        if (shell->exited) return;
        ::kill(-shell->pid, SIGHUP);
        ::kill(-shell->pid, SIGCONT);
    }
    // A thread of its own, so the request or the closing connection does not wait out the grace.
    // It looks every 50 ms and ends early when the shell is gone.
    std::thread([shell] {
        auto until = Clock::now() + kShellCloseGrace;
        while (Clock::now() < until) {
            {
                std::lock_guard lock(shell->mutex);
                if (shell->exited) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::lock_guard lock(shell->mutex);
        // Tested again under the lock, because the shell may have been reaped since the last look.
        if (!shell->exited) ::kill(-shell->pid, SIGKILL);
    }).detach();
}

void write_shell_input(Shell& shell, Connection& connection, const host::Uuid& session) {
    for (;;) {
        PendingInput pending;
        {
            std::unique_lock lock(shell.input_mutex);
            shell.input_ready.wait(lock, [&] { return !shell.input.empty() || shell.input_closed; });
            // Empty here means closed. Input still queued at the close is taken first, so each
            // request in the queue gets an answer.
            if (shell.input.empty()) return;
            pending = std::move(shell.input.front());
            shell.input.pop_front();
        }
        // The lock is released by now: this write can block while the shell does not read, and
        // handle_shell_input must still be able to queue.
        std::size_t done = 0;
        int error = 0;
        while (done < pending.bytes.size()) {
            ssize_t n = ::write(shell.master.get(), pending.bytes.data() + done, pending.bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // A write that returns 0 would repeat forever, so it is treated as an error. Later
                // queue entries are still tried after a failure.
                error = n < 0 ? errno : EIO;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (error != 0)
            connection.send_error(pending.request_id,
                                  os_error_text("writing to shell", session.hyphenated(), error));
        else
            connection.send(ev::Ack{pending.request_id});
    }
}

// Runs a shell from start to end on its own thread. It registers the shell, answers the request,
// forwards the terminal's output until it closes, reaps the process, removes the entry and reports
// the exit code last.
void run_shell(const AgentConfig& config, const std::shared_ptr<Connection>& connection,
               const rq::OpenShell& request) {
    auto fail = [&](const std::string& reason) { connection->send_error(request.request_id, reason); };
    auto plan = make_plan(config, request.request.program, request.request.args, request.request.env,
                          request.request.cwd);
    // O_NOCTTY keeps the terminal from becoming the agent's own controlling terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return fail(os_error_text("opening pseudo-terminal for", plan.program, errno));
    auto shell = std::make_shared<Shell>();
    shell->master.reset(master);
    shell->owner = connection.get();
    char slave_name[128];
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, slave_name, sizeof slave_name) != 0) {
        return fail(os_error_text("opening pseudo-terminal for", plan.program, errno));
    }
    // Lets the program, which runs as this user, open its terminal again by name.
    if (plan.drop) [[maybe_unused]]
        auto r = ::chown(slave_name, plan.uid, plan.gid);
    // Set before the fork, so the program finds a usable size from the start; handle_resize_shell
    // changes it later.
    winsize size{.ws_row = 24, .ws_col = 80, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(master, TIOCSWINSZ, &size);
    base::Pipe report;
    if (const int error = base::open_pipe(report, O_CLOEXEC); error != 0)
        return fail(os_error_text("failed to start", plan.program, error));

    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened after setsid, because only a session leader without a controlling terminal can
        // take one. The same call makes the process number the group number, which hang_up
        // signals.
        int slave = ::open(slave_name, O_RDWR);
        if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(report.write.get(), 4);
        ::dup2(slave, 0), ::dup2(slave, 1), ::dup2(slave, 2);
        // If the open itself returned 0, 1 or 2, that descriptor is one of the standard streams
        // and must stay open.
        if (slave > 2) ::close(slave);  // the child, between fork and exec: no destructor runs here
        child_exec(plan, report.write.get());
    }
    int fork_error = errno;
    report.write.reset();
    if (pid < 0) return fail(os_error_text("failed to start", plan.program, fork_error));
    if (auto failure = read_child_report(std::move(report.read))) {
        ::waitpid(pid, nullptr, 0);
        return fail(failure_text(plan, *failure));
    }
    shell->pid = pid;
    auto key = request.session_id.hyphenated();
    std::shared_ptr<Shell> replaced;
    {
        // Registered before the opening is answered, so that input sent right after it finds it.
        std::lock_guard lock(shells_mutex);
        auto& slot = shells[key];
        // A session id that is already in use passes to the new shell. The old one is moved out
        // here and hung up after the lock is released.
        replaced = std::move(slot);
        slot = shell;
    }
    if (replaced) hang_up(replaced);
    // Sent before the writer starts and before any output is read, so the client sees the opening
    // ahead of this shell's output and input answers.
    connection->send(ev::ShellOpened{.request_id = request.request_id, .session_id = request.session_id});
    // The session id is copied and both pointers are shared, because this thread can outlast
    // run_shell and its request.
    std::thread([shell, connection, session = request.session_id] {
        write_shell_input(*shell, *connection, session);
    }).detach();

    // Standard output and error both arrive through the terminal, so shell output carries no
    // stream name.
    char buffer[kChunkBytes];
    for (;;) {
        ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO once every holder of the terminal's other side has closed it
        connection->send(ev::ShellOutput{.session_id = request.session_id,
                                         .data = to_base64(buffer, static_cast<std::size_t>(n))});
    }
    // Wait for the end without reaping, so that the process group cannot be reused while a
    // close may still signal it; then reap under the lock.
    siginfo_t info{};
    ::waitid(P_PID, pid, &info, WEXITED | WNOWAIT);
    int wait_status = 0;
    {
        // Returns at once, as waitid has seen the exit. Reaping and setting `exited` under one
        // lock means hang_up either signals a process not yet reaped or sees that it has ended.
        std::lock_guard lock(shell->mutex);
        ::waitpid(pid, &wait_status, 0);
        shell->exited = true;
    }
    {
        std::lock_guard lock(shells_mutex);
        auto it = shells.find(key);
        // The comparison matters after a replacement: the entry then belongs to the newer shell
        // and must stay.
        if (it != shells.end() && it->second == shell) shells.erase(it);
    }
    {
        // Taken so that an input is either queued before the close, and then answered by the
        // writer, or refused by handle_shell_input.
        std::lock_guard lock(shell->input_mutex);
        shell->input_closed = true;
    }
    shell->input_ready.notify_all();
    // Follows the shell convention for signals: SIGHUP, 1, gives 129 and SIGKILL, 9, gives 137.
    int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    connection->send(ev::ShellExit{.session_id = request.session_id, .code = code});
}

std::string unknown_session(const host::Uuid& id) { return "unknown shell session " + id.hyphenated(); }

}  // namespace

void handle_exec(const AgentConfig& config, std::shared_ptr<Connection> connection, rq::Exec request) {
    // A thread for each command, so the connection can go on reading requests. `config` is held by
    // reference and must outlive the detached thread; it lives in main, which does not return
    // while connections are served.
    std::thread([&config, connection = std::move(connection), request = std::move(request)] {
        run_exec(config, connection, request);
    }).detach();
}

void handle_open_shell(const AgentConfig& config, std::shared_ptr<Connection> connection,
                       rq::OpenShell request) {
    std::thread([&config, connection = std::move(connection), request = std::move(request)] {
        run_shell(config, connection, request);
    }).detach();
}

void handle_shell_input(Connection& connection, const rq::ShellInput& request) {
    auto shell = find_shell(request.session_id);
    if (!shell) return connection.send_error(request.request_id, unknown_session(request.session_id));
    // Decoded before the lock is taken, so a large payload does not delay the writer.
    auto bytes = host::decode_base64_payload(request.data);
    if (!bytes) return connection.send_error(request.request_id, bytes.error().text());
    {
        std::lock_guard lock(shell->input_mutex);
        if (!shell->input_closed) {
            shell->input.push_back(PendingInput{request.request_id, std::move(*bytes)});
            shell->input_ready.notify_one();
            // No answer here: the writer sends the Ack once all bytes are written, or the error if
            // they cannot be.
            return;
        }
    }
    // Reached when the shell ended after find_shell returned it; the client gets the same error as
    // for an id that is not registered.
    connection.send_error(request.request_id, unknown_session(request.session_id));
}

void handle_resize_shell(Connection& connection, const rq::ResizeShell& request) {
    auto shell = find_shell(request.session_id);
    if (!shell) return connection.send_error(request.request_id, unknown_session(request.session_id));
    winsize size{.ws_row = request.rows, .ws_col = request.cols, .ws_xpixel = 0, .ws_ypixel = 0};
    // The kernel sends SIGWINCH to the terminal's foreground group when the size changes, so
    // programs redraw without help from the agent.
    if (::ioctl(shell->master.get(), TIOCSWINSZ, &size) != 0) {
        return connection.send_error(request.request_id,
                                     os_error_text("resizing shell", request.session_id.hyphenated(), errno));
    }
    connection.send(ev::Ack{request.request_id});
}

void handle_close_shell(Connection& connection, const rq::CloseShell& request) {
    auto shell = find_shell(request.session_id);
    if (!shell) return connection.send_error(request.request_id, unknown_session(request.session_id));
    hang_up(shell);
    // Confirms that the hang-up was sent, not that the shell has ended; the end is reported by
    // ShellExit.
    connection.send(ev::Ack{request.request_id});
}

// Hangs up each shell opened through this connection. They are collected under the lock and
// signalled after it, and each shell's own thread removes its entry.
void close_shells_of(const Connection& connection) {
    std::vector<std::shared_ptr<Shell>> owned;
    {
        std::lock_guard lock(shells_mutex);
        for (auto& [key, shell] : shells) {
            if (shell->owner == &connection) owned.push_back(shell);
        }
    }
    for (auto& shell : owned) hang_up(shell);
}

}  // namespace tavrok::guest_agent

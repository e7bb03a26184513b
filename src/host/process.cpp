/*
 * Starts external programs and sees to it that their exit is collected. spawn turns a ProcessSpec
 * into posix_spawn attributes and file actions; spawn_process wraps the resulting pid in a
 * ChildProcess, while run_process drains the captured pipes and then reaps. In ChildProcess a pid_
 * of -1 means there is no child to wait for or kill, and the code resets it as soon as the child
 * is reaped, moved away or detached, because the kernel may then give the number to another
 * process.
 */
#include "host/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cerrno>
#include <utility>

#include "base/fd.hpp"

extern char** environ;

namespace tavrok::host {
namespace {

using base::Fd;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // These record which init calls succeeded; destroying an object that was never initialised is
    // undefined.
    bool attr_ready = false;
    bool actions_ready = false;
    ~SpawnSetup() {
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// Relies on waitpid being called without options, so that only ended children are reported, not
// stopped ones. An exit with code 3 gives {3, none}, a death by SIGKILL gives {none, 9}.
ExitStatus decode_wait_status(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    return {std::nullopt, WTERMSIG(status)};
}

// Success uses up the pid: the caller must not wait on it or signal it again.
Result<ExitStatus> reap(pid_t pid, const std::string& program) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return io_failure(fmt::format("waiting for {}", program), IoError::last_os_error());
        }
    }
    return decode_wait_status(status);
}

// A spawned child with the read ends of its captured streams.
struct Spawned {
    pid_t pid = -1;
    Fd stdout_pipe;
    Fd stderr_pipe;
};

Result<Spawned> spawn(const ProcessSpec& spec, bool allow_capture) {
    const std::string context = fmt::format("spawning {}", spec.program);
    // The posix_spawn family returns its error number instead of setting errno, so the number is
    // passed in.
    const auto fail = [&](int error) { return io_failure(context, IoError::from_errno(error)); };

    SpawnSetup setup;
    if (int rc = posix_spawnattr_init(&setup.attr); rc != 0) return fail(rc);
    setup.attr_ready = true;
    if (int rc = posix_spawn_file_actions_init(&setup.actions); rc != 0) return fail(rc);
    setup.actions_ready = true;

    // The child starts with no blocked signals and SIGPIPE at its default, whatever this process set.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.new_session == NewSession::Yes) flags |= POSIX_SPAWN_SETSID;
    // The signal mask and ignored signals survive an exec. Without these two sets a child of a
    // process that ignores SIGPIPE would ignore it too, and go on after its reader has gone.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int rc = posix_spawnattr_setflags(&setup.attr, flags); rc != 0) return fail(rc);
    if (int rc = posix_spawnattr_setsigmask(&setup.attr, &empty); rc != 0) return fail(rc);
    if (int rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults); rc != 0) return fail(rc);

    Spawned spawned;
    // Write ends stay open in this process until the child has them; closed right after the spawn.
    std::array<Fd, 3> child_ends;
    const std::array<const Stdio*, 3> streams{&spec.stdin_stream, &spec.stdout_stream, &spec.stderr_stream};
    // The child carries out the actions in the order they are added here. With stdout captured and
    // stderr set to descriptor 1, descriptor 1 is already the pipe when it is copied to 2, so both
    // streams end up in the stdout pipe.
    for (int target = 0; target < 3; ++target) {
        const Stdio& stream = *streams[target];
        int rc = 0;
        switch (stream.kind) {
            case Stdio::Kind::Inherit:
                break;
            case Stdio::Kind::Null:
                rc = posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                      target == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::Kind::Descriptor:
                rc = posix_spawn_file_actions_adddup2(&setup.actions, stream.fd, target);
                break;
            case Stdio::Kind::Capture: {
                // Only run_process reads the pipes; a child started any other way would block once
                // its pipe was full.
                if (target == 0 || !allow_capture) return fail(EINVAL);
                base::Pipe ends;
                // Close-on-exec on both ends: only the dup2 below reaches the child.
                if (const int error = base::open_pipe(ends, O_CLOEXEC); error != 0) return fail(error);
                rc = posix_spawn_file_actions_adddup2(&setup.actions, ends.write.get(), target);
                (target == 1 ? spawned.stdout_pipe : spawned.stderr_pipe) = std::move(ends.read);
                // Must be closed when this function returns: a write end left open in this process
                // would keep collect from ever seeing end of file.
                child_ends[target] = std::move(ends.write);
                break;
            }
        }
        if (rc != 0) return fail(rc);
    }
    // dup2 onto the same number clears close-on-exec in the child only.
    for (int fd : spec.keep_fds) {
        if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, fd, fd); rc != 0) return fail(rc);
    }

    if (spec.other_fds == OtherFds::Close) {
        // Closing everything from 3 up would also close the descriptors to be kept, so the
        // combination is refused.
        if (!spec.keep_fds.empty()) return fail(EINVAL);
        // After the dup2 actions above: their sources go too, the streams stay.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) return fail(rc);
    }

    std::vector<std::string> argv_text;
    argv_text.reserve(spec.args.size() + 1);
    argv_text.push_back(spec.program);
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // Pointers are taken only after argv_text is complete, since growing it could move the
    // strings. It must also outlive the spawn call, which reads through them.
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);

    std::vector<std::string> env_text;
    std::vector<char*> envp;
    char** env = environ;
    // A present but empty list gives the child an empty environment; only an absent one passes on
    // this process's own.
    if (spec.environment) {
        env_text = *spec.environment;
        for (auto& entry : env_text) envp.push_back(entry.data());
        envp.push_back(nullptr);
        env = envp.data();
    }

    // "git" is searched for on PATH, "./git" is not.
    const bool search_path = spec.program.find('/') == std::string::npos;
    const int rc =
        search_path
            ? posix_spawnp(&spawned.pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), env)
            : posix_spawn(&spawned.pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), env);
    if (rc != 0) return fail(rc);
    return spawned;
}

// Reads both captured streams until each reports end of file; the streams are drained together so
// that a child filling one pipe never blocks while this side waits on the other.
Result<void> collect(Spawned& spawned, ProcessOutput& output, const std::string& program) {
    // poll skips entries with a negative descriptor; the loop uses this to retire a stream that
    // has ended.
    std::array<pollfd, 2> fds{pollfd{spawned.stdout_pipe.get(), POLLIN, 0},
                              pollfd{spawned.stderr_pipe.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&output.stdout_text, &output.stderr_text};
    char buffer[65536];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return io_failure(fmt::format("reading output of {}", program), IoError::last_os_error());
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only a hang-up, and
            // the read that follows then returns 0.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // One read per reported event, so it does not block while the other stream has data
            // waiting.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0) {
                // End of file needs every holder of the write end to close it, so a grandchild
                // that inherited the stream can keep this loop going after the child has ended.
                fds[i].fd = -1;
            } else if (errno != EINTR && errno != EAGAIN) {
                return io_failure(fmt::format("reading output of {}", program), IoError::last_os_error());
            }
        }
    }
    return {};
}

// Gives -1 on failure. The child is not yet reaped when this is called, so its pid cannot have
// passed to another process.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

ChildProcess::ChildProcess(pid_t pid, int pidfd, std::string program)
    : pid_(pid), pidfd_(pidfd), program_(std::move(program)) {}

// The source is left with -1 in both fields, so its destructor neither kills the child nor closes
// the pidfd.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      program_(std::move(other.program_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Assigning over a child that is still held kills and reaps that child first.
        release();
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::exchange(other.pidfd_, -1);
        program_ = std::move(other.program_);
    }
    return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::detach() {
    // From here on wait fails with ECHILD and signal with ESRCH.
    pid_ = -1;
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

void ChildProcess::release() {
    // The check matters: kill with -1 would signal every process this one may signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        // SIGKILL cannot be caught or ignored, so the child does end. Errors other than EINTR stop
        // the loop, as there is nothing left to collect.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
}

Result<ExitStatus> ChildProcess::wait() {
    if (pid_ <= 0) return io_failure(fmt::format("waiting for {}", program_), IoError::from_errno(ECHILD));
    auto status = reap(pid_, program_);
    // After a failed reap the pid is kept, so the destructor still tries to end the child.
    if (status) {
        pid_ = -1;
        if (pidfd_ >= 0) ::close(std::exchange(pidfd_, -1));
    }
    return status;
}

// The coroutine uses this object again after it resumes, so the object must stay alive and in
// place until then.
Task<Result<ExitStatus>> ChildProcess::async_wait() {
    const std::string context = fmt::format("waiting for {}", program_);
    if (pid_ <= 0) co_return io_failure(context, IoError::from_errno(ECHILD));
    if (pidfd_ >= 0) {
        // The descriptor object owns a duplicate, so that a wait abandoned half-way closes only its
        // own copy and never a number this object still holds.
        const int watched = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
        if (watched < 0) co_return io_failure(context, IoError::last_os_error());
        asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, watched);
        boost::system::error_code error;
        // A failed or cancelled wait arrives in error instead of as an exception; the child is
        // then still held and can be waited for again.
        co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return io_failure(context, IoError::from_errno(error.value()));
    }
    // The pidfd is readable once the child has ended, so this reaps without blocking.
    co_return wait();
}

Result<void> ChildProcess::signal(int signal_number) {
    // The pid is tested first so that -1 never reaches kill. A child that has ended but is not yet
    // reaped still accepts signals, so success does not prove that it is running.
    if (pid_ <= 0 || ::kill(pid_, signal_number) != 0) {
        return io_failure(fmt::format("signalling {}", program_),
                          pid_ <= 0 ? IoError::from_errno(ESRCH) : IoError::last_os_error());
    }
    return {};
}

Result<ChildProcess> spawn_process(const ProcessSpec& spec) {
    auto spawned = TRY(spawn(spec, false));
    // Without a pidfd (old kernels) async_wait falls back to a blocking reap.
    const int pidfd = open_pidfd(spawned.pid);
    return ChildProcess(spawned.pid, pidfd, spec.program);
}

Result<ProcessOutput> run_process(const ProcessSpec& spec) {
    auto spawned = TRY(spawn(spec, true));
    ProcessOutput output;
    // Output is drained before reaping: a child with more output than the pipe holds would never
    // end if this side waited for it first.
    auto collected = collect(spawned, output, spec.program);
    if (!collected) {
        // The child may be blocked on a full pipe: end it so that reaping cannot hang, and leave
        // no zombie behind.
        ::kill(spawned.pid, SIGKILL);
        (void)reap(spawned.pid, spec.program);
        return std::unexpected(std::move(collected).error());
    }
    // A non-zero exit code or a death by signal is not a failure here; the caller has to look at
    // status.
    output.status = TRY(reap(spawned.pid, spec.program));
    return output;
}

Task<Result<ProcessOutput>> run_process(asio::thread_pool& pool, ProcessSpec spec) {
    // Built before spec is moved into the work below, which leaves its program name unspecified.
    // The work owns its copy, so it does not depend on the caller's spec.
    const std::string context = fmt::format("spawning {}", spec.program);
    auto work = [spec = std::move(spec)] { return run_process(spec); };
    co_return co_await run_blocking(pool, context, std::move(work));
}

}  // namespace tavrok::host

#pragma once

// process.hpp: running external programs with posix_spawn (explicit argv, no shell): spawn a child,
// wait for it (blocking or through a pidfd on the event loop), or run it to the end collecting its
// exit status and captured output.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::host {

// What one of the child's standard streams is connected to.
struct Stdio {
    enum class Kind { Inherit, Null, Capture, Descriptor };
    Kind kind = Kind::Inherit;
    int fd = -1;  // for Descriptor: duplicated onto the stream in the child; the caller keeps it

    static Stdio inherit() { return {Kind::Inherit, -1}; }
    static Stdio null() { return {Kind::Null, -1}; }
    // Output streams only, and only through run_process.
    static Stdio capture() { return {Kind::Capture, -1}; }
    static Stdio descriptor(int fd) { return {Kind::Descriptor, fd}; }
};

enum class NewSession { No, Yes };

// What becomes of this process's descriptors above 2 that lack close-on-exec.
enum class OtherFds {
    Inherit,  // the child gets them
    Close,    // the child starts with its three streams only (no keep_fds allowed)
};

struct ProcessSpec {
    // A program name without a slash is looked up on PATH; a path is used as it is.
    std::string program;
    // argv[1..]; argv[0] is `program`.
    std::vector<std::string> args;
    // The whole environment as "KEY=value" entries; absent inherits this process's environment.
    std::optional<std::vector<std::string>> environment;
    NewSession new_session = NewSession::No;
    Stdio stdin_stream = Stdio::null();
    Stdio stdout_stream = Stdio::inherit();
    Stdio stderr_stream = Stdio::inherit();
    // Descriptors the child keeps at the same numbers (close-on-exec cleared in the child only).
    std::vector<int> keep_fds;
    OtherFds other_fds = OtherFds::Inherit;
};

// How a child ended: exactly one of exit_code and signal is set.
struct ExitStatus {
    std::optional<int> exit_code;
    std::optional<int> signal;

    bool success() const { return exit_code == 0; }
    bool operator==(const ExitStatus&) const = default;
};

struct ProcessOutput {
    ExitStatus status;
    std::string stdout_text;  // empty unless captured
    std::string stderr_text;
};

// A started child. Reaps it on wait; a child never waited for is killed and reaped by the
// destructor so that no zombie is left behind.
class ChildProcess {
public:
    ChildProcess(pid_t pid, int pidfd, std::string program);
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    const std::string& program() const { return program_; }

    // Blocks until the child ends. Failure: Io "waiting for {program}".
    Result<ExitStatus> wait();
    // Waits on the calling coroutine's executor until the pidfd reports the end, then reaps.
    Task<Result<ExitStatus>> async_wait();
    // Sends a signal (0 tests that the child is still there). Failure: Io "signalling {program}".
    Result<void> signal(int signal_number);
    // Lets the child go: it keeps running, nothing here waits for it or kills it, and its exit is
    // collected by whoever inherits it (the init process once this process has ended).
    void detach();

private:
    void release();
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::string program_;
};

// Starts the program. A program that cannot be started fails with Io "spawning {program}" and the
// start error (ENOENT when it does not exist). Capture is refused here: use run_process.
Result<ChildProcess> spawn_process(const ProcessSpec& spec);

// Starts the program, collects captured output until both streams close and waits for it to end.
// Blocking: call it on the blocking pool, or use the Task form.
Result<ProcessOutput> run_process(const ProcessSpec& spec);
Task<Result<ProcessOutput>> run_process(asio::thread_pool& pool, ProcessSpec spec);

}  // namespace tavrok::host

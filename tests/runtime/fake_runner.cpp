// A stand-in for the runner and its guest, for tests on a host without a bootable guest. Started
// like the real runner ("__libzerp-runner" and the configuration path), it reads the runner
// configuration, binds the bridge socket named there and answers the guest protocol over a real
// directory that plays the guest's /workspace.
//
// Behaviour is scripted through TAVROK_FAKE_GUEST, a comma-separated list of:
//   exit-early=<text>     print <text> on stderr and exit 1 before binding the socket
//   console=<text>        write <text> as a line of the guest console log
//   ready-on=<n>          send the ready event only on the n-th connection and later ones
//   listen-late=<ms>      bind the socket, then begin to listen only after <ms> milliseconds
//   silent=<type>         never answer requests of this type ("runtime_stats", "sync_workspace", ...)
//   nack=<type>           answer requests of this type with an error event
//   keep-running          acknowledge shutdown but do not power off
//   wrong-session         answer open_shell with another session id
//   untied                no tie to the daemon: it outlives a daemon that is killed, as a runner
//                         does whose daemon ended before the runner could tie itself to it
// TAVROK_FAKE_WORKSPACE names the workspace directory (default: the run's runtime directory's
// "workspace"). Programs run by exec see "/workspace" mapped onto it as their working directory.

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "guest_rpc/messages.hpp"
#include "host/base64.hpp"
#include "host/process.hpp"
#include "host/records/runner_config.hpp"

namespace {

using namespace tavrok;
namespace fs = std::filesystem;
namespace ge = guest_rpc::guest_event;
namespace gr = guest_rpc::guest_request;

// The defaults describe a guest that behaves well, so a test scripts just the deviation it needs.
// main fills this in before any thread starts, and afterwards it is only read, which is why no
// lock guards it.
struct Script {
    std::optional<std::string> exit_early;
    std::vector<std::string> console_lines;
    int ready_on = 1;
    int listen_late_ms = 0;
    std::set<std::string> silent;
    std::set<std::string> nack;
    bool keep_running = false;
    bool wrong_session = false;
    bool untied = false;
};

// Turns the comma-separated variable into a Script. Unknown keys are skipped, repeated console,
// silent and nack items add up, and for the other valued keys the last one wins.
// "nack=exec,keep-running" yields nack = {"exec"} and keep_running = true.
Script read_script() {
    Script script;
    const char* raw = std::getenv("TAVROK_FAKE_GUEST");
    if (raw == nullptr) return script;
    std::string text = raw;
    std::size_t start = 0;
    // The last item has no comma, so its end is text.size() and start becomes size + 1, which ends
    // the loop. For "a,b" the items start at 0 and 2, then start is 4 against a size of 3.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        // Splits at the first "=", so a value may contain further ones: "console=a=b" gives the
        // value "a=b". Without "=" the whole item is the key.
        auto eq = item.find('=');
        std::string key = item.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "exit-early")
            script.exit_early = value;
        else if (key == "console")
            script.console_lines.push_back(value);
        else if (key == "ready-on")
            script.ready_on = std::stoi(value);
        else if (key == "listen-late")
            script.listen_late_ms = std::stoi(value);
        else if (key == "silent")
            script.silent.insert(value);
        else if (key == "nack")
            script.nack.insert(value);
        else if (key == "keep-running")
            script.keep_running = true;
        else if (key == "wrong-session")
            script.wrong_session = true;
        else if (key == "untied")
            script.untied = true;
    }
    return script;
}

// These three globals are set in main before the socket listens. Connection threads read them
// without a lock, so they must not change after that point.
Script g_script;
fs::path g_workspace;
fs::path g_socket_path;

// Looks the name up by the variant's index, so the table must follow the order of the alternatives
// in GuestRequest: index 0 is "ping", index 8 "runtime_stats". An alternative added or moved there
// needs the same change here, or silent and nack would hit the wrong requests.
std::string request_type(const guest_rpc::GuestRequest& request) {
    static constexpr const char* kNames[] = {"ping",
                                             "exec",
                                             "open_shell",
                                             "shell_input",
                                             "resize_shell",
                                             "close_shell",
                                             "snapshot_workspace",
                                             "sync_workspace",
                                             "runtime_stats",
                                             "list_files",
                                             "read_file",
                                             "write_file",
                                             "make_dir",
                                             "remove_path",
                                             "shutdown"};
    return kNames[request.index()];
}

// "/workspace/a/b" and "a/b" both name a/b in the workspace directory.
fs::path host_path(const std::string& guest_path) {
    // The stand-in's guest has the host's /tmp, which its commands see too.
    if (guest_path.starts_with("/tmp/")) return guest_path;
    // Reduces "/workspace/a/b" to "/a/b" and then to "a/b". The leading slashes have to go because
    // joining a path with an absolute one discards the left side, which would lead out of the
    // workspace directory.
    std::string rest = guest_path;
    if (rest.starts_with("/workspace")) rest = rest.substr(std::string("/workspace").size());
    while (rest.starts_with("/")) rest.erase(0, 1);
    return rest.empty() ? g_workspace : g_workspace / rest;
}

// Listings and snapshots name entries relative to the workspace root, as the guest agent does.
std::string guest_path_of(const fs::path& path) {
    // Works on the text of the path alone, so a symbolic link keeps its own name instead of
    // turning into its target.
    return path.lexically_relative(g_workspace).generic_string();
}

std::string file_digest(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    // Two digits per byte keep leading zeros, so byte 7 is "07" and the result always has 64
    // characters.
    for (unsigned char byte : digest) hex += fmt::format("{:02x}", byte);
    return hex;
}

host::FileNode node_of(const fs::path& path, bool with_digest) {
    host::FileNode node;
    node.path = guest_path_of(path);
    // symlink_status looks at the entry itself. With a following status, a link to a directory
    // would be reported as a directory and its target would be lost.
    auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
        node.kind = host::FileKind::Symlink;
        node.target = fs::read_symlink(path).string();
    } else if (fs::is_directory(status)) {
        node.kind = host::FileKind::Directory;
    } else {
        node.kind = host::FileKind::File;
        node.size = fs::file_size(path);
        // Hashing reads the whole file, so listings pass false and only snapshots pay for it.
        if (with_digest) node.digest = file_digest(path);
    }
    return node;
}

// Owns the socket of one client. The reading thread and the detached exec threads share it through
// shared_ptr, so the descriptor closes when the last of them lets go and its number cannot be
// reused while a command still has output to send.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    ~Connection() { ::close(fd_); }

    // Writes one event as one line. The lock covers the whole line, since exec threads and the
    // reading thread send at the same time and a partial write would otherwise let two events mix.
    // MSG_NOSIGNAL turns a vanished peer into an error return; a SIGPIPE would end the process.
    void send(const guest_rpc::GuestEvent& event) {
        auto line = guest_rpc::encode_guest_event(event);
        if (!line) return;
        std::string text = *line + "\n";
        std::lock_guard lock(write_mutex_);
        std::size_t done = 0;
        while (done < text.size()) {
            auto n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    int fd() const { return fd_; }

private:
    int fd_;
    std::mutex write_mutex_;
};

// Reports a failure tied to a request id. The second field, left empty here, is the one run_exec
// fills with its exec id.
void send_error(Connection& connection, const std::string& request_id, const std::string& message) {
    connection.send(ge::Error{request_id, std::nullopt, message});
}

// Runs on its own detached thread, so it takes the connection and the request by value: both must
// outlive the handle call that started it.
void run_exec(std::shared_ptr<Connection> connection, gr::Exec exec) {
    const auto& request = exec.request;
    if (request.program == "__disconnect__") {
        // The guest goes away in the middle of the command.
        connection->send(
            ge::ExecOutput{exec.exec_id, host::ExecStream::Stdout,
                           host::encode_base64_payload(std::vector<std::uint8_t>{'p', 'a', 'r', 't'})});
        // Leaves time between the partial output and the hang-up. The shutdown that follows also
        // makes the recv in serve return, and no ExecExit is sent for this command.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::shutdown(connection->fd(), SHUT_RDWR);
        return;
    }
    // Programs run in the workspace directory; the shell changes there, so this process's own
    // working directory stays put while other threads use it.
    host::ProcessSpec spec;
    spec.program = "/bin/sh";
    const fs::path dir = request.cwd.empty() ? g_workspace : host_path(request.cwd);
    // The shell gets the directory as $0 and the program with its arguments as $@. For "ls" with
    // "-l" it runs cd in the directory, then exec ls -l. Passing them as parameters keeps spaces
    // and quotes intact, and exec makes the program's own status the one reported.
    spec.args = {"-c", "cd \"$0\" && exec \"$@\"", dir.string(), request.program};
    spec.args.insert(spec.args.end(), request.args.begin(), request.args.end());
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                            fmt::format("WORKSPACE={}", g_workspace.string())};
    for (const auto& [key, value] : request.env) environment.push_back(key + "=" + value);
    // The timeout is not enforced here; it is handed to the program as a variable, where a command
    // can print it.
    if (request.timeout_ms) environment.push_back(fmt::format("FAKE_TIMEOUT_MS={}", *request.timeout_ms));
    spec.environment = environment;
    spec.stdout_stream = host::Stdio::capture();
    spec.stderr_stream = host::Stdio::capture();
    auto output = host::run_process(spec);
    if (!output) {
        connection->send(ge::Error{std::nullopt, exec.exec_id, output.error().text()});
        return;
    }
    // Sends a captured stream as one event, or none if it is empty. Output goes out after the
    // program has ended, all of stdout before stderr, so the order in which the two were written
    // is not kept.
    auto chunk = [&](const std::string& text, host::ExecStream stream) {
        if (text.empty()) return;
        std::vector<std::uint8_t> bytes(text.begin(), text.end());
        connection->send(ge::ExecOutput{exec.exec_id, stream, host::encode_base64_payload(bytes)});
    };
    chunk(output->stdout_text, host::ExecStream::Stdout);
    chunk(output->stderr_text, host::ExecStream::Stderr);
    // A program killed by a signal has no exit code, so it gets the shell's 128 plus the signal
    // number: SIGTERM, 15, becomes 143. With neither known, 9 is assumed, giving 137.
    const int code = output->status.exit_code.value_or(128 + output->status.signal.value_or(9));
    connection->send(ge::ExecExit{
        exec.exec_id, code == 0 ? host::ExecStatus::success() : host::ExecStatus::exit_code(code)});
}

// Walks the tree below the workspace root, without the root itself. The iterator does not descend
// through directory links by default, and the entries come in no particular order, unlike those of
// a file listing.
void snapshot(Connection& connection, const std::string& request_id) {
    std::vector<host::FileNode> entries;
    for (auto it = fs::recursive_directory_iterator(g_workspace); it != fs::recursive_directory_iterator();
         ++it)
        entries.push_back(node_of(it->path(), true));
    connection.send(ge::WorkspaceSnapshot{request_id, std::move(entries)});
}

// Handles one request on the connection's reading thread, so requests are answered in the order
// they arrive; exec alone is passed to another thread.
void handle(std::shared_ptr<Connection> connection, guest_rpc::GuestRequest request) {
    const std::string type = request_type(request);
    // Events of an exec carry its exec_id, so the request id stays empty for that type.
    const std::string request_id =
        std::holds_alternative<gr::Exec>(request) ? "" : guest_rpc::guest_request_id(request);
    // Comes before nack, so a type named in both gets no answer. Returning here also skips the
    // effect: with "silent=write_file" nothing is written, and with "silent=shutdown" the process
    // keeps running.
    if (g_script.silent.contains(type)) return;
    if (g_script.nack.contains(type)) {
        send_error(*connection, request_id, fmt::format("scripted refusal of {}", type));
        return;
    }
    auto& c = *connection;
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            // Passed to the filesystem calls below so that a failure becomes an error event; an
            // exception leaving this thread would end the whole process.
            std::error_code error;
            if constexpr (std::is_same_v<R, gr::Ping>) {
                c.send(ge::Pong{r.request_id});
            } else if constexpr (std::is_same_v<R, gr::Exec>) {
                // A long command must not hold up later requests on the same connection, hence a
                // thread of its own with copies of both arguments.
                std::thread(run_exec, connection, r).detach();
            } else if constexpr (std::is_same_v<R, gr::OpenShell>) {
                c.send(ge::ShellOpened{r.request_id,
                                       g_script.wrong_session ? host::Uuid::new_v4() : r.session_id});
            } else if constexpr (std::is_same_v<R, gr::ShellInput>) {
                c.send(ge::Ack{r.request_id});
                auto bytes = host::decode_base64_payload(r.data);
                // Data that does not decode counts as empty text and is echoed as an empty output
                // event, after the Ack already sent.
                std::string text = bytes ? std::string(bytes->begin(), bytes->end()) : "";
                // A line-echoing shell: "exit" ends it with code 0.
                if (text == "exit\n") {
                    // Only a request whose whole text is "exit\n" gets here; the same text split
                    // over two requests is echoed. No session state is kept, so the session id is
                    // taken from the request.
                    c.send(ge::ShellExit{r.session_id, 0});
                } else {
                    std::vector<std::uint8_t> echo(text.begin(), text.end());
                    c.send(ge::ShellOutput{r.session_id, host::encode_base64_payload(echo)});
                }
            } else if constexpr (std::is_same_v<R, gr::ResizeShell>) {
                c.send(ge::Ack{r.request_id});
                // Columns come first: 80 columns and 24 rows give "resized 80x24".
                std::string text = fmt::format("resized {}x{}\n", r.cols, r.rows);
                std::vector<std::uint8_t> bytes(text.begin(), text.end());
                c.send(ge::ShellOutput{r.session_id, host::encode_base64_payload(bytes)});
            } else if constexpr (std::is_same_v<R, gr::CloseShell>) {
                c.send(ge::Ack{r.request_id});
                // Code 130 tells a closed shell apart from one that ended through "exit", which
                // reports 0.
                c.send(ge::ShellExit{r.session_id, 130});
            } else if constexpr (std::is_same_v<R, gr::SnapshotWorkspace>) {
                snapshot(c, r.request_id);
            } else if constexpr (std::is_same_v<R, gr::SyncWorkspace>) {
                ::sync();
                // Follows ::sync(), so by the time the client sees the Ack, earlier writes have
                // been flushed.
                c.send(ge::Ack{r.request_id});
            } else if constexpr (std::is_same_v<R, gr::RuntimeStats>) {
                // Adds up regular files only. The shift by 20 reports whole mebibytes, rounded
                // down: 5,000,000 bytes give 4, and anything below 1,048,576 gives 0. The other
                // figures are fixed.
                std::uint64_t bytes = 0;
                for (auto& entry : fs::recursive_directory_iterator(g_workspace))
                    if (entry.is_regular_file()) bytes += entry.file_size();
                c.send(ge::RuntimeStats{r.request_id, guest_rpc::GuestRuntimeStats{250, 42, bytes >> 20, 3}});
            } else if constexpr (std::is_same_v<R, gr::ListFiles>) {
                // Every entry below the directory, depth first, each level sorted by name;
                // symbolic links are reported, not followed.
                auto dir = host_path(r.path);
                std::vector<host::FileNode> entries;
                std::function<int(const fs::path&)> walk = [&](const fs::path& at) -> int {
                    // directory_iterator promises no order, so each level is gathered and sorted
                    // before its entries are added.
                    std::set<fs::path> sorted;
                    std::error_code walk_error;
                    for (auto it = fs::directory_iterator(at, walk_error);
                         !walk_error && it != fs::directory_iterator(); ++it)
                        sorted.insert(it->path());
                    if (walk_error) return walk_error.value();
                    for (const auto& path : sorted) {
                        entries.push_back(node_of(path, false));
                        // Checks the entry and not its target, so a link pointing back up the tree
                        // cannot cause endless recursion.
                        if (fs::is_directory(fs::symlink_status(path))) {
                            if (int inner = walk(path)) return inner;
                        }
                    }
                    return 0;
                };
                // The first error at any depth stops the walk, and the client then gets the error
                // in place of a partial list. For a missing directory the code is 2, "No such file
                // or directory".
                if (int code = walk(dir))
                    return send_error(c, r.request_id,
                                      fmt::format("reading workspace directory {}: {} (os error {})",
                                                  dir.string(), std::strerror(code), code));
                c.send(ge::FilesListed{r.request_id, std::move(entries)});
            } else if constexpr (std::is_same_v<R, gr::ReadFile>) {
                std::ifstream in(host_path(r.path), std::ios::binary);
                if (!in)
                    return send_error(c, r.request_id,
                                      fmt::format("read {}: No such file or directory", r.path));
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // The flag is set only when bytes are cut off: with a limit of 4, "hello" returns
                // "hell" and true, while "four" returns whole and false.
                const bool truncated = bytes.size() > r.limit;
                if (truncated) bytes.resize(r.limit);
                std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
                c.send(ge::FileRead{r.request_id, guest_rpc::ReadFilePayload{
                                                      r.path, host::encode_base64_payload(data), truncated}});
            } else if constexpr (std::is_same_v<R, gr::WriteFile>) {
                auto path = host_path(r.path);
                auto bytes = host::decode_base64_payload(r.data);
                // Decoding comes before any change on disk, so a bad payload neither creates
                // directories nor empties an existing file.
                if (!bytes) return send_error(c, r.request_id, bytes.error().text());
                // The result is not checked here: if a parent could not be created, opening the
                // file below fails and reports it.
                if (r.create_parents) fs::create_directories(path.parent_path(), error);
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                if (!out) return send_error(c, r.request_id, fmt::format("write {}: cannot open", r.path));
                out.write(reinterpret_cast<const char*>(bytes->data()),
                          static_cast<std::streamsize>(bytes->size()));
                // Closing flushes the stream before the Ack, so a read sent after it finds the new
                // content.
                out.close();
                c.send(ge::Ack{r.request_id});
            } else if constexpr (std::is_same_v<R, gr::MakeDir>) {
                auto path = host_path(r.path);
                // A directory that already exists is no error in either mode and is acknowledged.
                // Without recursive, a missing parent is an error.
                if (r.recursive)
                    fs::create_directories(path, error);
                else
                    fs::create_directory(path, error);
                if (error)
                    return send_error(c, r.request_id, fmt::format("mkdir {}: {}", r.path, error.message()));
                c.send(ge::Ack{r.request_id});
            } else if constexpr (std::is_same_v<R, gr::RemovePath>) {
                auto path = host_path(r.path);
                // Removing a path that does not exist is no error and gets an Ack. Without
                // recursive, a directory that still has entries is refused.
                if (r.recursive)
                    fs::remove_all(path, error);
                else
                    fs::remove(path, error);
                if (error)
                    return send_error(c, r.request_id, fmt::format("remove {}: {}", r.path, error.message()));
                c.send(ge::Ack{r.request_id});
            } else if constexpr (std::is_same_v<R, gr::Shutdown>) {
                // The Ack has to leave before the process ends. With keep-running it is the whole
                // effect of the request.
                c.send(ge::Ack{r.request_id});
                if (!g_script.keep_running) {
                    // std::endl matters here: _Exit does not flush streams, so an unflushed line
                    // would be lost.
                    std::cout << "guest powered off" << std::endl;
                    ::unlink(g_socket_path.c_str());
                    // Ends the process without running static destructors, since other threads may
                    // still be using the globals.
                    std::_Exit(0);
                }
            }
        },
        request);
}

// Reads one client's requests until it hangs up or recv fails. Below ready_on the Ready event is
// left out, but requests are still answered: with "ready-on=3", connections 1 and 2 work without
// ever being told so.
void serve(int fd, int connection_number) {
    auto connection = std::make_shared<Connection>(fd);
    if (connection_number >= g_script.ready_on)
        connection->send(ge::Ready{guest_rpc::GuestRpcReady{1, {"exec", "shell", "fs"}}});
    // Holds bytes until their newline arrives, because recv does not respect line borders.
    // Receiving "ab\ncd" handles "ab" and keeps "cd" for the next round; one recv may also bring
    // several requests.
    std::string buffer;
    char chunk[65536];
    for (;;) {
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline;
        while ((newline = buffer.find('\n')) != std::string::npos) {
            std::string line = buffer.substr(0, newline);
            buffer.erase(0, newline + 1);
            auto request = guest_rpc::decode_guest_request(line);
            if (!request) {
                // A line that does not decode has no known id, so the error carries an empty one.
                // The connection stays open for the lines after it.
                send_error(*connection, "", request.error().text());
                continue;
            }
            handle(connection, std::move(*request));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "__libzerp-runner") {
        std::cerr << "usage: tavrok __libzerp-runner <RUNNER_CONFIG_PATH>" << std::endl;
        return 1;
    }
    // Read before anything else because untied decides whether the process ties itself to its
    // parent just below.
    g_script = read_script();
    // A runner whose daemon is gone would live on as an orphan; in tests nothing would end it.
    if (!g_script.untied) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. If it was gone before, the
        // process already belongs to init and no signal would come, so the check must follow the
        // call.
        if (::getppid() == 1) return 1;
    }
    auto config = host::load_runner_config(argv[2]);
    if (!config) {
        std::cerr << "tavrok error: " << config.error().text() << std::endl;
        return 1;
    }
    std::cout << "fake runner started cpu_cores=" << config->cpu_cores << " memory_mb=" << config->memory_mb
              << std::endl;
    {
        // Appends, and closes the file at the end of the block, so the scripted lines are on disk
        // before an early exit and before the socket exists. A script can therefore combine
        // console with exit-early.
        std::ofstream console(config->console_output_path, std::ios::app);
        for (const auto& line : g_script.console_lines) console << line << "\n";
    }
    if (g_script.exit_early) {
        std::cerr << *g_script.exit_early << std::endl;
        return 1;
    }
    const char* workspace = std::getenv("TAVROK_FAKE_WORKSPACE");
    g_workspace = workspace != nullptr ? fs::path(workspace) : config->runtime_dir / "workspace";
    fs::create_directories(g_workspace);
    // Kept in a global because the shutdown request removes the socket file from a connection
    // thread.
    g_socket_path = config->vsock_socket;

    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", g_socket_path.c_str());
    ::unlink(g_socket_path.c_str());
    // The unlink before it clears a socket file left by an earlier run; bind fails on a path that
    // already exists.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("binding bridge socket failed");
        return 1;
    }
    // During this pause the socket file exists but connections are refused, the state a client
    // meets when it finds the path too early.
    if (g_script.listen_late_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(g_script.listen_late_ms));
    if (::listen(listener, 16) != 0) {
        std::perror("listening on bridge socket failed");
        return 1;
    }
    int connection_number = 0;
    for (;;) {
        // Close-on-exec keeps the connection out of the programs run by exec; an inherited copy
        // would hold it open after this process has closed its own.
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Counting starts at 1, which matches the default ready_on of 1. Only this loop changes
        // the counter, and each thread receives its own copy.
        ++connection_number;
        std::thread(serve, fd, connection_number).detach();
    }
}

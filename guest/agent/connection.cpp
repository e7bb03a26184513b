/*
 * Reads newline-delimited JSON requests from one host connection and writes event lines back.
 * serve_connection announces readiness, splits the stream into lines and passes each to
 * handle_line, which decodes it and either dispatches it or answers with an error. Shell traffic
 * and exec requests go to their handlers on the reader thread, while file, snapshot, sync and
 * stats requests run on detached threads. Those threads share the Connection, whose writer lock
 * keeps their answers apart, and they use the AgentConfig by reference, so it must outlive them.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "agent.hpp"
#include "host/json/reader.hpp"
#include "host/json/utf8.hpp"

namespace tavrok::guest_agent {

namespace {

// A 16 MiB file travels as one base64 line; a line beyond this is dropped whole.
constexpr std::size_t kMaxLineBytes = 64u << 20;

// The request id of a line that did not decode, when it has a text one; without it no error
// event can be addressed.
std::optional<std::string> request_id_of(std::string_view line) {
    // Parses the line again as plain JSON, since a request of an unknown or malformed kind can
    // still carry a usable id. A request_id that is not a string is passed over.
    auto value = host::json::parse(line);
    if (!value || !value->is_object()) return std::nullopt;
    for (const auto& member : value->members()) {
        if (member.key == "request_id" && member.value.is_string()) return member.value.as_string();
    }
    return std::nullopt;
}

// Runs `work` beside the reader so that a long request never holds up the others.
template <typename F>
void run_detached(F&& work) {
    // Nothing joins the thread, so the work must own or share whatever it touches after the caller
    // returns.
    std::thread(std::forward<F>(work)).detach();
}

}  // namespace

// Detached work holds a shared pointer to the connection, so the descriptor is closed, and its
// number free for reuse, only when the last holder is done.
Connection::~Connection() { ::close(fd_); }

// Encodes before taking the lock, so slow encoding does not hold up other senders, and the nested
// send for an encoding failure does not lock the mutex twice.
bool Connection::send(const GuestEvent& event) {
    auto line = guest_rpc::encode_guest_event(event);
    if (!line) {
        // Only text that is not UTF-8 fails; an answer still has to reach the request it answers.
        auto text = "encoding guest event: " + line.error().text();
        std::fprintf(stderr, "tavrok-guest-agent: %s\n", text.c_str());
        // Event types without a request_id field yield nothing here, and their failure is only
        // logged.
        auto id = std::visit(
            [](const auto& e) -> std::optional<std::string> {
                if constexpr (requires { e.request_id; })
                    return e.request_id;
                else
                    return std::nullopt;
            },
            event);
        // An Error event that fails to encode is given up, otherwise reporting it could recurse
        // without end. False here does not mean that the connection is broken.
        if (!id || std::holds_alternative<guest_rpc::guest_event::Error>(event)) return false;
        return send(guest_rpc::guest_event::Error{.request_id = id, .target = std::nullopt, .message = text});
    }
    line->push_back('\n');
    std::lock_guard lock(writer_);
    if (broken_) return false;
    // The socket may take only part of a line, so the loop goes on from done while still holding
    // the lock; another sender would otherwise land in the middle.
    std::size_t done = 0;
    while (done < line->size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end
        // the agent.
        ssize_t n = ::send(fd_, line->data() + done, line->size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Stays set for good: part of the line may already be out, and a later event would be
            // glued to that fragment.
            broken_ = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void Connection::send_error(const std::string& request_id, std::string message) {
    send(guest_rpc::guest_event::Error{
        .request_id = request_id, .target = std::nullopt, .message = std::move(message)});
}

// Reflects failed sends only; a host that has closed goes unnoticed until something is written.
// The call also waits for a send in progress.
bool Connection::alive() const {
    std::lock_guard lock(writer_);
    return !broken_;
}

std::string as_utf8(std::string text) {
    if (host::json::is_valid_utf8(text)) return text;
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        // A length of 0 marks a byte that starts no valid sequence. Just that byte is replaced, so
        // "a", 0xFF, "b" becomes "a", U+FFFD, "b" and the scan picks up again at "b".
        auto length = host::json::utf8_sequence_length(p + i, text.size() - i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

// The error number is a parameter because errno could change while the text is built. Context
// "open", path "/x" and error 2 give "open /x: No such file or directory (os error 2)".
std::string os_error_text(std::string_view context, const std::string& path, int error) {
    std::string text(context);
    text += ' ';
    text += as_utf8(path);
    text += ": ";
    text += std::strerror(error);
    text += " (os error " + std::to_string(error) + ")";
    return text;
}

fs::path resolve_guest_path(const AgentConfig& config, std::string_view path) {
    // Joining to "/" leaves an absolute path as it is. Normalizing is purely textual, so
    // "/workspace/../etc" becomes "/etc" before the prefix test, and symlinks are not followed.
    fs::path absolute = (fs::path("/") / fs::path(path)).lexically_normal();
    auto text = absolute.string();
    // Normalizing keeps a trailing slash, which would make "/workspace/" miss the equality test.
    // The size check preserves the root itself.
    if (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == kGuestWorkspace) return config.workspace;
    // The slash test keeps a sibling such as "/workspace2" from being mapped.
    if (text.starts_with(kGuestWorkspace) && text[kGuestWorkspace.size()] == '/') {
        // The slash is cut off as well, because appending an absolute path would replace the
        // configured root instead of extending it.
        return config.workspace / text.substr(kGuestWorkspace.size() + 1);
    }
    return absolute;
}

namespace {

// Returns true when the request was shutdown.
bool dispatch(const AgentConfig& config, const std::shared_ptr<Connection>& connection,
              GuestRequest request) {
    namespace rq = guest_rpc::guest_request;
    namespace ev = guest_rpc::guest_event;
    return std::visit(
        [&](auto&& r) -> bool {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, rq::Ping>) {
                connection->send(ev::Pong{r.request_id});
            } else if constexpr (std::is_same_v<R, rq::Exec>) {
                handle_exec(config, connection, std::move(r));
            } else if constexpr (std::is_same_v<R, rq::OpenShell>) {
                handle_open_shell(config, connection, std::move(r));
            } else if constexpr (std::is_same_v<R, rq::ShellInput>) {
                // Shell requests stay on the reader thread, so input, resizes and closes are
                // handled in the order the host sent them.
                handle_shell_input(*connection, r);
            } else if constexpr (std::is_same_v<R, rq::ResizeShell>) {
                handle_resize_shell(*connection, r);
            } else if constexpr (std::is_same_v<R, rq::CloseShell>) {
                handle_close_shell(*connection, r);
            } else if constexpr (std::is_same_v<R, rq::Shutdown>) {
                // The acknowledgement goes out before the true result ends the read loop.
                connection->send(ev::Ack{r.request_id});
                return true;
            } else {
                // File work, snapshots, syncs and stats may take a while: off the reader.
                run_detached([&config, connection, r = std::move(r)]() mutable {
                    // The connection is captured by shared pointer and so outlives the reader if
                    // need be. A request type that is not listed here compiles but gets no answer.
                    if constexpr (std::is_same_v<R, rq::SnapshotWorkspace>)
                        handle_snapshot(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::SyncWorkspace>)
                        handle_sync(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::RuntimeStats>)
                        handle_runtime_stats(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::ListFiles>)
                        handle_list_files(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::ReadFile>)
                        handle_read_file(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::WriteFile>)
                        handle_write_file(config, *connection, std::move(r));
                    else if constexpr (std::is_same_v<R, rq::MakeDir>)
                        handle_make_dir(config, *connection, r);
                    else if constexpr (std::is_same_v<R, rq::RemovePath>)
                        handle_remove_path(config, *connection, r);
                });
            }
            return false;
        },
        std::move(request));
}

void handle_line(const AgentConfig& config, const std::shared_ptr<Connection>& connection,
                 std::string_view line, bool& shutdown) {
    // Accepts CRLF line ends; a line of nothing but blanks is then ignored without an error.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    auto request = guest_rpc::decode_guest_request(line);
    if (!request) {
        auto text = request.error().text();
        if (auto id = request_id_of(line)) {
            connection->send_error(*id, std::move(text));
        } else {
            std::fprintf(stderr, "tavrok-guest-agent: dropping request without request id: %s\n",
                         text.c_str());
        }
        return;
    }
    if (dispatch(config, connection, std::move(*request))) shutdown = true;
}

}  // namespace

bool serve_connection(const AgentConfig& config, std::shared_ptr<Connection> connection) {
    connection->send(guest_rpc::guest_event::Ready{guest_rpc::GuestRpcReady{
        .protocol_version = 1, .capabilities = {"exec", "shell", "files", "snapshot", "sync", "stats"}}});
    std::string buffer;
    // Offset of the first byte not yet searched for a newline. Without it, a 64 MiB line arriving
    // in 1 MiB reads would be searched from its start on each read.
    std::size_t scanned = 0;
    bool oversized = false;  // inside a line that is being skipped
    bool shutdown = false;
    std::vector<char> chunk(1 << 20);
    while (!shutdown) {
        ssize_t n = ::read(connection->fd(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a read error end the loop alike, and an unfinished last line is
        // dropped.
        if (n <= 0) break;
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto newline = buffer.find('\n', scanned);
            if (newline == std::string::npos) break;
            // This newline ends the line being skipped, so its tail is not handled and the next
            // line is read normally.
            if (oversized) {
                oversized = false;
            } else {
                // The view points into buffer, which stays unchanged until all complete lines of
                // this read are handled.
                handle_line(config, connection, std::string_view(buffer).substr(start, newline - start),
                            shutdown);
            }
            start = newline + 1;
            scanned = start;
            if (shutdown) break;
        }
        // Erased once per read, not per line, so the remaining bytes move only once. With "ab\ncd"
        // the line "ab" is handled, "cd" is kept and scanned becomes 2.
        buffer.erase(0, start);
        // A large line leaves a large buffer behind: give it back once it is done with.
        if (buffer.capacity() > 4 * chunk.size() && buffer.size() < chunk.size()) buffer.shrink_to_fit();
        scanned = buffer.size();
        // Tested after each read, so the buffer holds at most the limit plus one chunk, 65 MiB. If
        // the skipped line fills it again, it is cleared again and oversized stays set.
        if (buffer.size() > kMaxLineBytes) {
            std::fprintf(stderr, "tavrok-guest-agent: dropping a request line longer than %zu bytes\n",
                         kMaxLineBytes);
            buffer.clear();
            scanned = 0;
            oversized = true;
        }
    }
    // Reached on shutdown as well as on disconnect, so no shell outlives the connection that
    // opened it.
    close_shells_of(*connection);
    return shutdown;
}

}  // namespace tavrok::guest_agent

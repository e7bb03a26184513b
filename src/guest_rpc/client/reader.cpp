// The guest event reader: the only reader of a client's connection. It decodes one line at a
// time and delivers it, strictly in arrival order: readiness to the watch, replies to the
// waiting requests, output to the exec and shell routes, errors to what they name. It never
// holds a table's lock while it waits, and waits only for a consumer whose route's backlog is
// full. When the connection ends, or on an event it cannot handle, it fails everything that
// still waits.

#include "guest_rpc/client/reader.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <cstring>
#include <utility>
#include <vector>

#include "guest_rpc/client/client_state.hpp"
#include "host/base64.hpp"
#include "host/json/utf8.hpp"

namespace tavrok::guest_rpc {

using detail::ClientState;
using guest_rpc::ExecEvent;
using guest_rpc::ShellEvent;
namespace exec_event = guest_rpc::exec_event;
namespace shell_event = guest_rpc::shell_event;

host::Task<GuestLineReader::Line> GuestLineReader::next() {
    line_.clear();
    for (;;) {
        if (begin_ < end_) {
            const char* start = buffer_.data() + begin_;
            const std::size_t available = end_ - begin_;
            const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
            const std::size_t take =
                newline != nullptr ? static_cast<std::size_t>(newline - start) : available;
            if (line_.size() + take > max_line_bytes_) {
                co_return Line{Line::Kind::Failed,
                               fmt::format("guest event line longer than {} bytes", max_line_bytes_)};
            }
            line_.append(start, take);
            begin_ += take;
            if (newline != nullptr) {
                ++begin_;
                co_return finish_line(true);
            }
        }
        if (end_of_stream_) {
            if (!line_.empty()) co_return finish_line(false);
            co_return Line{Line::Kind::End, {}};
        }
        boost::system::error_code error;
        const std::size_t count = co_await stream_.async_read_some(
            asio::buffer(buffer_), asio::redirect_error(asio::use_awaitable, error));
        begin_ = 0;
        end_ = count;
        if (count != 0 && heard_ != nullptr)
            heard_->store(std::chrono::steady_clock::now().time_since_epoch().count());
        if (error == asio::error::eof) {
            end_of_stream_ = true;
        } else if (error) {
            co_return Line{Line::Kind::Failed, host::IoError::from_error_code(error).text()};
        }
    }
}

GuestLineReader::Line GuestLineReader::finish_line(bool terminated) {
    if (terminated && !line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!host::json::is_valid_utf8(line_))
        return Line{Line::Kind::Failed, "stream did not contain valid UTF-8"};
    return Line{Line::Kind::Text, std::move(line_)};
}

namespace detail {
namespace {

std::vector<std::uint8_t> text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The events that end an exec for a reason of the host's: the reason on stderr, then killed.
std::vector<ExecEvent> exec_ending(std::string_view reason) {
    std::vector<ExecEvent> events;
    events.emplace_back(exec_event::Output{text_bytes(reason), ExecStream::Stderr});
    events.emplace_back(exec_event::Exit{ExecStatus::killed()});
    return events;
}

// The same for a shell: the reason as output, then exit code -1.
std::vector<ShellEvent> shell_ending(std::string_view reason) {
    std::vector<ShellEvent> events;
    events.emplace_back(shell_event::Output{text_bytes(reason)});
    events.emplace_back(shell_event::Exit{-1});
    return events;
}

template <typename Feed>
using RouteTable = WaiterTable<Uuid, std::shared_ptr<Feed>, UuidHash>;

// The route under `id`, left in the table.
template <typename Feed>
std::shared_ptr<Feed> find_route(RouteTable<Feed>& table, const Uuid& id) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(id);
    return found == table.entries.end() ? nullptr : found->second;
}

// The route under `id`, taken out of the table.
template <typename Feed>
std::shared_ptr<Feed> take_route(RouteTable<Feed>& table, const Uuid& id) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(id);
    if (found == table.entries.end()) return nullptr;
    auto feed = std::move(found->second);
    table.entries.erase(found);
    return feed;
}

template <typename Table>
auto take_all(Table& table, const std::string& final_text) {
    std::lock_guard lock(table.mutex);
    table.ended = final_text;
    return std::exchange(table.entries, {});
}

// Delivers an output event whose route's backlog was full, once the consumer has made room. A
// consumer that takes nothing for the stall limit loses its route: it gets the reason and the
// end after what was queued before.
template <typename Event, typename Ending>
Task<void> deliver_when_room(ClientState& state, RouteTable<RouteFeed<Event>>& table, Uuid id,
                             std::shared_ptr<RouteFeed<Event>> feed, Event event, Ending ending) {
    for (;;) {
        const bool room = co_await feed->wait_for_room(backlog_weight(event), state.limits.route_stall_limit);
        if (!room) break;
        if (feed->deliver(event) != RouteFeed<Event>::Delivery::Overflow) co_return;
    }
    {
        std::lock_guard lock(table.mutex);
        auto found = table.entries.find(id);
        if (found != table.entries.end() && found->second == feed) table.entries.erase(found);
    }
    feed->finish(ending(fmt::format("guest output dropped: consumer stalled more than {} bytes behind",
                                    state.limits.route_backlog_bytes)));
}

// Delivers one output event to its route; when the route's backlog is full, leaves the wait for
// room in `blocked` for the reader to await before it reads on.
template <typename Event, typename Ending>
void deliver_output(ClientState& state, RouteTable<RouteFeed<Event>>& table, const Uuid& id,
                    std::shared_ptr<RouteFeed<Event>> feed, Event event, Ending ending,
                    std::optional<Task<void>>& blocked) {
    if (feed->deliver(event) != RouteFeed<Event>::Delivery::Overflow) return;
    blocked.emplace(deliver_when_room(state, table, id, std::move(feed), std::move(event), ending));
}

// Handles one decoded event. An error is fatal to the connection.
class EventHandler {
public:
    EventHandler(ClientState& state, std::optional<Task<void>>& blocked) : state_(state), blocked_(blocked) {}

    Result<void> operator()(guest_event::Ready&& event) {
        state_.ready.set(std::move(event.ready));
        return {};
    }
    Result<void> operator()(guest_event::Pong&& event) {
        return reply(event.request_id, guest_reply::Pong{});
    }
    Result<void> operator()(guest_event::Ack&& event) { return reply(event.request_id, guest_reply::Ack{}); }
    Result<void> operator()(guest_event::ShellOpened&& event) {
        return reply(event.request_id, guest_reply::ShellOpened{event.session_id});
    }
    Result<void> operator()(guest_event::WorkspaceSnapshot&& event) {
        return reply(event.request_id,
                     guest_reply::WorkspaceSnapshot{host::collect_file_map(std::move(event.entries))});
    }
    Result<void> operator()(guest_event::RuntimeStats&& event) {
        return reply(event.request_id, guest_reply::RuntimeStats{event.stats});
    }
    Result<void> operator()(guest_event::FilesListed&& event) {
        return reply(event.request_id, guest_reply::FilesListed{std::move(event.entries)});
    }
    Result<void> operator()(guest_event::FileRead&& event) {
        // Bad base64 fails only this request; the connection carries on.
        auto file = read_file_result_from_payload(std::move(event.file));
        if (!file) {
            complete_pending_request(state_, event.request_id, std::unexpected(std::move(file).error()));
            return {};
        }
        return reply(event.request_id, guest_reply::FileRead{std::move(*file)});
    }

    Result<void> operator()(guest_event::ExecOutput&& event) {
        // Without a route the data is not even decoded.
        auto feed = find_route(state_.exec_routes, event.exec_id);
        if (!feed) return {};
        auto data = TRY(host::decode_base64_payload(event.data));
        deliver_output<ExecEvent>(state_, state_.exec_routes, event.exec_id, std::move(feed),
                                  exec_event::Output{std::move(data), event.stream}, exec_ending, blocked_);
        return {};
    }
    Result<void> operator()(guest_event::ExecExit&& event) {
        if (auto feed = take_route(state_.exec_routes, event.exec_id)) {
            std::vector<ExecEvent> last;
            last.emplace_back(exec_event::Exit{event.status});
            feed->finish(std::move(last));
        }
        return {};
    }
    Result<void> operator()(guest_event::ShellOutput&& event) {
        auto feed = find_route(state_.shell_routes, event.session_id);
        if (!feed) return {};
        auto data = TRY(host::decode_base64_payload(event.data));
        deliver_output<ShellEvent>(state_, state_.shell_routes, event.session_id, std::move(feed),
                                   shell_event::Output{std::move(data)}, shell_ending, blocked_);
        return {};
    }
    Result<void> operator()(guest_event::ShellExit&& event) {
        if (auto feed = take_route(state_.shell_routes, event.session_id)) {
            std::vector<ShellEvent> last;
            last.emplace_back(shell_event::Exit{event.code});
            feed->finish(std::move(last));
        }
        return {};
    }

    Result<void> operator()(guest_event::Error&& event) {
        bool delivered = false;
        if (event.request_id) {
            // Delivered whether or not a request waits under the id.
            complete_pending_request(state_, *event.request_id,
                                     std::unexpected(host::protocol_error(event.message)));
            delivered = true;
        }
        if (event.target) {
            if (auto feed = take_route(state_.exec_routes, *event.target)) {
                feed->finish(exec_ending(event.message));
                delivered = true;
            }
            if (auto feed = take_route(state_.shell_routes, *event.target)) {
                feed->finish(shell_ending(event.message));
                delivered = true;
            }
        }
        if (!delivered) return std::unexpected(host::protocol_error(event.message));
        return {};
    }

private:
    Result<void> reply(const std::string& request_id, GuestReply reply) {
        complete_pending_request(state_, request_id, std::move(reply));
        return {};
    }

    ClientState& state_;
    std::optional<Task<void>>& blocked_;
};

Result<void> handle_line(ClientState& state, std::string_view line, std::optional<Task<void>>& blocked) {
    auto event = TRY(decode_guest_event(line));
    return std::visit(EventHandler(state, blocked), std::move(event));
}

Task<void> guest_reader_task(std::shared_ptr<ClientState> state) {
    GuestLineReader lines(state->connection, state->limits.max_line_bytes, &state->last_heard);
    std::string final_text;
    for (;;) {
        GuestLineReader::Line line = co_await lines.next();
        if (line.kind == GuestLineReader::Line::Kind::End) {
            final_text = "guest RPC connection closed";
            break;
        }
        if (line.kind == GuestLineReader::Line::Kind::Failed) {
            final_text = "guest RPC read error: " + line.text;
            break;
        }
        std::optional<Task<void>> blocked;
        auto handled = handle_line(*state, line.text, blocked);
        if (!handled) {
            final_text = host::host_error_message(handled.error());
            break;
        }
        // Strict arrival order: nothing more is read until the held-up event is delivered.
        if (blocked) {
            Task<void> waiting = std::move(*blocked);
            co_await std::move(waiting);
        }
    }
    fail_all_waiters(*state, final_text);
}

}  // namespace

void start_guest_reader(std::shared_ptr<ClientState> state) {
    auto strand = state->strand;
    asio::co_spawn(strand, guest_reader_task(std::move(state)), asio::detached);
}

void complete_pending_request(ClientState& state, const std::string& request_id, ReplyResult result) {
    ReplySender sender;
    {
        std::lock_guard lock(state.pending.mutex);
        auto found = state.pending.entries.find(request_id);
        if (found == state.pending.entries.end()) return;
        sender = std::move(found->second);
        state.pending.entries.erase(found);
    }
    sender.send(std::move(result));
}

void fail_all_waiters(ClientState& state, const std::string& final_text) {
    // Each table is emptied and closed under its own lock, one after the other; delivery comes
    // after all three are taken.
    auto pending = take_all(state.pending, final_text);
    auto execs = take_all(state.exec_routes, final_text);
    auto shells = take_all(state.shell_routes, final_text);
    state.ready.close();
    for (auto& [request_id, sender] : pending) sender.send(std::unexpected(host::protocol_error(final_text)));
    for (auto& [exec_id, feed] : execs) feed->finish(exec_ending(final_text));
    for (auto& [session_id, feed] : shells) feed->finish(shell_ending(final_text));
    // Nothing reads the connection any more: a guest still writing must not block on it.
    shut_down_connection(state);
}

}  // namespace detail
}  // namespace tavrok::guest_rpc

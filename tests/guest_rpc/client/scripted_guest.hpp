#pragma once

// Test support: a scripted guest agent on the far end of a real unix socket, speaking the guest
// side of the protocol with the same codec, and a multi-threaded event loop whose coroutines the
// test starts and collects as futures. The test body plays the guest with blocking I/O on its
// own thread; generous waits only guard against hangs.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.hpp"
#include "guest_rpc/client/client.hpp"
#include "guest_rpc/exec_stream.hpp"
#include "guest_rpc/messages.hpp"
#include "host/base64.hpp"

namespace tavrok::guest_rpc::testing {

namespace asio = host::asio;
using namespace std::chrono_literals;

// The longest any single step of a test may take before it counts as hung.
inline constexpr auto kSafetyNet = std::chrono::seconds(30);

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string base64(std::string_view text) { return host::encode_base64_payload(bytes(text)); }

// The guest's end of the connection, with blocking reads and writes.
class GuestEnd {
public:
    explicit GuestEnd(int fd) : fd_(fd) {}
    GuestEnd(const GuestEnd&) = delete;
    GuestEnd& operator=(const GuestEnd&) = delete;
    ~GuestEnd() { close(); }

    int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The next line the host wrote, without its line feed; none at the end of the stream.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            pollfd poller{fd_, POLLIN, 0};
            const int ready =
                ::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count()));
            if (ready <= 0) {
                ADD_FAILURE() << "the host wrote no line in time";
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t count = ::read(fd_, chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    GuestRequest read_request() {
        auto line = read_line();
        if (!line) {
            ADD_FAILURE() << "the connection ended before a request";
            return guest_request::Ping{"<none>"};
        }
        auto request = decode_guest_request(*line);
        if (!request) {
            ADD_FAILURE() << "undecodable request line: " << request.error().text();
            return guest_request::Ping{"<bad>"};
        }
        return std::move(*request);
    }

    // The next request, which must be of kind R.
    template <typename R>
    R expect() {
        GuestRequest request = read_request();
        if (auto* wanted = std::get_if<R>(&request)) return std::move(*wanted);
        ADD_FAILURE() << "unexpected request kind " << request.index();
        return R{};
    }

    // True once the host has ended its side of the connection.
    bool sees_end() {
        for (;;) {
            pollfd poller{fd_, POLLIN, 0};
            if (::poll(&poller, 1, static_cast<int>(std::chrono::milliseconds(kSafetyNet).count())) <= 0)
                return false;
            char chunk[4096];
            const ssize_t count = ::read(fd_, chunk, sizeof chunk);
            if (count <= 0) return true;
        }
    }

    // Writes raw bytes; false when the host is no longer there to take them.
    bool send_raw(std::string_view text) {
        while (!text.empty()) {
            const ssize_t count = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(count));
        }
        return true;
    }

    void send(const GuestEvent& event) { send_all({event}); }

    // Many events in one write: the socket buffers a burst of small lines only when they do not
    // each take a buffer of their own.
    void send_all(const std::vector<GuestEvent>& events) {
        std::string lines;
        for (const auto& event : events) {
            auto line = encode_guest_event(event);
            ASSERT_TRUE(line.has_value());
            lines += *line;
            lines += '\n';
        }
        EXPECT_TRUE(send_raw(lines));
    }

private:
    int fd_;
    std::string buffer_;
};

// An event loop on several threads for the client's coroutines.
class EventLoop {
public:
    explicit EventLoop(int threads = 3) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;
    ~EventLoop() { stop(); }

    // Lets the loop run out of work and joins it; a loop still busy after the safety net is
    // stopped and reported.
    void stop() {
        if (threads_.empty()) return;
        work_.reset();
        auto finished = std::async(std::launch::async, [this] {
            for (auto& thread : threads_) thread.join();
        });
        if (finished.wait_for(kSafetyNet) != std::future_status::ready) {
            ADD_FAILURE() << "the event loop still had work at the end of the test";
            io_.stop();
        }
        finished.wait();
        threads_.clear();
    }

    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

    // Runs the task on the loop. (Not through use_future, which needs T to be default
    // constructible.)
    template <typename T>
    std::future<T> spawn(host::Task<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(
            io_,
            [](host::Task<T> work, std::shared_ptr<std::promise<T>> result) -> host::Task<void> {
                result->set_value(co_await std::move(work));
            }(std::move(task), std::move(promise)),
            asio::detached);
        return future;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// The value of a future; a future that hangs fails the test (through an exception that ends the
// test body) instead of hanging it.
template <typename T>
T await_value(std::future<T>& future) {
    if (future.wait_for(kSafetyNet) != std::future_status::ready) {
        throw std::runtime_error("a host operation did not finish in time");
    }
    return future.get();
}

// "ok", or the text of the error.
template <typename T>
std::string outcome(const host::Result<T>& result) {
    return result ? "ok" : result.error().text();
}

template <typename T>
bool finished(std::future<T>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Every event of a queue until it ends.
template <typename Event>
host::Task<std::vector<Event>> drain(base::QueueReceiver<Event> receiver) {
    std::vector<Event> events;
    for (;;) {
        auto event = co_await receiver.recv();
        if (!event) break;
        events.push_back(std::move(*event));
    }
    co_return events;
}

// A client connected to a scripted guest over a socket pair.
class ClientFixture : public ::testing::Test {
protected:
    void connect(GuestRpcLimits limits = {}) {
        BridgeStream host_end(loop_.io());
        asio::local::stream_protocol::socket guest_end(loop_.io());
        asio::local::connect_pair(host_end, guest_end);
        host_fd_ = host_end.native_handle();
        guest_.emplace(guest_end.release());
        client_ = GuestRpcClient::create(std::move(host_end), limits);
    }
    void SetUp() override { connect(); }
    void TearDown() override {
        // The guest going away ends the reader, which lets the loop run out of work.
        if (guest_) guest_->close();
        client_.reset();
        loop_.stop();
    }

    // An exec that the guest has been asked to run.
    StartedExec start_exec(GuestExecRequest request = GuestExecRequest{
                               "/bin/true", {}, {}, "/workspace", {}, 0}) {
        auto starting = loop_.spawn(client().start_exec(request));
        const auto sent = guest().expect<guest_request::Exec>();
        EXPECT_EQ(sent.request, request);
        auto started = await_value(starting);
        if (!started) throw std::runtime_error("exec failed to start: " + started.error().text());
        EXPECT_EQ(started->exec_id, sent.exec_id);
        return std::move(*started);
    }

    // A shell that the guest has opened.
    guest_rpc::OpenedShell open_shell() {
        auto opening = loop_.spawn(client().open_shell(default_shell_spec()));
        const auto request = guest().expect<guest_request::OpenShell>();
        EXPECT_EQ(request.request, default_shell_spec());
        guest().send(guest_event::ShellOpened{request.request_id, request.session_id});
        auto opened = await_value(opening);
        if (!opened) throw std::runtime_error("shell failed to open: " + opened.error().text());
        EXPECT_EQ(opened->session_id, request.session_id);
        return std::move(*opened);
    }

    GuestEnd& guest() { return *guest_; }
    GuestRpcClient& client() { return *client_; }

    EventLoop loop_;
    int host_fd_ = -1;
    std::optional<GuestEnd> guest_;
    std::optional<GuestRpcClient> client_;
};

}  // namespace tavrok::guest_rpc::testing

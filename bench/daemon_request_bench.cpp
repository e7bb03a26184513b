// The daemon's host-side cost per request, with the real executable (stand-in guest images, a fake
// runner): one ping against a bare Beast WebSocket echo server driven by the same client in the
// same run; get_box and list_boxes beside the ping with 20 and with 1,000 BOXes; and bursts of
// logins (admin and BOX), alone and beside a request load. A plain program printing figures.
//
//   daemon_request_bench [--daemon=PATH]... [--state-parent=DIR] [logins|requests|pings|lists]...
//
// Both sections, in this order, when none is named (the requests section leaves 1,000 BOXes
// behind). Each --daemon names another daemon executable to measure in the same run, one after
// the other with a fresh state directory each (the one built beside this program when none is
// named): an earlier build for before-and-after figures.

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "box_api/server/harness.hpp"
#include "host/records/box_record.hpp"

// The daemon executable being measured; the harness starts it.
namespace tavrok::box_api::server::testing_support {
namespace {
// Not owned: main points it at a string in its `daemons` list before it builds a Setup, and that
// list must not change while a daemon is being measured.
const char* measured_daemon = TAVROK_DAEMON_TEST_PATH;
}
const char* daemon_program() { return measured_daemon; }
const char* fake_runner_program() { return TAVROK_FAKE_RUNNER_PATH; }
}  // namespace tavrok::box_api::server::testing_support

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tavrok::box_api::server::testing_support;
using tavrok::host::Uuid;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts its own copy, so the caller's order stays as it was, and picks the element at the rounded
// rank instead of interpolating. With 100 values, p = 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index
// 98, and p = 1.0 gives the last, the maximum. An empty input has to return early because size() -
// 1 would wrap around.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::ranges::sort(values);
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// A synchronous client that only moves text: the same for the daemon and the echo server.
class RawClient {
public:
    // Connects and finishes the WebSocket handshake with blocking calls, which throw on failure,
    // so a constructed client is ready for round_trip. The io_context is never run, since
    // synchronous operations don't need it.
    explicit RawClient(std::uint16_t port) : socket_(io_) {
        socket_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        // Without this, Nagle's algorithm could hold back a small frame until earlier data is
        // acknowledged, and that wait would show up in the round trip.
        socket_.next_layer().set_option(tcp::no_delay(true));
        // Beast refuses messages above its default limit, and a listing of many BOXes grows with
        // their number.
        socket_.read_message_max(512 * 1024 * 1024);
        socket_.handshake(fmt::format("127.0.0.1:{}", port), "/");
        socket_.text(true);
    }
    // Sends one message and reads exactly one, so it relies on the server giving one answer per
    // request. The reference points at a member that the next call overwrites.
    const std::string& round_trip(std::string_view text) {
        socket_.write(asio::buffer(text));
        // Beast appends to the buffer it reads into; without clearing, each answer would still
        // begin with the earlier ones.
        buffer_.clear();
        socket_.read(buffer_);
        // A flat_buffer keeps its bytes in one contiguous block, so one pointer and the size cover
        // the whole message.
        answer_.assign(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        return answer_;
    }

private:
    // Declared before the socket, which is built on it and has to be destroyed before it.
    asio::io_context io_;
    websocket::stream<tcp::socket> socket_;
    beast::flat_buffer buffer_;
    std::string answer_;
};

// A bare WebSocket echo server on a loopback port, one thread.
class EchoServer {
public:
    // Port 0 lets the kernel pick a free port, which port() then reports. The acceptor listens
    // from here on, so a client may connect before the thread reaches its first accept. The accept
    // loop is spawned before the thread starts because run() returns at once when it has no work.
    EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // The accept loop normally stays pending, so run() would not return without stop(). The join
    // must come before the members go away, as destroying a joinable thread terminates the
    // program.
    ~EchoServer() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

private:
    // Gives each connection its own coroutine and goes straight back to accepting. as_tuple turns
    // errors into values, so a failed accept ends the loop quietly instead of throwing.
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }
    // Takes the socket by value so that it lives in the coroutine frame, as long as the session
    // does.
    static asio::awaitable<void> session(tcp::socket socket) {
        websocket::stream<tcp::socket> ws(std::move(socket));
        auto [accept_error] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_error) co_return;
        ws.text(true);
        beast::flat_buffer buffer;
        for (;;) {
            buffer.clear();
            auto [read_error, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            if (read_error) co_return;
            // The echo is sent straight from the read buffer, which is why the buffer is cleared
            // only at the top of the next pass, after this write has finished.
            auto [write_error, m] =
                co_await ws.async_write(buffer.data(), asio::as_tuple(asio::use_awaitable));
            if (write_error) co_return;
        }
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
};

// The uuid stands between quotes in the template, but the token does not: quoted() has to deliver
// it as a complete JSON string.
std::string admin_login(const AdminIdentity& admin) {
    return fmt::format(R"({{"type":"authenticate_admin","admin_uuid":"{}","admin_token":{}}})",
                       admin.uuid.hyphenated(),
                       tavrok::box_api::server::testing_support::quoted(admin.token));
}

std::string box_login(const Uuid& box_id, std::string_view token) {
    return fmt::format(R"({{"type":"authenticate_box","box_id":"{}","box_token":{}}})", box_id.hyphenated(),
                       tavrok::box_api::server::testing_support::quoted(token));
}

// The request is pasted in as it is, without escaping, so it must already be a complete JSON
// value.
std::string wrap(std::string_view request) {
    return fmt::format(R"({{"type":"request","request":{}}})", request);
}

// The p50 of `rounds` round trips of `text`, after a warm-up.
double p50_round_trip(RawClient& client, std::string_view text, int rounds) {
    // A tenth of the rounds, but at least three, goes untimed: 3,000 rounds warm up with 300,
    // while 10 or 5 rounds warm up with 3.
    for (int i = 0; i < std::max(3, rounds / 10); ++i) client.round_trip(text);
    std::vector<double> times;
    times.reserve(rounds);
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        client.round_trip(text);
        times.push_back(micros(Clock::now() - start));
    }
    return percentile(std::move(times), 0.5);
}

// Records written straight into the registry, as a daemon of earlier days would have left them.
void add_stored_boxes(const fs::path& state_dir, int count) {
    for (int i = 0; i < count; ++i) {
        tavrok::host::BoxRecord record;
        record.box_id = Uuid::new_v4();
        record.status = tavrok::host::BoxStatus::Created;
        // The id ties the two files together: the disk at workspaces/<id>/workspace.raw and the
        // record at boxes/<id>.json.
        record.workspace_path = state_dir / "workspaces" / record.box_id.hyphenated() / "workspace.raw";
        // One millisecond apart, so no two records share a creation time: 1,000,000, then
        // 1,000,001 and so on.
        record.created_at_ms = 1'000'000 + static_cast<std::uint64_t>(i);
        // A sparse disk of the default size, as a new BOX has.
        fs::create_directories(record.workspace_path.parent_path());
        // resize_file needs an existing file, hence the empty one first. Growing it sets the
        // length to 134,217,728 bytes without writing any data.
        write_file(record.workspace_path, "");
        fs::resize_file(record.workspace_path, 128 * 1024 * 1024);
        auto text = tavrok::host::encode_box_record(record, tavrok::host::json::Layout::Pretty);
        // Written last, once the disk file that the record names is in place.
        write_file(state_dir / "boxes" / (record.box_id.hyphenated() + ".json"), *text);
    }
}

// Where the state directories go: "/tmp" (disk) unless --state-parent names another place, such
// as a memory file system whose free space stands still.
std::filesystem::path state_parent = "/tmp";

// A daemon with a bootstrap admin, as the daemon tests' fixture, with the state directory under
// `state_parent`.
struct BenchFixture {
    // Starts the daemon and returns only when it listens. If it doesn't, the throw leaves the
    // constructor unfinished, so the destructor below, with its shutdown request, does not run;
    // only the members are destroyed.
    BenchFixture() : temp("tvb", state_parent), state_dir(temp.path() / "s") {
        DaemonOptions options;
        options.state_dir = state_dir;
        options.bootstrap_uuid = admin.uuid.hyphenated();
        options.bootstrap_token = admin.token;
        daemon = std::make_unique<DaemonProcess>(std::move(options), temp.path());
        if (!daemon->wait_listening())
            throw std::runtime_error("daemon did not listen: " + daemon->stderr_text());
    }
    // Shut down in order, so that a profiler wrapped around the daemon writes its figures.
    ~BenchFixture() {
        // An exception must not leave a destructor, and logging in throws if, for instance, the
        // daemon has already gone.
        try {
            auto client = admin_client();
            client->send_text(
                R"({"type":"request","request":{"type":"shutdown_daemon","request_id":"end"}})");
            client->receive(60s);
        } catch (const std::exception&) {
            // Killed below.
        }
        // Up to two minutes for the daemon to end by itself; kill() follows whatever the outcome,
        // so that a daemon which ignored the request does not stay behind.
        daemon->wait_exit(120s);
        daemon->kill();
    }

    // Opens and logs in a new connection on each call; the caller owns it.
    std::unique_ptr<Client> admin_client() {
        auto client = std::make_unique<Client>(daemon->port());
        client->login_admin(admin.uuid, admin.token);
        return client;
    }
    // std::get throws if the response holds another kind of answer, so a failed creation stops the
    // run instead of yielding an empty record.
    tavrok::host::BoxRecord new_box(Client& client) {
        return std::get<tavrok::protocol::box_response::Box>(client.ok(request_json("new_box", "new")))
            .record;
    }
    std::string issue_token(Client& client, const Uuid& box_id) {
        auto response = client.ok(box_request_json("box_issue_credentials", "issue", box_id));
        return std::get<tavrok::protocol::box_response::BoxCredentials>(response).bundle.box_token;
    }

    // The order matters: state_dir is derived from temp, and the daemon, declared last, is
    // destroyed first, while its directory still exists.
    tavrok::test_support::TempDir temp;
    fs::path state_dir;
    AdminIdentity admin;
    std::unique_ptr<DaemonProcess> daemon;
};

// The fixture comes first because the admin client is made from it. Destruction runs the other
// way, so this admin connection is closed before the fixture asks the daemon to shut down.
struct Setup {
    BenchFixture fixture;
    std::unique_ptr<Client> admin = fixture.admin_client();
    std::vector<tavrok::host::BoxRecord> boxes;
    std::vector<std::string> tokens;  // one per BOX in `boxes`
};

// Runs the steps in a fixed order: everything that needs the small registry is measured before
// add_stored_boxes enlarges it, since nothing removes those records again.
void requests(Setup& setup) {
    EchoServer echo;
    RawClient echo_client(echo.port());
    RawClient daemon(setup.fixture.daemon->port());
    daemon.round_trip(admin_login(setup.fixture.admin));
    const auto ping = wrap(request_json("ping", "p"));
    const auto get = wrap(box_request_json("get_box", "g", setup.boxes.front().box_id));
    const auto list = wrap(request_json("list_boxes", "l"));

    constexpr int kRounds = 3000;
    // Interleaved, so that both see the same machine.
    double echo_p50 = 0, ping_p50 = 0;
    // Each pass adds a third of its p50, so the result is the mean of three medians, not the
    // median of all 9,000 round trips.
    for (int i = 0; i < 3; ++i) {
        echo_p50 += p50_round_trip(echo_client, ping, kRounds) / 3;
        ping_p50 += p50_round_trip(daemon, ping, kRounds) / 3;
    }
    const double get_p50 = p50_round_trip(daemon, get, 1000);
    const double list20_p50 = p50_round_trip(daemon, list, 300);
    // The 20 BOXes made by main plus these 980 give the 1,000 of the next listing.
    add_stored_boxes(setup.fixture.state_dir, 980);
    const double list1000_p50 = p50_round_trip(daemon, list, 10);
    // Taken again with the larger registry, so that the long listing is compared with a ping under
    // the same conditions.
    const double ping_again = p50_round_trip(daemon, ping, kRounds);

    std::printf("echo server round trip p50       %8.1f us\n", echo_p50);
    std::printf("ping p50                         %8.1f us  = %.2fx the echo server\n", ping_p50,
                ping_p50 / echo_p50);
    std::printf("get_box p50                      %8.1f us  = %.2fx a ping\n", get_p50, get_p50 / ping_p50);
    std::printf("list_boxes (20 BOXes) p50        %8.1f us  = %.2fx a ping\n", list20_p50,
                list20_p50 / ping_p50);
    std::printf("list_boxes (1,000 BOXes) p50     %8.1f us  = %.2fx a ping\n", list1000_p50,
                list1000_p50 / ping_again);
    // The fixed cost of a request cancels out in the difference. With 500 us for 20 BOXes and
    // 49,500 us for 1,000, it prints 49,000 / 980 = 50 us.
    std::printf("list_boxes cost per further BOX  %8.1f us\n", (list1000_p50 - list20_p50) / 980);
}

// Pings only, for a profiler attached to the daemon.
void pings(Setup& setup) {
    RawClient daemon(setup.fixture.daemon->port());
    daemon.round_trip(admin_login(setup.fixture.admin));
    std::printf("ping p50                         %8.1f us\n",
                p50_round_trip(daemon, wrap(request_json("ping", "p")), 2000));
}

// Listings only, for a profiler attached to the daemon.
void lists(Setup& setup) {
    RawClient daemon(setup.fixture.daemon->port());
    daemon.round_trip(admin_login(setup.fixture.admin));
    const auto list = wrap(request_json("list_boxes", "l"));
    // Listings per figure, warm-up included: 55 with 20 BOXes, then 8 with 1,000.
    std::printf("list_boxes (20 BOXes) p50        %8.1f us\n", p50_round_trip(daemon, list, 50));
    add_stored_boxes(setup.fixture.state_dir, 980);
    std::printf("list_boxes (1,000 BOXes) p50     %8.1f us\n", p50_round_trip(daemon, list, 5));
}

// ---------------------------------------------------------------------------------------------
// Bursts of logins.

struct Login {
    std::string text;
    std::uint16_t port;
};

// Logs in once on a new connection and stores the time in its own slot, so coroutines on different
// threads never write the same element. `start` is shared by the whole burst: the time includes
// any wait before this login got its turn. `times` and `failed` belong to burst, which waits for
// every login before it returns.
asio::awaitable<void> one_login(Login login, Clock::time_point start, std::vector<double>& times,
                                std::atomic<int>& failed, std::size_t slot) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    auto [connect_error] = co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), login.port), asio::as_tuple(asio::use_awaitable));
    if (connect_error) {
        ++failed;
        co_return;
    }
    auto [handshake_error] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", login.port), "/",
                                                         asio::as_tuple(asio::use_awaitable));
    if (handshake_error) {
        ++failed;
        co_return;
    }
    ws.text(true);
    auto [write_error, w] =
        co_await ws.async_write(asio::buffer(login.text), asio::as_tuple(asio::use_awaitable));
    beast::flat_buffer buffer;
    auto [read_error, r] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    const std::string answer = beast::buffers_to_string(buffer.data());
    // The quotes are part of the search, so only the complete word counts, not a longer one
    // containing it. A failed write is also caught here, after the read.
    if (write_error || read_error || answer.find("\"authenticated\"") == std::string::npos) {
        ++failed;
        co_return;
    }
    // Microseconds to milliseconds. A failed login never gets here and leaves its slot at -1.
    times[slot] = micros(Clock::now() - start) / 1000;
    beast::error_code ignored;
    // Drops the TCP connection without a WebSocket closing handshake. The time is already taken,
    // so closing does not count.
    ws.next_layer().close(ignored);
}

// A logged-in admin connection sending list_boxes and get_box in turn until told to stop.
asio::awaitable<void> load_client(std::uint16_t port, std::string login, std::string get,
                                  std::atomic<bool>& stop, std::atomic<long>& served) {
    websocket::stream<tcp::socket> ws(co_await asio::this_coro::executor);
    auto [e1] = co_await ws.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::as_tuple(asio::use_awaitable));
    if (e1) co_return;
    ws.read_message_max(512 * 1024 * 1024);
    auto [e2] = co_await ws.async_handshake(fmt::format("127.0.0.1:{}", port), "/",
                                            asio::as_tuple(asio::use_awaitable));
    if (e2) co_return;
    ws.text(true);
    const std::string list = wrap(request_json("list_boxes", "l"));
    beast::flat_buffer buffer;
    co_await ws.async_write(asio::buffer(login), asio::as_tuple(asio::use_awaitable));
    co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    // Even rounds list, odd rounds get one BOX. `stop` is looked at only between round trips, so a
    // request under way is still finished.
    for (long i = 0; !stop; ++i) {
        const std::string& text = i % 2 == 0 ? list : get;
        auto [we, w] = co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        // On the first pass this also removes the answer to the login.
        buffer.clear();
        auto [re, r] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (we || re) co_return;
        // Counts completed round trips only; atomic because the clients run on several threads.
        ++served;
    }
    beast::error_code ignored;
    ws.next_layer().close(ignored);
}

// Connections that send garbage instead of a handshake, over and over.
asio::awaitable<void> garbage_client(std::uint16_t port, std::atomic<bool>& stop) {
    auto executor = co_await asio::this_coro::executor;
    while (!stop) {
        // A new socket on each pass; the old one closes when it goes out of scope.
        tcp::socket socket(executor);
        auto [e1] = co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                                  asio::as_tuple(asio::use_awaitable));
        if (e1) co_return;
        static const std::string junk = "GARBAGE / HTTP/9.9\r\n\r\n\x01\x02\x03";
        co_await asio::async_write(socket, asio::buffer(junk), asio::as_tuple(asio::use_awaitable));
        char sink[256];
        // Waits until the daemon answers or closes the connection, so each client has one piece of
        // junk outstanding at a time. What comes back does not matter.
        co_await socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    }
}

// The times and the rate cover successful logins only; the others appear just in `failed`.
struct BurstFigures {
    double p50_ms, p99_ms, max_ms, per_second;
    int failed;
};

// Starts all logins at once and blocks until the last has ended. Other threads must be running
// `io`, otherwise the count never falls and this never returns.
BurstFigures burst(asio::io_context& io, const std::vector<Login>& logins) {
    // -1 marks a login without a result, as a measured time cannot be negative.
    std::vector<double> times(logins.size(), -1);
    std::atomic<int> failed{0};
    std::atomic<std::size_t> left{logins.size()};
    const auto start = Clock::now();
    for (std::size_t i = 0; i < logins.size(); ++i) {
        // The completion handler runs however the coroutine ends, even by an exception, so the
        // countdown reaches zero when logins fail too.
        asio::co_spawn(io, one_login(logins[i], start, times, failed, i),
                       [&left](std::exception_ptr) { --left; });
    }
    while (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double total_s = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> done;
    for (double t : times)
        if (t >= 0) done.push_back(t);
    // With 1,000 successes these are the sorted elements 500, 989 and 999. If none succeeded, all
    // the times and the rate are 0.
    return {percentile(done, 0.5), percentile(done, 0.99), percentile(done, 1.0),
            static_cast<double>(done.size()) / total_s, failed.load()};
}

void logins(Setup& setup) {
    const auto port = setup.fixture.daemon->port();
    asio::io_context io;
    // Keeps run() from returning while there is nothing to do, as before the first burst and
    // between bursts.
    auto work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

    const auto admin = admin_login(setup.fixture.admin);
    // BOX logins go round the BOXes in turn: with 20 BOXes, login 20 uses the first again, and
    // 1,000 logins make 50 for each. Admin logins all carry the same text.
    auto logins_of = [&](std::size_t count, bool box) {
        std::vector<Login> list;
        for (std::size_t i = 0; i < count; ++i) {
            const auto which = i % setup.boxes.size();
            list.push_back({box ? box_login(setup.boxes[which].box_id, setup.tokens[which]) : admin, port});
        }
        return list;
    };
    auto report = [](const char* what, std::size_t count, const BurstFigures& f) {
        std::printf("%-34s %5zu: p50 %7.1f ms  p99 %7.1f ms  max %7.1f ms  %7.0f logins/s  failed %d\n", what,
                    count, f.p50_ms, f.p99_ms, f.max_ms, f.per_second, f.failed);
    };
    for (const bool loaded : {false, true}) {
        std::atomic<bool> stop{false};
        std::atomic<long> served{0};
        const auto load_start = Clock::now();
        if (loaded) {
            const auto get = wrap(box_request_json("get_box", "g", setup.boxes.front().box_id));
            for (int i = 0; i < 64; ++i)
                asio::co_spawn(io, load_client(port, admin, get, stop, served), asio::detached);
            for (int i = 0; i < 8; ++i) asio::co_spawn(io, garbage_client(port, stop), asio::detached);
            while (served < 200) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // The load's own rate first, with no logins beside it.
            const long before = served;
            // The window is measured, not taken as two seconds, since a sleep may last longer than
            // asked.
            const auto window_start = Clock::now();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const double window = std::chrono::duration<double>(Clock::now() - window_start).count();
            std::printf("request load alone: %.0f requests/s over 64 connections\n",
                        static_cast<double>(served - before) / window);
        }
        // The login texts are built as arguments, before burst starts its clock, so making them is
        // not part of the figures.
        for (const std::size_t count : {std::size_t{100}, std::size_t{1000}}) {
            report(loaded ? "admin logins under request load" : "admin logins alone", count,
                   burst(io, logins_of(count, false)));
            report(loaded ? "BOX logins under request load" : "BOX logins alone", count,
                   burst(io, logins_of(count, true)));
        }
        if (loaded) {
            stop = true;
            // Counted from load_start, so this average covers connecting, the two-second window
            // and all four bursts.
            const double seconds = std::chrono::duration<double>(Clock::now() - load_start).count();
            std::printf("request load meanwhile: %.0f requests/s over 64 connections\n", served / seconds);
        }
    }
    work.reset();
    // Makes run() return even if coroutines are still suspended. The threads have to be joined
    // before `io` and the vector holding them go out of scope.
    io.stop();
    for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    // A thousand connections at once need more descriptors than the usual soft limit.
    struct rlimit limit {};
    // Raising the soft limit up to the hard one needs no privileges. It is done before any daemon
    // starts, as child processes inherit the limit. If it fails, the run goes on with the old
    // limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<std::string> daemons;
    std::vector<std::string> sections;
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word.starts_with("--daemon=")) {
            // 9 is the length of "--daemon=", as 15 below is that of "--state-parent=".
            daemons.emplace_back(word.substr(9));
        } else if (word.starts_with("--state-parent=")) {
            state_parent = word.substr(15);
        } else {
            sections.emplace_back(word);
        }
    }
    if (daemons.empty()) daemons.emplace_back(TAVROK_DAEMON_TEST_PATH);
    // Logins go first, so their load lists 20 BOXes; the requests section would leave it 1,000.
    if (sections.empty()) sections = {"logins", "requests"};

    for (const auto& daemon : daemons) {
        // Has to be set before the Setup, whose fixture starts the daemon.
        tavrok::box_api::server::testing_support::measured_daemon = daemon.c_str();
        std::printf("== daemon %s\n", daemon.c_str());
        // Destroyed at the end of each pass, which shuts this daemon down before the next one
        // starts, so two never compete for the machine.
        Setup setup;
        // Each pass adds to both lists, so boxes[i] and tokens[i] belong together, as the BOX
        // logins require.
        for (int i = 0; i < 20; ++i) {
            setup.boxes.push_back(setup.fixture.new_box(*setup.admin));
            setup.tokens.push_back(setup.fixture.issue_token(*setup.admin, setup.boxes.back().box_id));
        }
        for (const auto& section : sections) {
            if (section == "requests") {
                requests(setup);
            } else if (section == "lists") {
                lists(setup);
            } else if (section == "pings") {
                pings(setup);
            } else if (section == "logins") {
                logins(setup);
            } else {
                // Section names are checked only when their turn comes, so sections named earlier
                // have already run. Returning from here still destroys the Setup and ends the
                // daemon.
                std::fprintf(stderr, "unknown section %s\n", section.c_str());
                return 2;
            }
        }
        // Before the Setup is destroyed, so the figures are out even while the shutdown takes its
        // time.
        std::fflush(stdout);
    }
    return 0;
}

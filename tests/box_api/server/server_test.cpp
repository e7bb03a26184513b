// The BOX API server in this process, over a scripted runtime whose shells record how they end:
// what a connection leaves behind when it ends, and the shutdown signal ending the accept task.

#include "box_api/server/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "auth/credentials.hpp"
#include "base/bounded_queue.hpp"
#include "harness.hpp"
#include "workspace/workspace_store.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
using host::Uuid;
namespace response = protocol::box_response;

// Shells that record which sessions were asked to close; a closed shell reports its exit, as a
// guest does.
class RecordingShells final : public runtime::ShellSessionDriver {
public:
    Task<Result<void>> send_input(Uuid, std::vector<std::uint8_t>) override { co_return Result<void>{}; }
    Task<Result<void>> resize(Uuid, std::uint16_t, std::uint16_t) override { co_return Result<void>{}; }
    Task<Result<void>> close(Uuid session_id) override {
        // Filled under the lock but used after it, so the exit event is sent without holding
        // mutex_.
        std::optional<base::QueueSender<runtime::ShellEvent>> queue;
        bool first = false;
        {
            // Closes can come in on both io threads at once, and the test thread reads closed_
            // meanwhile.
            std::lock_guard lock(mutex_);
            closed_.push_back(session_id);
            // Counts over the life of this object, not per connection: the first id makes the size
            // 1 and fails, and every later close succeeds, even in a later case of the same test.
            first = closed_.size() == 1;
            // Taking the sender out of the map means a session gets at most one exit from here.
            // Closing an id that is unknown or already closed is still recorded, but sends
            // nothing.
            if (auto it = queues_.find(session_id); it != queues_.end()) {
                queue = std::move(it->second);
                queues_.erase(it);
            }
        }
        // Sent even when this close goes on to fail, so the reader of the queue sees the shell end
        // either way. 130 is the code the shutdown test looks for.
        if (queue) queue->try_send(runtime::shell_event::Exit{130});
        // The very first close fails: the others must be closed all the same.
        if (first) co_return std::unexpected(host::backend_failure_error("guest went away"));
        co_return Result<void>{};
    }
    void add(Uuid session_id, base::QueueSender<runtime::ShellEvent> queue) {
        std::lock_guard lock(mutex_);
        queues_.emplace(session_id, std::move(queue));
    }
    // Gives a copy in the order the closes arrived, so callers can sort or search it without the
    // lock.
    std::vector<Uuid> closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

private:
    // Mutable so that the const closed() can lock it.
    mutable std::mutex mutex_;
    std::vector<Uuid> closed_;
    // Senders of the shells not yet closed. Holding one here keeps a shell's event queue open
    // until close() takes it out.
    std::map<Uuid, base::QueueSender<runtime::ShellEvent>> queues_;
};

// A runtime whose sandboxes are bookkeeping and whose shells never end by themselves.
class ScriptedRuntime final : public runtime::RuntimeService {
public:
    explicit ScriptedRuntime(asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // The flag is ignored: each sandbox launched and not yet destroyed is listed. The lock is safe
    // to hold in these coroutines because none of them awaits while holding it.
    Task<Result<std::vector<runtime::SandboxSummary>>> list_sandboxes(bool) override {
        std::lock_guard lock(mutex_);
        co_return sandboxes_;
    }
    Task<Result<runtime::SandboxSummary>> launch(runtime::SandboxLaunchRequest request) override {
        runtime::SandboxSummary summary;
        summary.limits = request.limits;
        summary.workspace_id = request.workspace_id;
        // A fresh id for each launch, which destroy() later looks up. Only the limits and the
        // workspace id are taken from the request.
        summary.sandbox_id = Uuid::new_v4();
        std::lock_guard lock(mutex_);
        sandboxes_.push_back(summary);
        co_return summary;
    }
    Task<Result<runtime::DestroyedSandbox>> destroy(Uuid sandbox_id) override {
        std::lock_guard lock(mutex_);
        for (auto it = sandboxes_.begin(); it != sandboxes_.end(); ++it) {
            if (it->sandbox_id != sandbox_id) continue;
            // Copied before the erase, which invalidates the iterator; the loop must therefore
            // return right after it.
            runtime::DestroyedSandbox destroyed{*it, {}};
            sandboxes_.erase(it);
            co_return destroyed;
        }
        co_return std::unexpected(runtime::unknown_active_sandbox_error(sandbox_id));
    }
    // The sandbox id and the request are ignored, so a shell opens for whatever box is asked. The
    // caller gets the receiving end of the queue and the shells object keeps the sending end.
    Task<Result<runtime::OpenedShell>> open_shell(Uuid, guest_rpc::GuestShellRequest) override {
        auto queue = runtime::make_shell_event_queue(executor_);
        runtime::OpenedShell opened{Uuid::new_v4(), std::move(queue.receiver), shells};
        if (shells_exit_at_once) {
            // A shell that is over before the client has even heard that it opened.
            queue.sender.try_send(runtime::shell_event::Output{{'b', 'y', 'e'}});
            queue.sender.try_send(runtime::shell_event::Exit{7});
        }
        // Registered before the caller learns the id, so a close can always find the queue. This
        // holds for a shell that has already exited too.
        shells->add(opened.session_id, std::move(queue.sender));
        co_return opened;
    }
    // Every command ends at once with success; the request is kept for the test to look at.
    Task<Result<runtime::ExecEventStream>> exec(Uuid, guest_rpc::GuestExecRequest request) override {
        // One set of permits serves the whole runtime, not one per box. Without a free permit the
        // command is refused at once instead of waiting.
        auto permit = permits_->try_acquire();
        if (!permit)
            co_return std::unexpected(
                host::conflict_error("parallel exec is not supported for a running BOX"));
        auto queue = runtime::make_exec_event_queue(executor_);
        // The exit is already queued when the stream is handed over, so the reader never waits for
        // a command to run.
        queue.sender.try_send(runtime::exec_event::Exit{host::ExecStatus::success()});
        std::lock_guard lock(mutex_);
        execs.push_back(std::move(request));
        // The permit travels inside the stream, so it stays taken while the stream lives and not
        // just for this call.
        co_return runtime::ExecEventStream(std::move(queue.receiver), std::move(permit));
    }

    // Atomic because the test thread sets it while the io threads read it. Set it before opening
    // the shell it is meant for.
    std::atomic<bool> shells_exit_at_once{false};
    std::vector<guest_rpc::GuestExecRequest> execs;  // guarded by mutex_; read once the test is idle

    Task<Result<std::vector<host::FileNode>>> list_files(Uuid, std::string) override { co_return refused(); }
    Task<Result<host::ReadFileResult>> read_file(Uuid, std::string, std::uint64_t) override {
        co_return refused();
    }
    Task<Result<void>> write_file(Uuid, std::string, std::vector<std::uint8_t>, bool) override {
        co_return refused();
    }
    Task<Result<void>> make_dir(Uuid, std::string, bool) override { co_return refused(); }
    Task<Result<void>> remove_path(Uuid, std::string, bool) override { co_return refused(); }
    Task<Result<host::BoxRuntimeUsage>> runtime_stats(Uuid) override { co_return host::BoxRuntimeUsage{}; }
    Task<Result<void>> sync_workspace(Uuid) override { co_return Result<void>{}; }
    Task<Result<host::WorkspaceCheckpointRecord>> checkpoint(Uuid, std::optional<std::string>,
                                                             host::json::StringMap) override {
        co_return refused();
    }
    Task<Result<host::WorkspaceCheckpointRecord>> restore_checkpoint(std::string, std::string) override {
        co_return refused();
    }

    // Shared because each OpenedShell carries a reference to it as its driver, while the tests
    // read the closed ids through this one.
    const std::shared_ptr<RecordingShells> shells = std::make_shared<RecordingShells>();

private:
    // Returns the bare error rather than a Result, so the one helper converts to the result type
    // of each method that uses it. A call no test has scripted thus shows up as an error.
    static std::unexpected<host::HostError> refused() {
        return std::unexpected(host::backend_failure_error("not scripted"));
    }

    asio::any_io_executor executor_;
    std::shared_ptr<runtime::ExecPermits> permits_ = runtime::ExecPermits::create();
    std::mutex mutex_;
    std::vector<runtime::SandboxSummary> sandboxes_;
};

// Runs a real server on a loopback port with two io threads, so tests may block on their own
// thread. One fixture, with its runtime and its record of closed shells, lives for one test.
class InProcessServer : public ::testing::Test {
protected:
    InProcessServer() : work_(io_.get_executor()) {
        // Started before anything is spawned, because the wait on the admin below would otherwise
        // hang. work_ keeps run() from returning while there is nothing to do yet.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        const auto state = temp_.path() / "state";
        runtime_ = std::make_shared<ScriptedRuntime>(io_.get_executor());
        boxes::BoxServiceConfig config{boxes::BoxDefaults{}, state, workspace::WorkspaceStore(state, 64), 64,
                                       host::IsolationMode::Compat};
        server_.pool = pool_;
        server_.box_service =
            std::make_shared<boxes::BoxService>(io_.get_executor(), *pool_, config, runtime_);
        server_.admin_store = std::make_shared<auth::AdminRegistryStore>(state, io_.get_executor(), *pool_);
        server_.box_store = std::make_shared<auth::BoxCredentialStore>(state, io_.get_executor(), *pool_);
        server_.shutdown = ShutdownSignal::create();
        // Must finish before a client connects, since admin_client() logs in with this identity.
        // The get() blocks until the store has written it or failed.
        auto added = asio::co_spawn(io_, server_.admin_store->add_bootstrap_admin(admin_.uuid, admin_.token),
                                    asio::use_future)
                         .get();
        EXPECT_TRUE(added);
        // Port 0 lets the system pick a free one, so tests can run side by side. The acceptor
        // listens from here on, so a client may connect even before the accept task first runs.
        asio::ip::tcp::acceptor listener(io_, {asio::ip::make_address("127.0.0.1"), 0});
        // Read before the listener is moved into the server below.
        port_ = listener.local_endpoint().port();
        server_.endpoint = "ws://127.0.0.1:" + std::to_string(port_);
        served_ = asio::co_spawn(io_, serve_box_api(std::move(listener), server_), asio::use_future);
    }
    ~InProcessServer() override {
        // The order matters: ask the server to end, give it a bounded time, then stop the io
        // threads it runs on.
        server_.shutdown->set(true);
        // The future is no longer valid once a test has called get() on it, and waiting on it then
        // would be undefined.
        if (served_.valid()) served_.wait_for(5s);
        work_.reset();
        // Drops whatever work is left, so a connection that is stuck cannot keep the joins below
        // waiting.
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    // Each call makes a new connection under the same admin identity, so a test can tell apart
    // what belongs to a connection from what belongs to a user.
    std::unique_ptr<Client> admin_client() {
        auto client = std::make_unique<Client>(port_);
        EXPECT_TRUE(std::holds_alternative<protocol::server_message::Authenticated>(
            client->login_admin(admin_.uuid, admin_.token)));
        return client;
    }

    // Opens `count` shells in a new running BOX; gives their ids.
    std::vector<Uuid> open_shells(Client& client, int count) {
        // The box is new on each call, so two clients that use this never share one. It has to be
        // started before a shell is opened in it.
        auto box = expect_variant<response::Box>(client.ok(request_json("new_box", "n"))).record.box_id;
        client.ok(box_request_json("start_box", "s", box));
        std::vector<Uuid> ids;
        for (int i = 0; i < count; ++i) {
            auto opened = client.ok(box_request_json("open_shell", "o", box, R"("target":"bash")"));
            ids.push_back(expect_variant<response::ShellOpened>(opened).shell_id);
        }
        return ids;
    }

    // Waits until at least `count` closes are recorded since the fixture began, not since the
    // call. On a timeout it gives what there is, so callers must check the result. The ids come
    // back sorted, ready for binary_search.
    std::vector<Uuid> closed_within(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (runtime_->shells->closed().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // Read again after the loop, so it may hold more than `count` ids.
        auto closed = runtime_->shells->closed();
        std::sort(closed.begin(), closed.end());
        return closed;
    }

    // Declared first and so destroyed last: the directory outlives the stores that keep their
    // state in it.
    TempDir temp_;
    AdminIdentity admin_;
    // Must stay ahead of work_ and threads_, which both use it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(4);
    std::shared_ptr<ScriptedRuntime> runtime_;
    BoxApiServer server_;
    std::uint16_t port_ = 0;
    std::future<Result<void>> served_;
};

TEST_F(InProcessServer, AnEndingConnectionClosesEveryShellItOpened) {
    struct Case {
        const char* name;
        bool vanish;  // without a closing handshake
    };
    for (const auto& c : {Case{"closing handshake", false}, Case{"peer vanished", true}}) {
        SCOPED_TRACE(c.name);
        // The record carries over between the cases. The first starts at 0, expects 3 and then 4;
        // the second starts at 4, expects 7 and then 8.
        const auto before = runtime_->shells->closed().size();
        auto client = admin_client();
        auto other = admin_client();
        auto ids = open_shells(*client, 3);
        auto others = open_shells(*other, 1);
        if (c.vanish) {
            client->drop();
        } else {
            client->close();
        }
        auto closed = closed_within(before + 3, 30s);
        EXPECT_EQ(closed.size(), before + 3);  // the failed first close did not stop the others
        for (const auto& id : ids) EXPECT_TRUE(std::binary_search(closed.begin(), closed.end(), id));
        // Another connection's shell stays open until that connection ends.
        EXPECT_EQ(other->ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
        // Taken unsorted, which is why the next line counts instead of searching.
        closed = runtime_->shells->closed();
        EXPECT_EQ(std::count(closed.begin(), closed.end(), others[0]), 0);
        // Destroying the client ends its connection, which must now close its one shell as well.
        other.reset();
        closed = closed_within(before + 4, 30s);
        EXPECT_TRUE(std::binary_search(closed.begin(), closed.end(), others[0]));
    }
}

TEST_F(InProcessServer, TheShutdownSignalEndsTheAcceptTaskAndIdleConnections) {
    auto idle = admin_client();
    auto ids = open_shells(*idle, 1);
    server_.shutdown->set(true);
    // Asserted first, so that the get() below cannot block for good.
    ASSERT_EQ(served_.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(served_.get());
    // The connection says nothing of its own; only its shell's exit may still come through.
    for (;;) {
        auto incoming = idle->receive();
        if (std::holds_alternative<Closed>(incoming)) break;
        ASSERT_TRUE(std::holds_alternative<protocol::ServerMessage>(incoming));
        auto event = std::get<protocol::ServerMessage>(incoming);
        ASSERT_EQ(event, (protocol::ServerMessage{
                             protocol::server_message::Event{protocol::box_event::ShellExit{ids[0], 130}}}));
    }
    // This is the first close of the fixture, so it is the one scripted to fail; it is recorded
    // all the same.
    EXPECT_EQ(closed_within(1, 30s), ids);  // its shell closed on the way out
    // With the accept task over nothing listens on the port any more, so connecting throws.
    EXPECT_THROW(Client late(port_), std::exception);
}

TEST_F(InProcessServer, AShellThatEndsAtOnceStillReportsItsOutputAndExit) {
    runtime_->shells_exit_at_once = true;
    auto client = admin_client();
    auto box = expect_variant<response::Box>(client->ok(request_json("new_box", "n"))).record.box_id;
    client->ok(box_request_json("start_box", "s", box));
    // Sent as raw text so that the loop below takes in the reply and the shell's events itself, in
    // whatever order they come.
    client->send_text(R"({"type":"request","request":)" +
                      box_request_json("open_shell", "o", box, R"("target":"bash")") + "}");
    std::optional<Uuid> shell;
    std::vector<protocol::BoxEvent> shell_events;
    // Three events are due: the reply, the output and the exit. The reply may come at any place
    // among them, but the output must come before the exit.
    for (int i = 0; i < 3; ++i) {
        auto event = client->event();
        if (auto* reply = std::get_if<protocol::box_event::Response>(&event)) {
            shell = expect_variant<response::ShellOpened>(reply->response).shell_id;
        } else {
            shell_events.push_back(event);
        }
    }
    ASSERT_TRUE(shell);
    // The three bytes queued by open_shell arrive in the text form that ShellOutput carries, and
    // the exit code 7 comes through unchanged.
    EXPECT_EQ(shell_events, (std::vector<protocol::BoxEvent>{protocol::box_event::ShellOutput{*shell, "Ynll"},
                                                             protocol::box_event::ShellExit{*shell, 7}}));
    // Once its exit has been reported the session is forgotten, so input for it is refused as for
    // an id that never existed.
    EXPECT_EQ(client->error(request_json("shell_input", "i",
                                         fmt::format(R"("shell_id":"{}","data":"")", shell->hyphenated()))),
              "invalid configuration: unknown shell session " + shell->hyphenated());
}

TEST_F(InProcessServer, CommandsReachTheGuestWithTheRequestedLimits) {
    auto client = admin_client();
    auto box = expect_variant<response::Box>(client->ok(request_json("new_box", "n"))).record.box_id;
    client->ok(box_request_json("start_box", "s", box));
    struct Case {
        std::string type;
        std::string fields;
        std::string program;
        std::vector<std::string> args;
        std::optional<std::uint64_t> timeout_ms;
        std::uint64_t kill_grace_ms;
    };
    // A missing timeout and an explicit null both mean no timeout. A missing grace becomes 250,
    // while an explicit 0 stays 0 and is not taken for missing.
    const Case cases[] = {
        {"exec_bash",
         R"("command":"ls")",
         "/bin/bash",
         {"--noprofile", "--norc", "-lc", "ls"},
         std::nullopt,
         250},
        {"exec_bash",
         R"("command":"ls","timeout_ms":null,"kill_grace_ms":0)",
         "/bin/bash",
         {"--noprofile", "--norc", "-lc", "ls"},
         std::nullopt,
         0},
        {"exec_bash",
         R"("command":"ls","timeout_ms":5,"kill_grace_ms":9)",
         "/bin/bash",
         {"--noprofile", "--norc", "-lc", "ls"},
         5,
         9},
        {"exec_python", R"("args":[])", "/usr/bin/env", {"python3"}, std::nullopt, 250},
        {"exec_python",
         R"("args":["a.py","-v"],"timeout_ms":1,"kill_grace_ms":0)",
         "/usr/bin/env",
         {"python3", "a.py", "-v"},
         1,
         0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.fields);
        // The index serves as request id, so each exit can be matched to the request that caused
        // it.
        auto id = std::to_string(i);
        client->send_text(R"({"type":"request","request":)" + box_request_json(c.type, id, box, c.fields) +
                          "}");
        // Waiting for each exit before the next request keeps the recorded execs in the order of
        // the cases.
        EXPECT_EQ(client->event(),
                  (protocol::BoxEvent{protocol::box_event::ExecExit{id, host::ExecStatus::success()}}));
    }
    // Fatal on a mismatch, because the loop below indexes execs by case.
    ASSERT_EQ(runtime_->execs.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const auto& sent = runtime_->execs[i];
        SCOPED_TRACE(c.fields);
        EXPECT_EQ(sent.program, c.program);
        EXPECT_EQ(sent.args, c.args);
        // No case asks for a directory or an environment, so these are what the server fills in by
        // itself.
        EXPECT_EQ(sent.cwd, "/workspace");
        EXPECT_TRUE(sent.env.empty());
        EXPECT_EQ(sent.timeout_ms, c.timeout_ms);
        EXPECT_EQ(sent.kill_grace_ms, c.kill_grace_ms);
    }
}

}  // namespace
}  // namespace tavrok::box_api::server

// The client against a real daemon (`tavrok-standin daemon`) on a loopback port, with fake runners
// standing in for VMs.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "box_api/client/client.hpp"
#include "box_api/server/harness.hpp"
#include "scripted_server.hpp"

namespace tavrok::box_api::client {
namespace {

using server::testing_support::DaemonFixture;
using testing::Harness;
using Kind = HostError::Kind;

// Runs the box client's coroutine calls against a real daemon process on a loopback port and
// checks what comes back as plain strings. One test tries several credentials, connecting anew for
// each; the other drives a single admin connection through creating, starting, using and finally
// shutting down. Both start coroutines on a Harness, let it run them to the end, and only then
// compare the results they left in locals captured by reference. The fixture supplies the port and
// admin credentials, and since gtest builds a new object for each test, no test inherits another's
// fixture.
class ClientWithDaemon : public ::testing::Test {
protected:
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(fixture_.daemon->port()); }

    ClientMessage admin_authentication(std::string token) const {
        return protocol::client_message::AuthenticateAdmin{fixture_.admin.uuid, std::move(token)};
    }

    DaemonFixture fixture_;
};

// Copies by range, not as a C string, so a zero byte does not cut the text short.
std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Gives the two kinds the tests expect a fixed name, so the comparison does not hang on message
// wording. Other kinds yield their full text, which then shows the cause in the failed comparison.
std::string describe_kind(const HostError& error) {
    switch (error.kind()) {
        case Kind::NotFound:
            return "NotFound";
        case Kind::Conflict:
            return "Conflict";
        default:
            return error.text();
    }
}

TEST_F(ClientWithDaemon, AuthenticatesAsAdminOrBoxAndRefusesAWrongToken) {
    // A BOX and its token, through the synchronous test client.
    auto admin_connection = fixture_.admin_client();
    auto box = fixture_.new_box(*admin_connection);
    auto box_token = fixture_.issue_token(*admin_connection, box.box_id);

    struct Case {
        std::string name;
        ClientMessage authentication;
        // Empty means the connection must succeed; otherwise this is the exact error text
        // expected.
        std::optional<std::string> error;
    };
    // An unknown admin with a valid token must get the same text as a known admin with a wrong
    // one, so the reply does not tell which half was wrong.
    const Case cases[] = {
        {"admin", admin_authentication(fixture_.admin.token), std::nullopt},
        {"wrong token", admin_authentication(std::string(64, '0')), "backend failure: authentication failed"},
        {"unknown admin", protocol::client_message::AuthenticateAdmin{Uuid::new_v4(), fixture_.admin.token},
         "backend failure: authentication failed"},
        {"BOX", protocol::client_message::AuthenticateBox{box.box_id, box_token}, std::nullopt},
    };
    for (const auto& c : cases) {
        Harness harness;
        // Stays empty if the coroutine never reaches its assignment, which then matches neither
        // "connected" nor an error text.
        std::optional<std::string> outcome;
        harness.spawn([&]() -> Task<void> {
            auto url = endpoint();
            // The case is const, so a copy is taken that can be moved into connect.
            auto authentication = c.authentication;
            auto client = co_await BoxApiClient::connect(std::move(url), std::move(authentication));
            outcome = client ? std::string("connected") : client.error().text();
        });
        ASSERT_TRUE(harness.run()) << c.name;
        EXPECT_EQ(outcome, c.error.value_or("connected")) << c.name;
    }
}

TEST_F(ClientWithDaemon, RunsABoxThroughItsLifeAndShutsTheDaemonDown) {
    Harness harness;
    std::vector<std::string> steps;
    // Steps are compared as one ordered list at the end, so a missing, extra or swapped step fails
    // the test.
    auto step = [&](std::string text) { steps.push_back(std::move(text)); };
    harness.spawn([&]() -> Task<void> {
        host::UserConfig config{1, fixture_.admin.uuid, fixture_.admin.token, endpoint()};
        auto connected = co_await BoxApiClient::connect_admin(std::move(config));
        // Later steps need this result, so a failure here leaves the coroutine by exception
        // instead of recording a step.
        if (!connected) throw std::runtime_error(connected.error().text());
        auto& client = *connected;

        auto created = co_await client.new_box();
        if (!created) throw std::runtime_error(created.error().text());
        const Uuid box_id = created->box_id;
        auto listed = co_await client.list_boxes();
        step(listed && listed->size() == 1 && listed->front().box_id == box_id ? "listed" : "list wrong");

        auto missing = co_await client.get_box(Uuid::new_v4());
        step(missing ? "found a stranger" : describe_kind(missing.error()));

        auto started = co_await client.start_box(box_id);
        step(started ? std::string(started->status == host::BoxStatus::Running ? "running" : "not running")
                     : started.error().text());
        // The box is already running, so the second start must be refused as a conflict.
        auto again = co_await client.start_box(box_id);
        step(again ? "started twice" : describe_kind(again.error()));

        // Uses both output streams and a nonzero status, so mixed-up streams or a lost exit code
        // would change the expected "out|err|3".
        std::string command = "printf out; printf err >&2; exit 3";
        auto exec = co_await client.exec_bash(box_id, std::move(command));
        if (!exec) throw std::runtime_error(exec.error().text());
        step(text_of(exec->stdout_bytes) + "|" + text_of(exec->stderr_bytes) + "|" +
             (exec->status == host::ExecStatus::exit_code(3) ? "3" : "other status"));

        // Four bytes, including a zero and a non-ASCII one; reading back with a limit of 3 must
        // give "3 truncated".
        std::vector<std::uint8_t> content{'h', 'i', 0x00, 0xff};
        std::string path = "/workspace/dir/file.bin";
        auto written = co_await client.fs_write(box_id, path, std::move(content), true);
        step(written ? "written" : written.error().text());
        auto read = co_await client.fs_read(box_id, path, 3);
        step(read ? std::to_string(read->data.size()) + (read->truncated ? " truncated" : "")
                  : read.error().text());

        auto shell = co_await client.open_shell(box_id, host::ShellTarget::Bash);
        if (!shell) throw std::runtime_error(shell.error().text());
        std::vector<std::uint8_t> line{'e', 'c', 'h', 'o', '\n'};
        co_await shell->send_input(std::move(line));
        std::string shell_output;
        // Output is gathered across events because the echoed line may arrive in pieces. Once it
        // is complete the shell is closed, but reading goes on until no event is left, so the exit
        // code is still collected: "echo\n" and then "exit 130".
        for (;;) {
            auto event = co_await shell->next_event();
            if (!event) break;
            if (auto* output = std::get_if<protocol::box_event::ShellOutput>(&*event)) {
                auto bytes = decode_event_payload("shell payload", output->data);
                if (bytes) shell_output += text_of(*bytes);
                if (shell_output.find("echo\n") != std::string::npos) co_await shell->close();
            } else if (auto* exit = std::get_if<protocol::box_event::ShellExit>(&*event)) {
                shell_output += "exit " + std::to_string(exit->code);
            }
        }
        step(shell_output);

        // Comes last because every earlier step needs the daemon running.
        auto shutdown = co_await client.shutdown_daemon();
        step(shutdown ? "shut down" : shutdown.error().text());
    });
    ASSERT_TRUE(harness.run(std::chrono::seconds(60)));
    EXPECT_EQ(harness.failures(), std::vector<std::string>{});
    EXPECT_EQ(steps, (std::vector<std::string>{"listed", "NotFound", "running", "Conflict", "out|err|3",
                                               "written", "3 truncated", "echo\nexit 130", "shut down"}));
    // The reply to the shutdown call alone does not show that the process ended, so its exit
    // status is checked too, with its stderr printed on a mismatch.
    EXPECT_EQ(fixture_.daemon->wait_exit(), 0) << fixture_.daemon->stderr_text();
}

}  // namespace
}  // namespace tavrok::box_api::client

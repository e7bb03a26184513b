/*
 * Plays the guest against a shell's driver: a driver call runs as a coroutine on the fixture's
 * event loop while the test body reads the request it wrote to the socket and sends an answer with
 * the same request id. A step therefore goes spawn, expect, send, await; awaiting before the
 * answer is sent would block until the 30-second net throws. Shell output and exit arrive through
 * the shell's event queue instead, and waiter_counts() shows which routes the client still holds.
 */
#include "guest_rpc/client/shell_driver.hpp"

#include "guest_rpc/client/scripted_guest.hpp"

namespace tavrok::guest_rpc {
namespace {

using namespace testing;
using guest_rpc::ShellEvent;
using host::HostError;
namespace shell_event = guest_rpc::shell_event;

class ShellSessionDriverTest : public ClientFixture {};

TEST_F(ShellSessionDriverTest, OpensAShellAndDrivesItUntilItExits) {
    // open_shell() has already consumed the opening request, so the next line the guest reads
    // belongs to the driver.
    auto shell = open_shell();
    ASSERT_NE(shell.driver, nullptr);
    EXPECT_EQ(client().waiter_counts().shells, 1u);

    {
        auto sent = loop_.spawn(shell.driver->send_input(shell.session_id, bytes("ls -l\n")));
        const auto input = guest().expect<guest_request::ShellInput>();
        EXPECT_EQ(input.session_id, shell.session_id);
        EXPECT_EQ(input.data, base64("ls -l\n"));
        guest().send(guest_event::Ack{input.request_id});
        EXPECT_EQ(outcome(await_value(sent)), "ok");
    }
    {
        // No bytes: an empty base64 text, and the call still waits for its acknowledgement.
        auto sent = loop_.spawn(shell.driver->send_input(shell.session_id, {}));
        const auto input = guest().expect<guest_request::ShellInput>();
        EXPECT_EQ(input.data, "");
        // A zero-length poll, made before the guest answers; once the ack is out this would race
        // with the loop's threads.
        EXPECT_FALSE(finished(sent));
        guest().send(guest_event::Ack{input.request_id});
        EXPECT_EQ(outcome(await_value(sent)), "ok");
    }
    // Both ends of the 16-bit range; {80, 24} and {1, 65535} would also expose swapped columns and
    // rows.
    const std::pair<std::uint16_t, std::uint16_t> sizes[] = {{80, 24}, {0, 0}, {65535, 65535}, {1, 65535}};
    for (const auto& [cols, rows] : sizes) {
        auto resized = loop_.spawn(shell.driver->resize(shell.session_id, cols, rows));
        const auto resize = guest().expect<guest_request::ResizeShell>();
        EXPECT_EQ(resize.session_id, shell.session_id);
        EXPECT_EQ(resize.cols, cols);
        EXPECT_EQ(resize.rows, rows);
        guest().send(guest_event::Ack{resize.request_id});
        EXPECT_EQ(outcome(await_value(resized)), "ok");
    }
    {
        // A pong carrying the call's id acknowledges it too.
        auto closed = loop_.spawn(shell.driver->close(shell.session_id));
        const auto close = guest().expect<guest_request::CloseShell>();
        EXPECT_EQ(close.session_id, shell.session_id);
        guest().send(guest_event::Pong{close.request_id});
        EXPECT_EQ(outcome(await_value(closed)), "ok");
    }
    // Closing asks the guest; the route stays until the guest reports the exit.
    EXPECT_EQ(client().waiter_counts().shells, 1u);
    guest().send(guest_event::ShellOutput{shell.session_id, base64("logout\n")});
    guest().send(guest_event::ShellExit{shell.session_id, 0});
    // The drain returns when the queue ends, so the exit must close it; otherwise await_value()
    // throws after the net.
    auto events = loop_.spawn(drain(std::move(shell.events)));
    EXPECT_EQ(await_value(events),
              (std::vector<ShellEvent>{shell_event::Output{bytes("logout\n")}, shell_event::Exit{0}}));
    // Read after the drain, whose end shows that the exit was handled; earlier the count would
    // race with the reader.
    EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
}

TEST_F(ShellSessionDriverTest, DriverCallsFailWithTheGuestsAnswer) {
    // One shell serves both cases, so a refused call must leave the driver usable for the next.
    auto shell = open_shell();
    struct Case {
        std::string name;
        // A function, because the request id is known only once the guest has read the request.
        std::function<GuestEvent(std::string)> answer;
        std::string text;
    };
    const std::vector<Case> cases{
        {"guest error",
         [](std::string id) -> GuestEvent {
             return guest_event::Error{id, std::nullopt, "shell ended"};
         },
         "protocol error: shell ended"},
        {"other reply",
         [](std::string id) -> GuestEvent {
             return guest_event::FilesListed{id, {}};
         },
         "protocol error: unexpected guest acknowledgement"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sent = loop_.spawn(shell.driver->send_input(shell.session_id, bytes("x")));
        guest().send(c.answer(guest().expect<guest_request::ShellInput>().request_id));
        EXPECT_EQ(outcome(await_value(sent)), c.text);
    }
}

TEST_F(ShellSessionDriverTest, ACallWaitingWhenTheConnectionEndsFailsWithTheReadersText) {
    auto shell = open_shell();
    auto resized = loop_.spawn(shell.driver->resize(shell.session_id, 100, 40));
    // Reading the request first proves the call is on the wire and waiting before the socket
    // closes.
    guest().expect<guest_request::ResizeShell>();
    guest().close();
    const auto result = await_value(resized);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), HostError::Kind::Protocol);
    // message() is the bare text, without the "protocol error: " that text() puts before it.
    EXPECT_EQ(result.error().message(), "guest RPC connection closed");
}

TEST_F(ShellSessionDriverTest, AnOpeningThatDoesNotSucceedLeavesNoRoute) {
    struct Case {
        std::string name;
        std::function<GuestEvent(const guest_request::OpenShell&)> answer;
        std::string text;
    };
    const std::vector<Case> cases{
        {"another session",
         [](const guest_request::OpenShell& r) -> GuestEvent {
             // The request id matches, so the reply reaches the opening and is refused for its
             // fresh session id alone.
             return guest_event::ShellOpened{r.request_id, Uuid::new_v4()};
         },
         "protocol error: guest returned an unexpected shell response"},
        {"ack",
         [](const guest_request::OpenShell& r) -> GuestEvent { return guest_event::Ack{r.request_id}; },
         "protocol error: guest returned an unexpected shell response"},
        {"guest error",
         [](const guest_request::OpenShell& r) -> GuestEvent {
             return guest_event::Error{r.request_id, r.session_id, "no pty"};
         },
         "protocol error: no pty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opening = loop_.spawn(client().open_shell(default_shell_spec()));
        guest().send(c.answer(guest().expect<guest_request::OpenShell>()));
        EXPECT_EQ(outcome(await_value(opening)), c.text);
        // Checked inside the loop so that a leftover route is pinned to the case that left it.
        EXPECT_EQ(client().waiter_counts(), (GuestRpcClient::WaiterCounts{0, 0, 0}));
    }
}

TEST_F(ShellSessionDriverTest, EveryOpeningAndExecDrawsFreshIds) {
    // The helpers already compare the returned id with the one on the wire, so these comparisons
    // hold for what the guest saw too.
    auto first = open_shell();
    auto second = open_shell();
    EXPECT_NE(first.session_id, second.session_id);
    auto one = start_exec();
    auto two = start_exec();
    EXPECT_NE(one.exec_id, two.exec_id);
}

}  // namespace
}  // namespace tavrok::guest_rpc

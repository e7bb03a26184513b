// The guest specifications built from exec and shell requests, the payload decoder and the shell
// lookups of a connection's shell map.

#include "box_api/server/execution.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/run_task.hpp"

namespace tavrok::box_api::server {
namespace {

using guest_rpc::GuestExecRequest;

// Each row pairs a built request with the fields it must hold, and one loop checks them all. Bash
// gets its command as a single argument after -lc, so the space and quotes in echo 'a b' reach the
// shell unsplit. Python is started through /usr/bin/env, which makes python3 the first argument
// and puts the caller's arguments after it in their order.
TEST(ExecSpecTest, BashAndPythonCommandsRunInTheWorkspace) {
    struct Case {
        const char* name;
        GuestExecRequest spec;
        std::string program;
        std::vector<std::string> args;
        // An absent timeout has to stay absent, since the builders fill in no default of their
        // own; only the row that passes 1500 expects a value.
        std::optional<std::uint64_t> timeout_ms;
        // 250 is what a request gets when the caller names no grace. An explicit 0 must survive as
        // 0, so the builder has to test for absence and not for zero.
        std::uint64_t kill_grace_ms;
    };
    const Case cases[] = {
        {"bash",
         bash_exec_spec("echo 'a b'"),
         "/bin/bash",
         {"--noprofile", "--norc", "-lc", "echo 'a b'"},
         std::nullopt,
         250},
        {"python without args",
         python_exec_spec({}, std::nullopt, std::nullopt),
         "/usr/bin/env",
         {"python3"},
         std::nullopt,
         250},
        {"python with args and kill grace 0",
         python_exec_spec({"-c", "print(1)"}, 1500, 0),
         "/usr/bin/env",
         {"python3", "-c", "print(1)"},
         1500,
         0},
        {"python with kill grace",
         python_exec_spec({"x.py"}, std::nullopt, 9),
         "/usr/bin/env",
         {"python3", "x.py"},
         std::nullopt,
         9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.spec.program, c.program);
        EXPECT_EQ(c.spec.args, c.args);
        // The working directory and the empty environment are the same for all rows, so they are
        // checked here and not stored in the table.
        EXPECT_EQ(c.spec.cwd, "/workspace");
        EXPECT_TRUE(c.spec.env.empty());
        EXPECT_EQ(c.spec.timeout_ms, c.timeout_ms);
        EXPECT_EQ(c.spec.kill_grace_ms, c.kill_grace_ms);
    }
}

// Bash is compared with the guest's own default as a whole, so a change on either side alone fails
// here. Python has no such default to compare with and is checked field by field; its environment
// must hold exactly these two variables, because the maps are compared for equality.
TEST(ShellSpecTest, BashIsTheGuestDefaultAndPythonIsInteractive) {
    EXPECT_EQ(shell_spec(host::ShellTarget::Bash), guest_rpc::default_shell_spec());
    auto python = shell_spec(host::ShellTarget::Python);
    EXPECT_EQ(python.program, "/usr/bin/env");
    EXPECT_EQ(python.args, (std::vector<std::string>{"python3", "-i"}));
    EXPECT_EQ(python.cwd, "/workspace");
    EXPECT_EQ(python.env, (host::json::StringMap{{"PYTHONUNBUFFERED", "1"}, {"TERM", "dumb"}}));
}

// Canonical means that one byte sequence has one accepted spelling. In "aGk=" the symbols a, G and
// k stand for 26, 6 and 36, or 011010 000110 100100: the first 16 bits are "hi" and the last two
// are zero. In "aGl=" the l is 37, or 100101, which leaves 01 in the unused bits, so it is refused
// although the same two bytes come before them.
TEST(DecodeRequestPayloadTest, AcceptsCanonicalBase64Only) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // none: refused
    };
    const Case cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", std::nullopt},    // padding missing
        {"aGl=", std::nullopt},   // non-zero trailing bits
        {"aG k=", std::nullopt},  // symbol outside the alphabet
        {"aGk==", std::nullopt},  // padding beyond the group
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_request_payload("invalid shell input payload", c.text);
        // The optional decides which half of the checks applies. ASSERT is used on the outcome
        // because both the bytes and the error may only be read once the matching state is
        // certain.
        if (c.bytes) {
            ASSERT_TRUE(decoded) << decoded.error().text();
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes);
            continue;
        }
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().kind(), host::HostError::Kind::Protocol);
        const auto text = decoded.error().text();
        EXPECT_TRUE(text.starts_with("protocol error: invalid shell input payload: ")) << text;
        // The decoder's own words follow, not a second context.
        EXPECT_EQ(text.find("invalid base64 payload"), std::string::npos) << text;
    }
}

// The asterisk has character code 42 and stands at offset 3 counted from zero. The whole text is
// compared, so the caller's context, its place before the decoder's words and the decoder's
// wording are all fixed here.
TEST(DecodeRequestPayloadTest, NamesTheDecoderFault) {
    auto decoded = decode_request_payload("invalid file payload", "aGk*");
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().text(), "protocol error: invalid file payload: Invalid symbol 42, offset 3.");
}

// A driver that records what it is asked.
class RecordingDriver final : public runtime::ShellSessionDriver {
public:
    Task<Result<void>> send_input(Uuid, std::vector<std::uint8_t>) override { co_return Result<void>{}; }
    Task<Result<void>> resize(Uuid, std::uint16_t, std::uint16_t) override { co_return Result<void>{}; }
    Task<Result<void>> close(Uuid session_id) override {
        closed.push_back(session_id);
        co_return Result<void>{};
    }
    std::vector<Uuid> closed;
};

using tavrok::test_support::run_task;

// The one shell belongs to own_box. An admin finds it without owning a BOX, a BOX principal only
// when its id equals the entry's box_id. An unknown id is an error here, unlike in
// take_shell_session.
TEST(ShellLookupTest, ChecksTheShellAndTheBoxOfThePrincipal) {
    asio::io_context io;
    // The map is built on the executor of the same io_context that run_task is given below, so the
    // lookups can make progress while the test waits for them.
    auto shells = std::make_shared<ShellSessionMap>(io.get_executor());
    const Uuid own_box = Uuid::new_v4();
    const Uuid other_box = Uuid::new_v4();
    const Uuid shell = Uuid::new_v4();
    shells->entries.emplace(shell, ShellSessionEntry{std::make_shared<RecordingDriver>(), shell, own_box});

    const protocol::Principal admin{protocol::principal::Admin{Uuid::new_v4()}};
    const protocol::Principal owner{protocol::principal::Box{own_box}};
    const protocol::Principal stranger{protocol::principal::Box{other_box}};
    const Uuid unknown = Uuid::new_v4();

    struct Case {
        const char* name;
        protocol::Principal principal;
        Uuid shell_id;
        std::optional<std::string> error;  // none: found
    };
    const Case cases[] = {
        {"admin", admin, shell, std::nullopt},
        {"owner", owner, shell, std::nullopt},
        {"other BOX", stranger, shell,
         "conflict: box-authenticated connection for " + other_box.hyphenated() + " cannot access BOX " +
             own_box.hyphenated()},
        {"unknown", admin, unknown, "invalid configuration: unknown shell session " + unknown.hyphenated()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = run_task(io, shell_session_for(shells, c.principal, c.shell_id));
        if (c.error) {
            ASSERT_FALSE(found);
            EXPECT_EQ(found.error().text(), *c.error);
        } else {
            ASSERT_TRUE(found) << found.error().text();
            // Both ids are compared, so an entry that was found but mixed up its session and its
            // BOX would fail.
            EXPECT_EQ(found->session_id, shell);
            EXPECT_EQ(found->box_id, own_box);
        }
        EXPECT_EQ(shells->entries.size(), 1u);  // a lookup never removes
    }
}

// The calls build on each other: the refused take must leave the entry in place, because the
// owner's take further down needs it.
TEST(ShellLookupTest, TakeRemovesOnlyWhatThePrincipalMayUse) {
    asio::io_context io;
    auto shells = std::make_shared<ShellSessionMap>(io.get_executor());
    const Uuid box = Uuid::new_v4();
    const Uuid shell = Uuid::new_v4();
    shells->entries.emplace(shell, ShellSessionEntry{std::make_shared<RecordingDriver>(), shell, box});

    const protocol::Principal stranger{protocol::principal::Box{Uuid::new_v4()}};
    auto refused = run_task(io, take_shell_session(shells, stranger, shell));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), host::HostError::Kind::Conflict);
    EXPECT_EQ(shells->entries.size(), 1u);

    // A take has three outcomes: an error for a BOX that may not use the shell, an empty optional
    // for an unknown shell, and the entry itself. The stranger asks here, which shows that an
    // unknown id is no conflict for it either.
    auto unknown = run_task(io, take_shell_session(shells, stranger, Uuid::new_v4()));
    ASSERT_TRUE(unknown);
    EXPECT_FALSE(unknown->has_value());

    const protocol::Principal owner{protocol::principal::Box{box}};
    auto taken = run_task(io, take_shell_session(shells, owner, shell));
    ASSERT_TRUE(taken);
    ASSERT_TRUE(taken->has_value());
    EXPECT_EQ((*taken)->session_id, shell);
    EXPECT_TRUE(shells->entries.empty());

    // The first take removed the entry, so repeating it is the unknown case again: success with
    // nothing in it, not an error.
    auto again = run_task(io, take_shell_session(shells, owner, shell));
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace tavrok::box_api::server

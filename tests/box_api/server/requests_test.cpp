// Logins, the access rule of every BOX request for both principals, every request carried out,
// and bad input, against a real daemon.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/credentials.hpp"
#include "boxes/store.hpp"
#include "harness.hpp"

namespace tavrok::box_api::server {
namespace {

using namespace testing_support;
using host::Uuid;
namespace response = protocol::box_response;
namespace be = protocol::box_event;

// The text carries the "conflict: " prefix because tests compare it with the whole message of an
// error event, not with a part of it.
constexpr std::string_view kAdminOnly = "conflict: admin authentication required for this websocket command";

// The order of the arguments matters: first the BOX the connection is logged in as, then the BOX
// the request names. Swapped, the text would still look plausible but would no longer match the
// daemon's answer.
std::string access_error(const Uuid& own, const Uuid& requested) {
    return fmt::format("conflict: box-authenticated connection for {} cannot access BOX {}", own.hyphenated(),
                       requested.hyphenated());
}

// With a request id this is the refusal of one request. With nullopt it is the refusal of a login,
// which has no id to refer to.
protocol::BoxEvent error_event(std::optional<std::string> request_id, std::string message) {
    return be::Error{std::move(request_id), std::move(message)};
}

// Any other kind of message, such as an error event, gives false rather than an exception. The
// whole principal is compared, so a login answered with the wrong kind of principal or with
// another UUID fails too.
bool is_authenticated_as(const protocol::ServerMessage& message, const protocol::Principal& principal) {
    auto* authenticated = std::get_if<protocol::server_message::Authenticated>(&message);
    return authenticated != nullptr && authenticated->principal == principal;
}

// The request_id of a request's JSON text, as written by request_json.
std::string_view request_id_of_json(std::string_view json) {
    constexpr std::string_view kKey = R"("request_id":")";
    // The key must be present: find's result is used unchecked, and npos plus the key's length
    // would wrap around to a meaningless start. For {"type":"ping","request_id":"7"} the start
    // lies 14 characters after the key's opening quote, and the id runs to the next quote, giving
    // 7. An id with an escaped quote would be cut short.
    auto start = json.find(kKey) + kKey.size();
    return json.substr(start, json.find('"', start) - start);
}

// The request is inserted as it stands, so it must already be valid JSON, as request_json and
// box_request_json return it. The doubled braces are fmt's escape for single ones.
std::string wrapped_request(std::string_view request) {
    return fmt::format(R"({{"type":"request","request":{}}})", request);
}

std::size_t count_of(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    // The search resumes one character after the last hit, so overlapping hits count separately:
    // "aa" stands twice in "aaa". The log lines looked for here do not overlap themselves, so for
    // them this is the plain number of lines.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// How often `part` stands in the daemon's standard error once it has appeared `expected` times,
// or after 20 s: the daemon logs a connection's failure after the connection has ended, which a
// slow (sanitized) build may take a while to reach.
template <typename Fixture>
std::size_t logged_count(const Fixture& fixture, std::string_view part, std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t seen = count_of(fixture.daemon->stderr_text(), part);
    // The wait ends as soon as the count reaches or passes the expected one, so a surplus already
    // in the log is returned and fails the caller's equality check. After the deadline the smaller
    // count is returned, which lets the test fail with a number and the log instead of hanging.
    while (seen < expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = count_of(fixture.daemon->stderr_text(), part);
    }
    return seen;
}

// ---------------------------------------------------------------------------------------------
// Logins

TEST(LoginTest, RequestsBeforeLoginAreRefusedAndTheConnectionStaysOpen) {
    DaemonFixture fixture;
    Client client(fixture.daemon->port());
    // The refusal carries the request's own id, and the second request on the same connection is
    // answered as well, which shows that the first refusal did not end it.
    EXPECT_EQ(client.request(request_json("ping", "early")), error_event("early", "authentication required"));
    EXPECT_EQ(client.request(request_json("list_boxes", "early-2")),
              error_event("early-2", "authentication required"));

    // Read while no login has been made yet, so that the times in this copy can be compared with
    // those the login below writes.
    auto before = auth::load_admin_registry(auth::admin_registry_path(fixture.state_dir));
    ASSERT_TRUE(before);
    // The registry's times are in milliseconds. Without this pause the login could fall into the
    // same millisecond as the last write, and the strict comparison of updated_at_ms below would
    // fail now and then.
    std::this_thread::sleep_for(5ms);
    auto answer = client.login_admin(fixture.admin.uuid, fixture.admin.token);
    EXPECT_TRUE(is_authenticated_as(answer, protocol::principal::Admin{fixture.admin.uuid}));
    // The login was saved before it was answered.
    auto after = auth::load_admin_registry(auth::admin_registry_path(fixture.state_dir));
    ASSERT_TRUE(after);
    // Fatal, because the next lines index the first record and an empty list would make that
    // undefined behaviour.
    ASSERT_EQ(after->admins.size(), 1u);
    // A login moves only the update time; the creation time has to survive the rewriting of the
    // record.
    EXPECT_GT(after->admins[0].updated_at_ms, before->admins[0].updated_at_ms);
    EXPECT_EQ(after->admins[0].created_at_ms, before->admins[0].created_at_ms);
    EXPECT_EQ(client.ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(LoginTest, FailedLoginsAreAnsweredOnceAndEndTheConnection) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto box = fixture.new_box(*admin);
    // A genuine token, which the cases below present for the wrong principal. They thereby show
    // that a token counts only together with the identity it was issued for.
    const auto box_token = fixture.issue_token(*admin, box.box_id);
    // A second admin that then leaves: its record stays, inactive.
    auto added = expect_variant<response::AdminAdded>(admin->ok(request_json("admin_add", "add"))).bundle;
    {
        Client leaving(fixture.daemon->port());
        ASSERT_TRUE(is_authenticated_as(leaving.login_admin(added.admin_uuid, added.admin_token),
                                        protocol::principal::Admin{added.admin_uuid}));
        EXPECT_EQ(leaving.request(request_json("admin_remove_me", "bye")),
                  (protocol::BoxEvent{be::Response{"bye", response::Ack{}}}));
        EXPECT_TRUE(std::holds_alternative<Closed>(leaving.receive()));
    }
    // Both registries are copied after the second admin has logged in and left, since those steps
    // change the file themselves. Whatever differs at the end must then come from the failed
    // logins.
    const auto admin_registry = read_file(auth::admin_registry_path(fixture.state_dir));
    const auto box_registry = read_file(auth::box_credentials_path(fixture.state_dir));

    // Each case performs the login itself and returns the daemon's answer, so cases that need a
    // hand-written frame fit beside those that use the client's login methods.
    struct Case {
        const char* name;
        std::function<protocol::ServerMessage(Client&)> login;
    };
    const Case cases[] = {
        {"admin with a wrong token", [&](Client& c) { return c.login_admin(fixture.admin.uuid, box_token); }},
        {"unknown admin", [&](Client& c) { return c.login_admin(Uuid::new_v4(), fixture.admin.token); }},
        {"inactive admin", [&](Client& c) { return c.login_admin(added.admin_uuid, added.admin_token); }},
        {"admin token in upper case",
         [&](Client& c) {
             std::string upper = fixture.admin.token;
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF, which a plain char can hold. The case tests something only
             // as long as the token contains a lower-case letter.
             for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return c.login_admin(fixture.admin.uuid, upper);
         }},
        {"BOX with a wrong token", [&](Client& c) { return c.login_box(box.box_id, fixture.admin.token); }},
        {"BOX token of another BOX", [&](Client& c) { return c.login_box(Uuid::new_v4(), box_token); }},
        {"BOX without a token", [&](Client& c) { return c.login_box(box.box_id, std::nullopt); }},
        {"BOX with a null token",
         [&](Client& c) {
             // Written out by hand so that the frame certainly holds an explicit null, whatever
             // login_box sends when it is given no token.
             c.send_text(fmt::format(R"({{"type":"authenticate_box","box_id":"{}","box_token":null}})",
                                     box.box_id.hyphenated()));
             return c.message();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a connection of its own, because a failed login ends the one it was
        // made on.
        Client client(fixture.daemon->port());
        auto answer = c.login(client);
        // One and the same answer is required for all the cases, so a client cannot tell an
        // unknown identity from a wrong token or an inactive record.
        EXPECT_EQ(answer, (protocol::ServerMessage{protocol::server_message::Event{
                              error_event(std::nullopt, "authentication failed")}}));
        EXPECT_TRUE(std::holds_alternative<Closed>(client.receive()));
    }
    // Compared byte for byte: a successful admin login updates the record's time, so an unchanged
    // file shows that a refused one writes nothing.
    EXPECT_EQ(read_file(auth::admin_registry_path(fixture.state_dir)), admin_registry);
    EXPECT_EQ(read_file(auth::box_credentials_path(fixture.state_dir)), box_registry);
    // A refused login is an ordinary end of a connection and must not be logged as a failure,
    // unlike the undecodable registry in the next test.
    EXPECT_EQ(count_of(fixture.daemon->stderr_text(), "box api connection failed"), 0u);
}

TEST(LoginTest, ABoxLoginWithoutTokenNeverReadsTheRegistry) {
    DaemonFixture fixture;
    // An undecodable registry makes every read fail; a login without token must not get that far.
    write_file(auth::box_credentials_path(fixture.state_dir), "");
    // The BOX need not exist. With the registry unreadable, the outcome depends only on whether
    // the daemon tries to read it.
    const Uuid box_id = Uuid::new_v4();
    {
        Client client(fixture.daemon->port());
        EXPECT_EQ(client.login_box(box_id, std::nullopt),
                  (protocol::ServerMessage{
                      protocol::server_message::Event{error_event(std::nullopt, "authentication failed")}}));
        EXPECT_TRUE(std::holds_alternative<Closed>(client.receive()));
    }
    // With a token the registry is read, and its failure ends the connection without an answer.
    Client client(fixture.daemon->port());
    // Sent as raw text because no answer is expected here: the next thing received has to be the
    // end of the connection. A token that merely did not match would have been answered with
    // "authentication failed" first.
    client.send_text(
        fmt::format(R"({{"type":"authenticate_box","box_id":"{}","box_token":"x"}})", box_id.hyphenated()));
    EXPECT_TRUE(std::holds_alternative<Closed>(client.receive()));
    EXPECT_EQ(logged_count(fixture, "box api connection failed: decoding box credential registry: ", 1), 1u)
        << fixture.daemon->stderr_text();
}

TEST(LoginTest, ALaterLoginReplacesThePrincipal) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto box = fixture.new_box(*admin);
    const auto token = fixture.issue_token(*admin, box.box_id);
    // The same connection, now as the BOX: admin requests are refused from here on.
    EXPECT_TRUE(
        is_authenticated_as(admin->login_box(box.box_id, token), protocol::principal::Box{box.box_id}));
    // The connection was an admin's a moment ago, so this refusal shows that the second login
    // replaced the principal and did not add the BOX's rights to the admin's.
    EXPECT_EQ(admin->error(request_json("list_boxes", "l")), kAdminOnly);
    auto own = admin->ok(box_request_json("get_box", "g", box.box_id));
    EXPECT_EQ(expect_variant<response::Box>(own).record.box_id, box.box_id);
    // And back.
    EXPECT_TRUE(is_authenticated_as(admin->login_admin(fixture.admin.uuid, fixture.admin.token),
                                    protocol::principal::Admin{fixture.admin.uuid}));
    EXPECT_EQ(expect_variant<response::BoxList>(admin->ok(request_json("list_boxes", "l2"))).boxes.size(),
              1u);
    // A token issued anew replaces the old one for later logins.
    const auto second = fixture.issue_token(*admin, box.box_id);
    // New connections are used from here on, because the rule under test concerns logins made
    // after the reissue. What happens to a connection already logged in with the old token is
    // checked in the next test.
    Client stale(fixture.daemon->port());
    EXPECT_EQ(stale.login_box(box.box_id, token), (protocol::ServerMessage{protocol::server_message::Event{
                                                      error_event(std::nullopt, "authentication failed")}}));
    Client fresh(fixture.daemon->port());
    EXPECT_TRUE(
        is_authenticated_as(fresh.login_box(box.box_id, second), protocol::principal::Box{box.box_id}));
}

TEST(LoginTest, ConnectionsOfARevokedCredentialAreRefusedAndEnded) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    const auto box = fixture.new_box(*admin).box_id;
    const auto old_token = fixture.issue_token(*admin, box);
    auto added = expect_variant<response::AdminAdded>(admin->ok(request_json("admin_add", "add"))).bundle;

    // Logged in before the revocations: the leaving admin twice, the BOX with its first token.
    Client leaving(fixture.daemon->port());
    ASSERT_TRUE(is_authenticated_as(leaving.login_admin(added.admin_uuid, added.admin_token),
                                    protocol::principal::Admin{added.admin_uuid}));
    // A second connection of the same admin is needed because admin_remove_me ends the connection
    // it is made on. This one stays open and idle, so it meets the revocation only with its next
    // request.
    Client earlier_admin(fixture.daemon->port());
    ASSERT_TRUE(is_authenticated_as(earlier_admin.login_admin(added.admin_uuid, added.admin_token),
                                    protocol::principal::Admin{added.admin_uuid}));
    Client earlier_box(fixture.daemon->port());
    ASSERT_TRUE(is_authenticated_as(earlier_box.login_box(box, old_token), protocol::principal::Box{box}));

    EXPECT_EQ(leaving.request(request_json("admin_remove_me", "bye")),
              (protocol::BoxEvent{be::Response{"bye", response::Ack{}}}));
    // Issuing a token for a BOX that already has one revokes the first, which is how earlier_box
    // loses its credential without being told.
    const auto new_token = fixture.issue_token(*admin, box);
    Client current_box(fixture.daemon->port());
    ASSERT_TRUE(is_authenticated_as(current_box.login_box(box, new_token), protocol::principal::Box{box}));
    // Taken after the removal and after the last admin login, so that the refused admin_add is the
    // only step left that could change the file.
    const auto admins_before = read_file(auth::admin_registry_path(fixture.state_dir));

    // The client is held by reference, since the case must use the connection that logged in
    // before the revocation and not a new one.
    struct Case {
        const char* name;
        Client& client;
        std::string request;
    };
    const Case cases[] = {
        {"removed admin adding an admin", earlier_admin, request_json("admin_add", "revoked")},
        {"BOX with a token issued anew", earlier_box, box_request_json("get_box", "revoked", box)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The refusal carries the request's id, although its text is that of a failed login, and
        // the connection then ends. An access error, by contrast, leaves the connection open.
        EXPECT_EQ(c.client.request(c.request), error_event("revoked", "authentication failed"));
        EXPECT_TRUE(std::holds_alternative<Closed>(c.client.receive()));
    }
    // Nothing was added, and the credentials still in force keep working on their connections.
    EXPECT_EQ(read_file(auth::admin_registry_path(fixture.state_dir)), admins_before);
    EXPECT_EQ(admin->ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
    EXPECT_EQ(
        expect_variant<response::Box>(current_box.ok(box_request_json("get_box", "g", box))).record.box_id,
        box);
}

// ---------------------------------------------------------------------------------------------
// Access rules

TEST(AccessTest, ABoxPrincipalReachesOnlyItsOwnBoxAndNoAdminRequest) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    const auto own = fixture.new_box(*admin).box_id;
    const auto other = fixture.new_box(*admin).box_id;
    const auto token = fixture.issue_token(*admin, own);
    // No session was ever opened under this id, so the shell requests below name an unknown
    // session.
    const auto shell = Uuid::new_v4();
    auto box = fixture.box_client(own, token);
    const auto credentials_before =
        read_file(auth::box_credentials_path(fixture.state_dir));  // after the login

    const std::string denied = access_error(own, other);
    const std::string unknown_shell = "invalid configuration: unknown shell session " + shell.hyphenated();
    const std::string shell_id = fmt::format(R"("shell_id":"{}")", shell.hyphenated());
    // A case without an error expects a response, by default an Ack, so only ping has to name
    // something else. A refused case never uses its answer field.
    struct Case {
        std::string request;
        std::optional<std::string> error;  // none: answered with `answer`
        protocol::BoxResponse answer = response::Ack{};
    };
    // The request ids are the case numbers and are read back out of the JSON for the comparison,
    // so each row states its id once. Among the shell requests, input and resize fail for an
    // unknown session while close is acknowledged.
    const Case cases[] = {
        {request_json("ping", "0"), std::nullopt, response::Pong{}},
        {request_json("list_boxes", "1"), std::string(kAdminOnly)},
        {box_request_json("get_box", "2", other), denied},
        {request_json("new_box", "3"), std::string(kAdminOnly)},
        {box_request_json("start_box", "4", other), denied},
        {box_request_json("stop_box", "5", other), denied},
        {box_request_json("remove_box", "6", other), denied},
        {box_request_json("set_box_setting", "7", other, R"("value":{"setting":"cpu_cores","value":1})"),
         denied},
        {box_request_json("exec_bash", "8", other, R"("command":"true")"), denied},
        {box_request_json("exec_python", "9", other, R"("args":[])"), denied},
        {box_request_json("open_shell", "10", other, R"("target":"bash")"), denied},
        // The session check comes before the payload.
        {request_json("shell_input", "11", shell_id + R"(,"data":"not base64")"), unknown_shell},
        {request_json("resize_shell", "12", shell_id + R"(,"cols":80,"rows":24)"), unknown_shell},
        {request_json("close_shell", "13", shell_id), std::nullopt, response::Ack{}},
        {box_request_json("fs_list", "14", other, R"("path":"/workspace")"), denied},
        {box_request_json("fs_read", "15", other, R"("path":"/workspace/x","limit":10)"), denied},
        // Access before the payload: the bad base64 is never looked at.
        {box_request_json("fs_write", "16", other,
                          R"("path":"/workspace/x","data":"%%%","create_parents":false)"),
         denied},
        {box_request_json("fs_mkdir", "17", other, R"("path":"/workspace/d","recursive":true)"), denied},
        {box_request_json("fs_remove", "18", other, R"("path":"/workspace/d","recursive":true)"), denied},
        {box_request_json("checkpoint_create", "19", other, R"("name":"n","metadata":{})"), denied},
        {box_request_json("checkpoint_list", "20", other), denied},
        {box_request_json("checkpoint_restore", "21", other, R"("checkpoint_id":"","mode":"rollback")"),
         denied},
        {box_request_json("checkpoint_fork", "22", other, R"("checkpoint_id":"whatever")"), denied},
        {box_request_json("checkpoint_delete", "23", other, R"("checkpoint_id":"c")"), denied},
        {request_json("shutdown_daemon", "24"), std::string(kAdminOnly)},
        {request_json("admin_add", "25"), std::string(kAdminOnly)},
        {box_request_json("box_issue_credentials", "26", own), std::string(kAdminOnly)},  // even its own
        {request_json("admin_remove_me", "27"), std::string(kAdminOnly)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // All the requests go over one connection, so each row also checks that the refusal before
        // it left the connection open and sent nothing further, as a stray event would be taken
        // for the next answer.
        auto answer = box->request(c.request);
        const auto id = std::string(request_id_of_json(c.request));
        if (c.error) {
            EXPECT_EQ(answer, error_event(id, *c.error));
        } else {
            EXPECT_EQ(answer, (protocol::BoxEvent{be::Response{id, c.answer}}));
        }
    }
    // The connection is still open and nothing was touched.
    EXPECT_EQ(box->ok(request_json("ping", "still")), (protocol::BoxResponse{response::Pong{}}));
    // Asked as the admin, since the BOX principal may not look at the other BOX. Still being
    // Created shows that the refused start, stop and remove never reached it.
    auto other_record =
        expect_variant<response::Box>(admin->ok(box_request_json("get_box", "g", other))).record;
    EXPECT_EQ(other_record.status, host::BoxStatus::Created);
    // Two are the BOXes made at the top: neither new_box nor checkpoint_fork added one, and
    // remove_box took none away.
    EXPECT_EQ(expect_variant<response::BoxList>(admin->ok(request_json("list_boxes", "l"))).boxes.size(), 2u);
    EXPECT_EQ(read_file(auth::box_credentials_path(fixture.state_dir)), credentials_before);
    // A wait of zero only polls. No exit status means the daemon is still running, so the refused
    // shutdown_daemon had no effect.
    EXPECT_TRUE(fixture.daemon->wait_exit(0ms) == std::nullopt);
}

TEST(AccessTest, AnAdminPassesForAnyBoxAndTheServiceReportsUnknownOnes) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto existing = fixture.new_box(*admin);
    // Gives the credential registry a record, so that the comparison at the end is made against a
    // file with contents.
    fixture.issue_token(*admin, existing.box_id);
    const auto credentials_before = read_file(auth::box_credentials_path(fixture.state_dir));
    const auto missing = Uuid::new_v4();
    // The prefix is "not found", not "conflict": the access rule lets the admin through for a BOX
    // that does not exist, and the error comes from the lookup behind it.
    const std::string unknown = "not found: unknown BOX " + missing.hyphenated();
    const std::string requests[] = {
        box_request_json("get_box", "1", missing),
        box_request_json("start_box", "2", missing),
        box_request_json("remove_box", "3", missing),
        box_request_json("checkpoint_list", "4", missing),
        box_request_json("box_issue_credentials", "5", missing),
    };
    for (const auto& request : requests) {
        SCOPED_TRACE(request);
        EXPECT_EQ(admin->error(request), unknown);
    }
    // The unknown BOX got no credentials.
    EXPECT_EQ(read_file(auth::box_credentials_path(fixture.state_dir)), credentials_before);
}

// ---------------------------------------------------------------------------------------------
// Every request carried out

// The requests that name a BOX, made by `client` (an admin, or the BOX itself) on `box_id`.
void exercise_box_requests(Client& client, const Uuid& box_id) {
    // The steps build on one another, from a BOX not yet started through its files, commands and
    // shell to its removal. The BOX is gone at the end, so a caller can run this only once per
    // BOX.
    auto ack = [](std::string id) {
        return protocol::BoxEvent{be::Response{std::move(id), response::Ack{}}};
    };

    auto got = expect_variant<response::Box>(client.ok(box_request_json("get_box", "get", box_id))).record;
    EXPECT_EQ(got.box_id, box_id);
    auto set = expect_variant<response::Box>(client.ok(box_request_json(
        "set_box_setting", "set", box_id, R"("value":{"setting":"max_processes","value":77})")));
    // Guards the access to the optional settings below. In a helper a fatal assertion leaves only
    // the helper, so the calling test goes on after it.
    ASSERT_TRUE(set.record.settings);
    EXPECT_EQ(set.record.settings->max_processes.current, 77u);
    auto started =
        expect_variant<response::Box>(client.ok(box_request_json("start_box", "start", box_id))).record;
    EXPECT_EQ(started.status, host::BoxStatus::Running);

    // The recursive form makes both d and e in one request. It has to come before the write, which
    // sets create_parents to false and therefore needs d to exist.
    EXPECT_EQ(client.request(box_request_json("fs_mkdir", "mkdir", box_id,
                                              R"("path":"/workspace/d/e","recursive":true)")),
              ack("mkdir"));
    EXPECT_EQ(client.request(box_request_json(
                  "fs_write", "write", box_id,
                  fmt::format(R"("path":"/workspace/d/f.txt","data":"{}","create_parents":false)",
                              b64("hello\n")))),
              ack("write"));
    auto files = expect_variant<response::Files>(
        client.ok(box_request_json("fs_list", "list", box_id, R"("path":"/workspace/d/")")));
    EXPECT_EQ(files.path, "/workspace/d/");  // as requested, unchanged
    // The two entries are the directory e and the file f.txt made just above.
    EXPECT_EQ(files.entries.size(), 2u);
    auto file = expect_variant<response::File>(
                    client.ok(box_request_json("fs_read", "read", box_id,
                                               R"("path":"/workspace/d/f.txt","limit":3)")))
                    .file;
    // The file holds the 6 bytes of "hello\n" and the limit is 3, so the first three come back and
    // the truncated flag is set.
    EXPECT_EQ(std::string(file.data.begin(), file.data.end()), "hel");
    EXPECT_TRUE(file.truncated);
    // "aGk" is base64 without its padding: 3 characters, where the decoder wants a multiple of 4.
    // The error names that length, and "aGk=" would have been accepted as "hi".
    EXPECT_EQ(client.error(box_request_json("fs_write", "bad", box_id,
                                            R"("path":"/workspace/x","data":"aGk","create_parents":false)")),
              "protocol error: invalid file payload: Invalid input length: 3");

    // Commands answer with their events only.
    client.send_text(fmt::format(
        R"({{"type":"request","request":{}}})",
        box_request_json("exec_bash", "bash", box_id, R"("command":"cat d/f.txt; echo oops >&2; exit 3")")));
    // Compared as a list, so the order counts too: the output first, the exit status last. The
    // relative path d/f.txt also shows that the command runs in /workspace.
    EXPECT_EQ(events(client, 3), (std::vector<protocol::BoxEvent>{
                                     be::ExecOutput{"bash", host::ExecStream::Stdout, b64("hello\n")},
                                     be::ExecOutput{"bash", host::ExecStream::Stderr, b64("oops\n")},
                                     be::ExecExit{"bash", host::ExecStatus::exit_code(3)}}));
    // The raw string uses the delimiter j because the Python code contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    client.send_text(
        fmt::format(R"({{"type":"request","request":{}}})",
                    box_request_json("exec_python", "py", box_id, R"j("args":["-c","print(6*7)"])j")));
    EXPECT_EQ(events(client, 2),
              (std::vector<protocol::BoxEvent>{be::ExecOutput{"py", host::ExecStream::Stdout, b64("42\n")},
                                               be::ExecExit{"py", host::ExecStatus::success()}}));

    auto opened = expect_variant<response::ShellOpened>(
        client.ok(box_request_json("open_shell", "shell", box_id, R"("target":"bash")")));
    EXPECT_EQ(opened.box_id, box_id);
    // The three requests that follow name only the shell, not the BOX. The access check therefore
    // depends on the session, which has to belong to the BOX when the client is one.
    const auto shell = fmt::format(R"("shell_id":"{}")", opened.shell_id.hyphenated());
    // A reply and the shell's output travel separately; either may come first.
    client.send_text(
        fmt::format(R"({{"type":"request","request":{}}})",
                    request_json("shell_input", "in", shell + fmt::format(R"(,"data":"{}")", b64("ls\n")))));
    auto input = events(client, 2);
    // Membership is checked instead of order, but two events are taken each time. Taking fewer
    // would leave one behind to be mistaken for the answer to the next request.
    EXPECT_TRUE(contains(input, ack("in")));
    EXPECT_TRUE(contains(input, be::ShellOutput{opened.shell_id, b64("ls\n")}));
    client.send_text(fmt::format(R"({{"type":"request","request":{}}})",
                                 request_json("resize_shell", "size", shell + R"(,"cols":120,"rows":40)")));
    auto resized = events(client, 2);
    EXPECT_TRUE(contains(resized, ack("size")));
    EXPECT_TRUE(contains(resized, be::ShellOutput{opened.shell_id, b64("resized 120x40\n")}));
    client.send_text(
        fmt::format(R"({{"type":"request","request":{}}})", request_json("close_shell", "close", shell)));
    auto closed = events(client, 2);
    EXPECT_TRUE(contains(closed, ack("close")));
    EXPECT_TRUE(contains(closed, be::ShellExit{opened.shell_id, 130}));

    // The directory still holds e and f.txt, so this removal succeeds only because it is
    // recursive. It comes before the stop, while the BOX is running.
    EXPECT_EQ(client.request(
                  box_request_json("fs_remove", "rm", box_id, R"("path":"/workspace/d","recursive":true)")),
              ack("rm"));
    auto stopped =
        expect_variant<response::Box>(client.ok(box_request_json("stop_box", "stop", box_id))).record;
    EXPECT_EQ(stopped.status, host::BoxStatus::Stopped);
    auto removed =
        expect_variant<response::BoxRemoved>(client.ok(box_request_json("remove_box", "remove", box_id)));
    EXPECT_EQ(removed.box_id, box_id);
}

TEST(RequestsTest, AnAdminCarriesOutEveryRequest) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    EXPECT_EQ(admin->ok(request_json("ping", "p")), (protocol::BoxResponse{response::Pong{}}));
    auto box = fixture.new_box(*admin);
    EXPECT_EQ(box.status, host::BoxStatus::Created);
    auto listed = expect_variant<response::BoxList>(admin->ok(request_json("list_boxes", "l"))).boxes;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].box_id, box.box_id);

    // Credentials issued twice: one record, the first creation time, the second token's digest.
    auto first = expect_variant<response::BoxCredentials>(
                     admin->ok(box_request_json("box_issue_credentials", "c1", box.box_id)))
                     .bundle;
    // Only the creation time of this copy is used later, to show that the second issue updates the
    // record instead of replacing it.
    auto registry_first = auth::load_box_credentials(auth::box_credentials_path(fixture.state_dir));
    ASSERT_TRUE(registry_first);
    // Without the pause, a creation time wrongly set anew could fall into the same millisecond as
    // the first one, and the comparison below would not notice.
    std::this_thread::sleep_for(5ms);
    auto second = expect_variant<response::BoxCredentials>(
                      admin->ok(box_request_json("box_issue_credentials", "c2", box.box_id)))
                      .bundle;
    EXPECT_EQ(second.box_id, box.box_id);
    EXPECT_NE(first.box_token, second.box_token);
    auto registry = auth::load_box_credentials(auth::box_credentials_path(fixture.state_dir));
    ASSERT_TRUE(registry);
    ASSERT_EQ(registry->boxes.size(), 1u);
    EXPECT_EQ(registry->boxes[0].created_at_ms, registry_first->boxes[0].created_at_ms);
    // The registry holds only the token's hash, so the token in the response is the one copy the
    // client ever gets, and the check has to hash it again.
    EXPECT_EQ(registry->boxes[0].token_hash, host::hash_token(second.box_token));

    exercise_box_requests(*admin, box.box_id);

    // A second admin; admin_remove_me then ends only the caller's connection.
    auto added = expect_variant<response::AdminAdded>(admin->ok(request_json("admin_add", "add"))).bundle;
    // Logged in before the first admin leaves. With that admin gone, this one is the last active
    // admin, which the refusal further down depends on.
    Client other(fixture.daemon->port());
    ASSERT_TRUE(is_authenticated_as(other.login_admin(added.admin_uuid, added.admin_token),
                                    protocol::principal::Admin{added.admin_uuid}));
    EXPECT_EQ(admin->request(request_json("admin_remove_me", "me")),
              (protocol::BoxEvent{be::Response{"me", response::Ack{}}}));
    // Sent after the acknowledgement to show that the connection takes no more requests: the next
    // thing received has to be its end, not a Pong.
    admin->send_text(fmt::format(R"({{"type":"request","request":{}}})", request_json("ping", "unread")));
    EXPECT_TRUE(std::holds_alternative<Closed>(admin->receive()));
    // The last active admin cannot leave.
    EXPECT_EQ(other.error(request_json("admin_remove_me", "last")),
              "conflict: refusing to remove the last active admin");
    // The refused removal leaves this admin active and its connection open, unlike the successful
    // one above.
    EXPECT_EQ(other.ok(request_json("ping", "p2")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(RequestsTest, ABoxCarriesOutEveryRequestOnItsOwnBox) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto box = fixture.new_box(*admin);
    // The admin only creates the BOX and issues its token. Everything after that, down to removing
    // the BOX, is done with the BOX's own login.
    auto client = fixture.box_client(box.box_id, fixture.issue_token(*admin, box.box_id));
    exercise_box_requests(*client, box.box_id);
}

// ---------------------------------------------------------------------------------------------
// Bad input

TEST(BadInputTest, AFrameThatIsNoClientMessageEndsOnlyItsConnection) {
    DaemonFixture fixture;
    auto bystander = fixture.admin_client();
    const std::string frames[] = {
        "not json",
        "",
        R"("a string")",
        "[]",
        R"({"type":"bogus"})",
        R"({"type":"request","type":"request"})",
        R"({"type":"request","request":{"type":"ping"}})",
        R"({"type":"request","request":{"type":"ping","request_id":"x"}} {})",
        R"({"type":"authenticate_admin","admin_uuid":"not-a-uuid","admin_token":"t"})",
        R"({"type":"request","request":{"type":"get_box","request_id":"x","box_id":"00000000-0000-0000-0000-00000000000g"}})",
        R"(["request",["exec_bash","1","00000000-0000-0000-0000-000000000001"]])",
    };
    std::size_t expected_lines = 0;
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame);
        // The test decodes the frame with the protocol's own function to learn the error text the
        // daemon should log, so no message is written out here. The assertion after it keeps a
        // frame that has become valid from slipping into the list.
        auto refusal = protocol::decode_client_message(frame);
        ASSERT_FALSE(refusal);
        // Before a login and after one alike.
        for (bool logged_in : {false, true}) {
            // Both branches give a unique_ptr to a new Client; the one made directly has not
            // logged in.
            auto client =
                logged_in ? fixture.admin_client() : std::make_unique<Client>(fixture.daemon->port());
            client->send_text(frame);
            EXPECT_TRUE(std::holds_alternative<Closed>(client->receive()));  // no event before the end
            ++expected_lines;
        }
        // The line feed ties the match to the end of the line, so an error text that is only the
        // beginning of a longer one does not count.
        const auto line =
            "box api connection failed: decoding box api request: " + refusal.error().text() + "\n";
        // Two lines are expected, one for each login state, counted over the whole log. A frame
        // added to the list must therefore have an error text that no other frame produces, or the
        // count would be 4.
        EXPECT_EQ(logged_count(fixture, line, 2), 2u) << fixture.daemon->stderr_text();
    }
    // The 11 frames, each sent twice, make 22 lines. No waiting is needed, since the loop has
    // already waited for each of them. This count catches a failure logged for any other reason.
    EXPECT_EQ(count_of(fixture.daemon->stderr_text(), "box api connection failed: "), expected_lines);
    EXPECT_EQ(bystander->ok(request_json("ping", "still")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(BadInputTest, FramesThatAreNotTextAreIgnored) {
    DaemonFixture fixture;
    auto client = fixture.admin_client();
    // The content is a valid request that would be answered if sent as text, so only the frame's
    // type can be the reason for the silence.
    client->send_binary(wrapped_request(request_json("ping", "binary")));
    client->send_ping();
    client->send_pong();
    // The first answer on the connection is the text frame's: the others got none.
    EXPECT_EQ(client->request(request_json("ping", "text")),
              (protocol::BoxEvent{be::Response{"text", response::Pong{}}}));
    // Catches an answer to the earlier frames that arrives late, after the text frame's.
    EXPECT_TRUE(client->silent_for(300ms));
}

TEST(BadInputTest, AClosingHandshakeEndsQuietlyAndAVanishedPeerIsReported) {
    DaemonFixture fixture;
    {
        auto client = fixture.admin_client();
        client->close();  // returns once the daemon has answered the closing handshake
    }
    {
        auto client = fixture.admin_client();
        // Goes away without a closing handshake, so the daemon's pending read fails, and that is
        // what it logs.
        client->drop();
    }
    EXPECT_EQ(
        logged_count(fixture, "box api connection failed: backend failure: reading box api websocket: ", 1),
        1u)
        << fixture.daemon->stderr_text();
    // A line for the cleanly closed connection would have come before this one (that connection
    // had ended before the second was opened): the dropped connection's is the only one.
    EXPECT_EQ(count_of(fixture.daemon->stderr_text(), "box api connection failed"), 1u)
        << fixture.daemon->stderr_text();
}

TEST(BadInputTest, MessagesUpToTheLimitAreReadAndLargerOnesEndOnlyTheirConnection) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto box = fixture.new_box(*admin);
    // Far above WebSocket libraries' usual 16 MiB default: the request reaches the BOX service,
    // which refuses it because the BOX is not running.
    const std::string payload(64 * 1024 * 1024, 'A');
    // The payload's length is a multiple of 4 and "A" is a base64 character, so it is a valid
    // payload that decodes to 48 MiB. The refusal can then come only from the BOX's state, which
    // shows that the whole message was read and decoded.
    EXPECT_EQ(admin->error(box_request_json(
                  "fs_write", "big", box.box_id,
                  fmt::format(R"("path":"/workspace/big","data":"{}","create_parents":false)", payload))),
              fmt::format("conflict: BOX {} is not running; start it first", box.box_id.hyphenated()));

    // A connection of its own, so that the first one can show at the end that it was not affected.
    auto oversized = fixture.admin_client();
    try {
        oversized->send_text(std::string(129 * 1024 * 1024, ' '));
    } catch (const std::exception&) {
        // The daemon may close the connection while the frame is still being written.
    }
    EXPECT_FALSE(std::holds_alternative<protocol::ServerMessage>(oversized->receive()));
    // The line has to speak of reading, not of decoding. A message of spaces would fail to decode
    // too, so only this wording shows that it was turned away for its size before the decoder saw
    // it.
    EXPECT_EQ(
        logged_count(fixture, "box api connection failed: backend failure: reading box api websocket: ", 1),
        1u)
        << fixture.daemon->stderr_text();
    EXPECT_EQ(admin->ok(request_json("ping", "after")), (protocol::BoxResponse{response::Pong{}}));
}

TEST(BadInputTest, ManyConnectionsWithGarbageAmongThemLeaveTheDaemonAndItsFilesWhole) {
    DaemonFixture fixture;
    auto admin = fixture.admin_client();
    auto box = fixture.new_box(*admin);
    const auto box_token = fixture.issue_token(*admin, box.box_id);

    // Each worker holds one connection at a time, so at most 20 of the 200 are open at once,
    // besides the garbage senders' and the admin's. With two requests a round this makes 20,000
    // requests.
    constexpr int kWorkers = 20;
    constexpr int kConnectionsPerWorker = 10;  // 200 in all
    constexpr int kRoundsPerConnection = 50;
    constexpr int kGarbageWorkers = 4;
    constexpr int kGarbagePerWorker = 25;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int worker = 0; worker < kWorkers; ++worker) {
        // The worker number is captured by value because the loop goes on changing it while the
        // thread runs. Everything else is captured by reference and outlives the threads, which
        // are joined in this function.
        threads.emplace_back([&, worker] {
            try {
                for (int n = 0; n < kConnectionsPerWorker; ++n) {
                    // Half log in as the admin, half as the BOX (which may ping and get its BOX).
                    const bool as_admin = (worker + n) % 2 == 0;
                    auto client =
                        as_admin ? fixture.admin_client() : fixture.box_client(box.box_id, box_token);
                    for (int round = 0; round < kRoundsPerConnection; ++round) {
                        // Distinct across all connections and rounds, for example "3-7-49", so an
                        // answer delivered to the wrong connection would not match. The two
                        // requests of one round share it, as the first is answered before the
                        // second is sent.
                        auto id = fmt::format("{}-{}-{}", worker, n, round);
                        if (client->ok(request_json("ping", id)) != protocol::BoxResponse{response::Pong{}})
                            ++failures;
                        if (as_admin) {
                            auto listed = client->ok(request_json("list_boxes", id));
                            if (expect_variant<response::BoxList>(listed).boxes.size() != 1) ++failures;
                        } else {
                            auto got = client->ok(box_request_json("get_box", id, box.box_id));
                            if (expect_variant<response::Box>(got).record.box_id != box.box_id) ++failures;
                        }
                    }
                }
            } catch (const std::exception& error) {
                // An exception that left the thread's function would terminate the whole test
                // program, so it is turned into a test failure here.
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    // Counts only the text frames whose connection was seen to end, as these are the ones that
    // each leave a decoding error in the log.
    std::atomic<int> garbage_sent{0};
    for (int worker = 0; worker < kGarbageWorkers; ++worker) {
        threads.emplace_back([&, worker] {
            const std::string garbage[] = {"{", "\x01\x02\xff", R"({"type":"request"})", "[1,2,3]",
                                           R"({"type":"authenticate_box","box_id":null})"};
            try {
                for (int n = 0; n < kGarbagePerWorker && !done; ++n) {
                    // Every second connection logs in first, so garbage arrives in both states
                    // while the other workers are logging in and making requests.
                    auto client = (n % 2 == 0) ? std::make_unique<Client>(fixture.daemon->port())
                                               : fixture.admin_client();
                    // Starting at the worker's number keeps the senders out of step. With 25
                    // rounds over 5 entries each sender uses every entry five times: 20 text
                    // frames and 5 binary ones.
                    const auto& frame = garbage[(worker + n) % std::size(garbage)];
                    if (frame == "\x01\x02\xff") {
                        client->send_binary(frame);  // ignored; then the connection vanishes
                        client->drop();
                    } else {
                        client->send_text(frame);
                        if (std::holds_alternative<protocol::ServerMessage>(client->receive())) ++failures;
                        ++garbage_sent;
                    }
                }
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        });
    }
    // The checks below need all the threads finished, since they read the counters and the files
    // that the logins were still changing.
    for (auto& thread : threads) thread.join();
    done = true;
    EXPECT_EQ(failures, 0);

    // The daemon still answers, and every file it wrote decodes.
    EXPECT_EQ(admin->ok(request_json("ping", "after")), (protocol::BoxResponse{response::Pong{}}));
    // Loading decodes the whole file, so a registry torn by simultaneous logins would fail here.
    // One record is expected, because the many logins were all made as the same admin.
    auto admins = auth::load_admin_registry(auth::admin_registry_path(fixture.state_dir));
    ASSERT_TRUE(admins) << admins.error().text();
    EXPECT_EQ(admins->admins.size(), 1u);
    auto credentials = auth::load_box_credentials(auth::box_credentials_path(fixture.state_dir));
    ASSERT_TRUE(credentials) << credentials.error().text();
    EXPECT_EQ(credentials->boxes.size(), 1u);
    auto record = boxes::load_box_record(boxes::box_record_path(fixture.state_dir, box.box_id));
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->box_id, box.box_id);
    // A leftover temporary file would mean that a save was begun but not brought to its end.
    for (const auto& entry : fs::recursive_directory_iterator(fixture.state_dir / "admins"))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    const auto garbage = static_cast<std::size_t>(garbage_sent.load());
    // When every sender gets through, this is 4 times 20, or 80 lines. The connections that vanish
    // after a binary frame fail while reading and are logged with another text, so they are not
    // counted.
    EXPECT_EQ(logged_count(fixture, "box api connection failed: decoding box api request: ", garbage),
              garbage);
}

}  // namespace
}  // namespace tavrok::box_api::server

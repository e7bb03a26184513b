/*
 * Pins the text that each kind of HostError renders to and the way back from that text to a kind.
 * The rendered string has to carry the kind when an error crosses from daemon to client, so the
 * fixed prefixes work as a format that both directions must agree on. The last test covers TRY,
 * which passes an error up out of the calling function.
 */
#include "host/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tavrok::host {
namespace {

TEST(HostError, RendersEachKindWithItsFixedText) {
    struct Case {
        HostError error;
        std::string text;
    };
    const Case cases[] = {
        {io_error_with_context("reading BOX registry directory", IoError::from_errno(ENOENT)),
         "reading BOX registry directory: No such file or directory (os error 2)"},
        {io_error_with_context("reading exec stdout", IoError::from_message("failed to fill whole buffer")),
         "reading exec stdout: failed to fill whole buffer"},
        {json_error_with_context("decoding admin registry", JsonError{"missing field `admins`", 3, 1}),
         "decoding admin registry: missing field `admins` at line 3 column 1"},
        {json_error_with_context("encoding BOX record",
                                 JsonError{"path contains invalid UTF-8 characters", 0, 0}),
         "encoding BOX record: path contains invalid UTF-8 characters"},
        {HostError::http_status("fetching latest release", 404, "Not Found"),
         "fetching latest release: unexpected HTTP status 404: Not Found"},
        {HostError::http_status("fetching latest release", 500, ""),
         "fetching latest release: unexpected HTTP status 500: "},
        {invalid_configuration_error("workspace disk must be at least 64 MiB"),
         "invalid configuration: workspace disk must be at least 64 MiB"},
        {not_found_error(""), "not found: "},
        {conflict_error("BOX is running"), "conflict: BOX is running"},
        {backend_failure_error("libzerp runner exited before reporting startup state"),
         "backend failure: libzerp runner exited before reporting startup state"},
        {unsupported_host_error("no KVM"), "unsupported host: no KVM"},
        {protocol_error("guest said no"), "protocol error: guest said no"},
        {timeout_error("timed out waiting for libzerp startup handshake"),
         "timeout: timed out waiting for libzerp startup handshake"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.text(), c.text);
        // The sink starts non-empty to show that host_error_message appends and leaves earlier
        // content alone.
        std::string sink = "> ";
        host_error_message(c.error, sink);
        EXPECT_EQ(sink, "> " + c.text);
    }
}

TEST(HostError, OsErrorTextNamesTheNumber) {
    EXPECT_EQ(IoError::from_errno(20).text(), "Not a directory (os error 20)");
}

TEST(HostError, KindIsRecoveredFromRenderedText) {
    struct Case {
        HostError error;
        HostError::Kind kind;
        std::string message;
    };
    // Only the leading prefix is removed: "unsupported host: u: v" gives back "u: v", later colon
    // included. An empty message survives the trip, since "not found: " still matches in full. A
    // backend failure loses its prefix as well, so rendering it again does not double it.
    const Case cases[] = {
        {invalid_configuration_error("x"), HostError::Kind::InvalidConfiguration, "x"},
        {not_found_error(""), HostError::Kind::NotFound, ""},
        {conflict_error("parallel exec is not supported for a running BOX"), HostError::Kind::Conflict,
         "parallel exec is not supported for a running BOX"},
        {backend_failure_error("b"), HostError::Kind::BackendFailure, "b"},
        {unsupported_host_error("u: v"), HostError::Kind::UnsupportedHost, "u: v"},
        {protocol_error("p"), HostError::Kind::Protocol, "p"},
        {timeout_error("t"), HostError::Kind::Timeout, "t"},
        // Kinds that wrap another error have no prefix: the whole text becomes a backend failure.
        {io_error_with_context("reading daemon pid file", IoError::from_errno(ENOENT)),
         HostError::Kind::BackendFailure, "reading daemon pid file: No such file or directory (os error 2)"},
        {json_error_with_context("decoding box api request", JsonError{"trailing characters", 1, 9}),
         HostError::Kind::BackendFailure, "decoding box api request: trailing characters at line 1 column 9"},
        {HostError::http_status("c", 404, "b"), HostError::Kind::BackendFailure,
         "c: unexpected HTTP status 404: b"},
    };
    for (const auto& c : cases) {
        const HostError recovered = host_error_from_text(c.error.text());
        EXPECT_EQ(recovered.kind(), c.kind) << c.error.text();
        // Compares message(), which has no prefix, whereas text() would add it again.
        EXPECT_EQ(recovered.message(), c.message);
    }
    // Rendered again on the client, a daemon-side I/O error reads as a backend failure.
    EXPECT_EQ(host_error_from_text("reading x: Not a directory (os error 20)").text(),
              "backend failure: reading x: Not a directory (os error 20)");
    // A prefix must match exactly, trailing space included.
    EXPECT_EQ(host_error_from_text("not found:x").kind(), HostError::Kind::BackendFailure);
    // Matching is also case-sensitive: "Timeout: " is not the prefix "timeout: ".
    EXPECT_EQ(host_error_from_text("Timeout: x").kind(), HostError::Kind::BackendFailure);
}

TEST(HostError, TryReturnsTheErrorEarly) {
    // Counts the calls that get past TRY.
    int reached = 0;
    auto inner = [](bool fail) -> Result<int> {
        if (fail) return std::unexpected(not_found_error("BOX"));
        return 7;
    };
    auto outer = [&](bool fail) -> Result<int> {
        // TRY yields the unwrapped int on success, here 7, and on failure returns from outer at
        // once with the same error.
        const int value = TRY(inner(fail));
        ++reached;
        return value + 1;
    };
    EXPECT_EQ(outer(false).value(), 8);
    EXPECT_EQ(outer(true).error().text(), "not found: BOX");
    // Two calls but one increment, because the failing call left before reaching it.
    EXPECT_EQ(reached, 1);
}

}  // namespace
}  // namespace tavrok::host

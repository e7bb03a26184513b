/*
 * Builds the host's errors, renders them as text and recovers a kind from such text. The free
 * helpers lead to the HostError factories, which pair a kind with its payload; host_error_message
 * then picks the form by payload, and HostError::text goes through it. One prefix table serves
 * both rendering and host_error_from_text, so a changed prefix also changes what a client can
 * recognise. Io, Json and HttpStatus have no prefix there and lose their kind on that round trip.
 */
#include "host/error.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/errno.hpp"

namespace tavrok::host {

// Call it straight after the failing call, since a later library call may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }

// An error for which errno_of gives 0 keeps only its message text, without a number.
IoError IoError::from_error_code(const std::error_code& error) {
    if (const int number = base::errno_of(error); number != 0) return from_errno(number);
    return from_message(error.message());
}

std::string IoError::text() const {
    // Number 0 marks a failure the program worded itself, so no number is appended.
    if (number_ == 0) return message_;
    std::array<char, 256> buffer{};
    // GNU strerror_r returns the text, which may or may not live in the buffer.
    const char* description = strerror_r(number_, buffer.data(), buffer.size());
    return fmt::format("{} (os error {})", description, number_);
}

std::string JsonError::text() const {
    if (line == 0) return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

HostError HostError::io(std::string_view context, IoError source) {
    return HostError(Kind::Io, Io{std::string(context), std::move(source)});
}

HostError HostError::json(std::string_view context, JsonError source) {
    return HostError(Kind::Json, Json{std::string(context), std::move(source)});
}

HostError HostError::http_status(std::string_view context, std::uint16_t status, std::string_view body) {
    return HostError(Kind::HttpStatus, HttpStatus{std::string(context), status, std::string(body)});
}

// The check relies on enumerator order: the kinds with a payload of their own come before
// InvalidConfiguration, and a new one of that sort must be placed there too.
HostError HostError::with_message(Kind kind, std::string_view message) {
    // Io, Json and HttpStatus carry more than a message; building them here is a bug.
    if (kind < Kind::InvalidConfiguration) {
        std::fprintf(stderr, "HostError::with_message called for a kind that wraps another error\n");
        std::abort();
    }
    return HostError(kind, Message{std::string(message)});
}

// The visitor spells out its return type so that the string comes back by reference, not as a
// copy. It refers into this error's payload and lasts no longer than the error.
const std::string& HostError::message() const {
    return std::visit(
        [](const auto& payload) -> const std::string& {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, Message>) {
                return payload.message;
            } else {
                return payload.context;
            }
        },
        payload_);
}

namespace {

// The fixed prefixes of the kinds that carry one message, in kind order from InvalidConfiguration.
constexpr std::array<std::pair<HostError::Kind, std::string_view>, 7> kPrefixes{{
    {HostError::Kind::InvalidConfiguration, "invalid configuration: "},
    {HostError::Kind::NotFound, "not found: "},
    {HostError::Kind::Conflict, "conflict: "},
    {HostError::Kind::BackendFailure, "backend failure: "},
    {HostError::Kind::UnsupportedHost, "unsupported host: "},
    {HostError::Kind::Protocol, "protocol error: "},
    {HostError::Kind::Timeout, "timeout: "},
}};

}  // namespace

std::string HostError::text() const {
    std::string out;
    host_error_message(*this, out);
    return out;
}

// Appends to sink without clearing it. The three structured payloads are handled first because the
// prefix table has no entry for them; a kind missing from both would add nothing.
void host_error_message(const HostError& error, std::string& sink) {
    if (const auto* io = error.as_io()) {
        sink += io->context;
        sink += ": ";
        sink += io->source.text();
        return;
    }
    if (const auto* json = error.as_json()) {
        sink += json->context;
        sink += ": ";
        sink += json->source.text();
        return;
    }
    if (const auto* http = error.as_http_status()) {
        sink += fmt::format("{}: unexpected HTTP status {}: {}", http->context, http->status, http->body);
        return;
    }
    for (const auto& [kind, prefix] : kPrefixes) {
        if (kind == error.kind()) {
            sink += prefix;
            sink += error.message();
            return;
        }
    }
}

// The first matching prefix decides: "not found: box 7" becomes NotFound with the message "box 7".
// Text without a known prefix, such as "reading x: No such file or directory (os error 2)", is
// kept whole, and rendering the result puts "backend failure: " in front of it.
HostError host_error_from_text(std::string_view text) {
    for (const auto& [kind, prefix] : kPrefixes) {
        if (text.starts_with(prefix)) return HostError::with_message(kind, text.substr(prefix.size()));
    }
    return HostError::with_message(HostError::Kind::BackendFailure, text);
}

HostError io_error_with_context(std::string_view context, IoError source) {
    return HostError::io(context, std::move(source));
}
// The std::unexpected converts to a Result of whatever value type the caller returns.
std::unexpected<HostError> io_failure(std::string_view context, IoError source) {
    return std::unexpected(HostError::io(context, std::move(source)));
}
// EIO replaces 0, because IoError takes number 0 for a worded failure and would render an empty
// message.
std::unexpected<HostError> io_failure(std::string_view context, int error_number) {
    return io_failure(context, IoError::from_errno(error_number != 0 ? error_number : EIO));
}
std::unexpected<HostError> io_failure(std::string_view context, const std::error_code& error) {
    return io_failure(context, IoError::from_error_code(error));
}
HostError json_error_with_context(std::string_view context, JsonError source) {
    return HostError::json(context, std::move(source));
}
HostError invalid_configuration_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::InvalidConfiguration, message);
}
HostError not_found_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::NotFound, message);
}
HostError conflict_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::Conflict, message);
}
HostError backend_failure_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::BackendFailure, message);
}
HostError unsupported_host_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::UnsupportedHost, message);
}
HostError protocol_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::Protocol, message);
}
HostError timeout_error(std::string_view message) {
    return HostError::with_message(HostError::Kind::Timeout, message);
}

}  // namespace tavrok::host

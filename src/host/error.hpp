#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/try.hpp"

namespace tavrok::host {

// An I/O failure: either an operating-system error number or a failure that the program
// detected itself and described in its own words ("failed to fill whole buffer").
class IoError {
public:
    static IoError from_errno(int number) { return IoError(number, {}); }
    static IoError from_message(std::string_view message) { return IoError(0, std::string(message)); }
    // The current value of errno.
    static IoError last_os_error();

    int os_error() const { return number_; }
    bool is_os_error() const { return number_ != 0; }
    // "No such file or directory (os error 2)" or the program's own message.
    std::string text() const;

private:
    IoError(int number, std::string message) : number_(number), message_(std::move(message)) {}
    int number_;
    std::string message_;
};

// A failure of the JSON reader or writer. Reading errors carry the 1-based line and the column
// (bytes of that line up to and including the last byte examined); writing errors carry 0 for both.
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    // The message, followed by " at line L column C" when the error has a position.
    std::string text() const;
    bool operator==(const JsonError&) const = default;
};

class HostError {
public:
    enum class Kind : std::uint8_t {
        Io,
        Json,
        HttpStatus,
        InvalidConfiguration,
        NotFound,
        Conflict,
        BackendFailure,
        UnsupportedHost,
        Protocol,
        Timeout,
    };

    struct Io {
        std::string context;
        IoError source;
    };
    struct Json {
        std::string context;
        JsonError source;
    };
    struct HttpStatus {
        std::string context;
        std::uint16_t status;
        std::string body;
    };
    // Kinds 3 to 9 carry one message.
    struct Message {
        std::string message;
    };

    static HostError io(std::string_view context, IoError source);
    static HostError json(std::string_view context, JsonError source);
    static HostError http_status(std::string_view context, std::uint16_t status, std::string_view body);
    static HostError with_message(Kind kind, std::string_view message);

    Kind kind() const { return kind_; }
    // The message of kinds 3 to 9, or the context of Io, Json and HttpStatus.
    const std::string& message() const;
    const Io* as_io() const { return std::get_if<Io>(&payload_); }
    const Json* as_json() const { return std::get_if<Json>(&payload_); }
    const HttpStatus* as_http_status() const { return std::get_if<HttpStatus>(&payload_); }

    // The display form; the text that is shown, logged or sent over the BOX API.
    std::string text() const;

private:
    HostError(Kind kind, std::variant<Io, Json, HttpStatus, Message> payload)
        : kind_(kind), payload_(std::move(payload)) {}
    Kind kind_;
    std::variant<Io, Json, HttpStatus, Message> payload_;
};

template <typename T>
using Result = std::expected<T, HostError>;

HostError io_error_with_context(std::string_view context, IoError source);
HostError json_error_with_context(std::string_view context, JsonError source);
HostError invalid_configuration_error(std::string_view message);
HostError not_found_error(std::string_view message);
HostError conflict_error(std::string_view message);
HostError backend_failure_error(std::string_view message);
HostError unsupported_host_error(std::string_view message);
HostError protocol_error(std::string_view message);
HostError timeout_error(std::string_view message);

// Renders the error into a text sink.
void host_error_message(const HostError& error, std::string& sink);
inline std::string host_error_message(const HostError& error) { return error.text(); }

// Recovers an error from its rendered text, as a BOX API client receives it: the fixed prefixes
// of kinds 3 to 9 give that kind with the rest as message; any other text is a backend failure
// carrying the whole text.
HostError host_error_from_text(std::string_view text);

// Wraps a JSON error into HostError::Json with a fixed context phrase, for transform_error.
inline auto json_context(std::string_view context) {
    return [context](JsonError error) { return json_error_with_context(context, std::move(error)); };
}

// The same for a whole result: `return with_json_context(decode_x(text), "decoding x");`.
template <typename T>
Result<T> with_json_context(std::expected<T, JsonError> result, std::string_view context) {
    if (!result) return std::unexpected(json_error_with_context(context, std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace tavrok::host

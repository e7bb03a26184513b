#include "guest_rpc/messages.hpp"

#include "guest_rpc/schemas.hpp"
#include "host/base64.hpp"

namespace tavrok::guest_rpc {

namespace json = host::json;

namespace {

// Room for the keys and small fields of any message; large payloads are added on top so that a
// 16 MiB write_file is serialised without regrowing the buffer.
constexpr std::size_t kLineCapacity = 128;

template <typename M>
std::size_t payload_size(const M& message) {
    std::size_t size = 0;
    if constexpr (requires { message.data; }) size += message.data.size();
    if constexpr (requires { message.file.data; }) size += message.file.data.size();
    if constexpr (requires { message.path; }) size += message.path.size();
    return size;
}

template <json::Message V>
std::expected<std::string, host::JsonError> encode_line(const V& message) {
    std::string out;
    out.reserve(kLineCapacity + std::visit([](const auto& m) { return payload_size(m); }, message));
    json::JsonWriter writer(out, json::Layout::Compact);
    json::write_message(writer, message);
    if (writer.error()) return std::unexpected(*writer.error());
    return out;
}

// The memory the tree of one line may take, as a multiple of the line's length, beside a floor
// for short lines. The densest real line, a workspace snapshot of empty directories with short
// names (about 70 bytes of text per entry), needs 7.5 times its length; a hostile one, a long array
// of zeros anywhere in the line, would otherwise take some 48 times its length: about 3 GB for a
// line of the 64 MiB the reader takes.
constexpr std::size_t kLineTreeFactor = 10;
constexpr std::size_t kLineTreeFloor = std::size_t{1} << 20;

// Guest lines are objects only, in both directions.
template <json::Message V>
host::Result<V> decode_line(std::string_view line, std::string_view context) {
    const std::size_t budget = kLineTreeFloor + kLineTreeFactor * line.size();
    auto message = json::decode_message<V>(line, json::Dialect::GuestLine, budget);
    if (!message) return std::unexpected(host::json_error_with_context(context, std::move(message).error()));
    return std::move(*message);
}

}  // namespace

std::expected<std::string, host::JsonError> encode_guest_request(const GuestRequest& request) {
    return encode_line(request);
}

host::Result<GuestEvent> decode_guest_event(std::string_view line) {
    return decode_line<GuestEvent>(line, "decoding guest event");
}

const std::string& guest_request_id(const GuestRequest& request) {
    return std::visit([](const auto& r) -> const std::string& { return r.request_id; }, request);
}

std::string_view guest_request_type(const GuestRequest& request) {
    return json::MessageSchema<GuestRequest>::tags[request.index()];
}

host::Result<host::ReadFileResult> read_file_result_from_payload(ReadFilePayload payload) {
    auto data = TRY(host::decode_base64_payload(payload.data));
    return host::ReadFileResult{std::move(payload.path), std::move(data), payload.truncated};
}

GuestShellRequest default_shell_spec() {
    return GuestShellRequest{
        .program = "/bin/bash",
        .args = {"--noprofile", "--norc", "--noediting", "-i"},
        .env = {{"INPUTRC", "/dev/null"}, {"PS1", "$ "}, {"TERM", "dumb"}},
        .cwd = "/workspace",
    };
}

host::Result<GuestRequest> decode_guest_request(std::string_view line) {
    return decode_line<GuestRequest>(line, "decoding guest request");
}

std::expected<std::string, host::JsonError> encode_guest_event(const GuestEvent& event) {
    return encode_line(event);
}

}  // namespace tavrok::guest_rpc

/*
 * Converts whole messages to and from JSON by handing them to the shared json layer. The plain
 * functions return that layer's own error, and the frame variants wrap them, adding a context
 * phrase and giving a host::Result. Server messages are all written through write_server_message,
 * whose rollback therefore covers the string-returning encoders too.
 */
#include "protocol/messages.hpp"

#include "protocol/schemas.hpp"

namespace tavrok::protocol {

namespace json = host::json;

Encoded encode_client_message(const ClientMessage& message) { return json::encode_compact(message); }

std::expected<void, JsonError> write_server_message(const ServerMessage& message, std::string& buffer) {
    // The caller's buffer may already hold text, so its length is kept: if it held 10 bytes, a
    // failure cuts it back to those 10.
    const std::size_t start = buffer.size();
    json::JsonWriter writer(buffer, json::Layout::Compact);
    json::write_message(writer, message);
    if (writer.error()) {
        // The writer has gone on past the fault; what it appended is not JSON that may be sent.
        buffer.resize(start);
        return std::unexpected(*writer.error());
    }
    return {};
}

Encoded encode_server_message(const ServerMessage& message) {
    // Starts empty, so on success it holds exactly one message.
    std::string text;
    if (auto written = write_server_message(message, text); !written) return std::unexpected(written.error());
    return text;
}

Decoded<ClientMessage> decode_client_message(std::string_view text) {
    return json::decode_message<ClientMessage>(text, json::Dialect::Message);
}

Decoded<ServerMessage> decode_server_message(std::string_view text) {
    return json::decode_message<ServerMessage>(text, json::Dialect::Message);
}

host::Result<ClientMessage> decode_client_message_frame(std::string_view text) {
    return host::with_json_context(decode_client_message(text), kDecodingRequestContext);
}

host::Result<ServerMessage> decode_server_message_frame(std::string_view text) {
    return host::with_json_context(decode_server_message(text), kDecodingServerMessageContext);
}

host::Result<std::string> encode_server_message_frame(const ServerMessage& message) {
    return host::with_json_context(encode_server_message(message), kEncodingServerMessageContext);
}

}  // namespace tavrok::protocol

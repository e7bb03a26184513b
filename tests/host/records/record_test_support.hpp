#pragma once

// Readers that the record tests share: a stored file's text, and a value as a BOX API message body
// carries it (read from the buffered tree, without positions).

#include <string>
#include <string_view>

#include "host/json/codec.hpp"
#include "host/schemas.hpp"
#include "host/uuid.hpp"

namespace tavrok::host::testing {

// An identifier the test knows to be well formed.
inline Uuid uuid(std::string_view text) { return *Uuid::parse(text); }

template <typename T>
std::string stored_outcome(std::string_view text) {
    auto result = json::decode_stored<T>(text);
    return result ? "<ok>" : result.error().text();
}

template <typename T>
json::Decoded<T> read_in_message(std::string_view text, json::Dialect dialect = json::Dialect::Message) {
    auto tree = json::parse(text);
    if (!tree) return std::unexpected(tree.error());
    return json::JsonCodec<T>::read(*tree, json::DecodeContext(dialect));
}

template <typename T>
std::string message_outcome(std::string_view text) {
    auto result = read_in_message<T>(text);
    return result ? "<ok>" : result.error().text();
}

}  // namespace tavrok::host::testing

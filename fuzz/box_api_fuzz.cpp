// Feeds arbitrary bytes to both BOX API frame readers (the daemon's client-message reader and the
// command line's server-message reader). Whatever decodes must encode again and decode to the same
// message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/messages.hpp"

using namespace tavrok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    if (auto message = protocol::decode_client_message(frame)) {
        auto text = protocol::encode_client_message(*message);
        if (!text) std::abort();  // a decoded message holds only UTF-8 text
        auto again = protocol::decode_client_message(*text);
        if (!again || !(*again == *message)) std::abort();
    }
    if (auto message = protocol::decode_server_message(frame)) {
        auto text = protocol::encode_server_message(*message);
        if (!text) std::abort();
        auto again = protocol::decode_server_message(*text);
        if (!again || !(*again == *message)) std::abort();
    }
    return 0;
}

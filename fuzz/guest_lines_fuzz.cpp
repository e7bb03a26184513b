// Feeds arbitrary bytes to both readers of guest RPC lines (the host's event reader and the agent's
// request reader). Whatever decodes must encode again and decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "guest_rpc/messages.hpp"

using namespace tavrok;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto event = guest_rpc::decode_guest_event(line)) {
        auto text = guest_rpc::encode_guest_event(*event);
        if (!text) std::abort();  // a decoded event holds only UTF-8 text
        auto again = guest_rpc::decode_guest_event(*text);
        if (!again || !(*again == *event)) std::abort();
    }
    if (auto request = guest_rpc::decode_guest_request(line)) {
        auto text = guest_rpc::encode_guest_request(*request);
        if (!text) std::abort();
        auto again = guest_rpc::decode_guest_request(*text);
        if (!again || !(*again == *request)) std::abort();
    }
    return 0;
}

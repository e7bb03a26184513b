// What the connection's codec spends on one small exchange: decoding a ping request frame and
// encoding its pong reply, each repeated N times (a plain program printing figures).
//
//   message_codec_bench [N]
//
// Run under callgrind with two values of N: the difference of the instruction counts divided by
// the difference of N is the cost of one decode plus one encode, without the start-up.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace tavrok::protocol;

constexpr std::string_view kPing = R"({"type":"request","request":{"type":"ping","request_id":"p"}})";

double nanos_per(Clock::duration d, long n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 200'000;
    if (n <= 0) {
        std::fprintf(stderr, "usage: message_codec_bench [N > 0]\n");
        return 2;
    }
    std::size_t sink = 0;

    const auto decode_start = Clock::now();
    for (long i = 0; i < n; ++i) {
        auto decoded = decode_client_message(kPing);
        if (!decoded) {
            std::fprintf(stderr, "ping refused: %s\n", decoded.error().message.c_str());
            return 1;
        }
        sink += decoded->index();
    }
    const auto decode_time = Clock::now() - decode_start;

    const auto encode_start = Clock::now();
    for (long i = 0; i < n; ++i) {
        ServerMessage reply{server_message::Event{
            BoxEvent{box_event::Response{std::string("p"), BoxResponse{box_response::Pong{}}}}}};
        std::string text;
        text.reserve(256);
        if (!write_server_message(reply, text)) return 1;
        sink += text.size();
    }
    const auto encode_time = Clock::now() - encode_start;

    std::printf("ping decode   %8.1f ns\n", nanos_per(decode_time, n));
    std::printf("pong encode   %8.1f ns\n", nanos_per(encode_time, n));
    return sink == 0 ? 1 : 0;
}

// Feeds arbitrary bytes to the JSON reader. Any input must yield a value or a JsonError:
// no crash, sanitizer report, unbounded recursion or runaway allocation.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)tavrok::host::json::parse(text);
    return 0;
}

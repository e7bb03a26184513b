// The init program for fuzz targets: a few pages of fixed bytes in place of the guest program
// that the real images carry (they are built for the whole program, not for these targets).
#include <array>
#include <cstddef>
#include <span>

#include "images/embedded_assets.hpp"

namespace tavrok::images {

std::span<const std::byte> init_program() {
    static const auto bytes = [] {
        std::array<std::byte, 3 * 4096 + 123> program{};
        for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<std::byte>(i * 7 + 1);
        return program;
    }();
    return bytes;
}

}  // namespace tavrok::images

/*
 * Makes and recognises the error for a sandbox that is not active. The two functions agree only
 * through the words "unknown active sandbox", so a change to the text in one must be made in the
 * other.
 */
#include "runtime/service.hpp"

#include <fmt/format.h>

namespace tavrok::runtime {

host::HostError unknown_active_sandbox_error(const Uuid& sandbox_id) {
    return host::invalid_configuration_error(
        fmt::format("unknown active sandbox {}", sandbox_id.hyphenated()));
}

bool is_unknown_sandbox_error(const host::HostError& error) {
    const auto kind = error.kind();
    return (kind == host::HostError::Kind::InvalidConfiguration ||
            kind == host::HostError::Kind::BackendFailure) &&
           error.message().find("unknown active sandbox") != std::string::npos;
}

}  // namespace tavrok::runtime

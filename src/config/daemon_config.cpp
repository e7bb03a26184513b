#include "config/daemon_config.hpp"

namespace tavrok::config {

Result<void> validate_guest_config(const GuestConfig& guest) {
    if (guest.kernel_image.empty()) return std::unexpected(host::invalid_configuration_error("kernel_image must not be empty"));
    if (guest.rootfs_image.empty()) return std::unexpected(host::invalid_configuration_error("rootfs_image must not be empty"));
    if (guest.guest_agent_path.empty())
        return std::unexpected(host::invalid_configuration_error("guest_agent_path must not be empty"));
    if (guest.guest_vsock_port < 1024)
        return std::unexpected(host::invalid_configuration_error("guest_vsock_port must be >= 1024 for sandbox RPC"));
    // Only whole seconds count: 1.5 s passes, 0.9 s does not.
    if (std::chrono::duration_cast<std::chrono::seconds>(guest.boot_timeout).count() == 0)
        return std::unexpected(host::invalid_configuration_error("boot_timeout must be at least one second"));
    if (guest.guest_tmpfs_mib < 32)
        return std::unexpected(host::invalid_configuration_error("guest_tmpfs_mib must be at least 32"));
    return {};
}

}  // namespace tavrok::config

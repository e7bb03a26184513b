#pragma once

// Loopback ports and process ids with known states, for tests of daemon control.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "base/fd.hpp"
#include "host/process.hpp"

namespace tavrok::test_support {

// A loopback listener on a port the system chose; the port stays taken while it lives.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_.get(), 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t port() const { return port_; }
    std::string endpoint() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    base::Fd fd_;
    std::uint16_t port_ = 0;
};

// A process id that no process has: a child that ended and was reaped.
inline std::uint32_t dead_pid() {
    host::ProcessSpec spec;
    spec.program = "/bin/true";
    auto child = host::spawn_process(spec);
    EXPECT_TRUE(child.has_value());
    const auto pid = static_cast<std::uint32_t>(child->pid());
    EXPECT_TRUE(child->wait().has_value());
    return pid;
}

}  // namespace tavrok::test_support

#pragma once

// What a console port reads from and writes to on the host, and where its terminal size comes
// from. Reads and writes go straight between host descriptors and guest memory.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "devices/virtio/file_traits.hpp"
#include "devices/virtio/io_error.hpp"
#include "vmm_base/utils/eventfd.hpp"

namespace devices::virtio::console {

class PortSource {
public:
    virtual ~PortSource() = default;
    // 0 means end of input; would-block means no input now.
    virtual IoResult<std::size_t> read_volatile(VolatileSlice buffer) = 0;
    // Blocks until the input, or the stop eventfd when given, is readable.
    virtual void wait_until_readable(const vmm::utils::EventFd* stop) = 0;
};

class PortSink {
public:
    virtual ~PortSink() = default;
    // Would-block when the output cannot take bytes now.
    virtual IoResult<std::size_t> write_volatile(VolatileSlice buffer) = 0;
    // Blocks until the output is writable, the stop eventfd (when given) is readable, or
    // `timeout_ms` (when not negative) has passed.
    virtual void wait_until_writable(const vmm::utils::EventFd* stop, int timeout_ms) = 0;
};

class PortTerminal {
public:
    virtual ~PortTerminal() = default;
    // (columns, rows)
    virtual std::pair<std::uint16_t, std::uint16_t> get_win_size() = 0;
};

// A duplicate of `fd`, set non-blocking.
IoResult<std::unique_ptr<PortSource>> port_input_fd(int fd);
IoResult<std::unique_ptr<PortSink>> port_output_fd(int fd);
// As port_output_fd, then `fd` is closed: for a file the caller opened.
IoResult<std::unique_ptr<PortSink>> port_output_file(int fd);
// Input that is at its end at once.
std::unique_ptr<PortSource> port_input_empty();
// Input from SIGINT: the handler adds 1 to the returned eventfd; each read that finds it set
// yields the byte 0x03.
std::pair<std::unique_ptr<PortSource>, std::shared_ptr<vmm::utils::EventFd>> port_input_sigint();
// Output written to the VMM's log, a line at a time, at error level under "init_or_kernel".
std::unique_ptr<PortSink> port_output_log();
// The size of the terminal `fd` (which must be one).
std::unique_ptr<PortTerminal> port_term_fd(int fd);
std::unique_ptr<PortTerminal> port_term_fixed(std::uint16_t cols, std::uint16_t rows);

}  // namespace devices::virtio::console

/*
 * Each call builds one request from a fresh request id and the caller's session id, and returns
 * what the client reports for its acknowledgement.
 */
#include "guest_rpc/client/shell_driver.hpp"

#include "host/base64.hpp"

namespace tavrok::guest_rpc {

Task<Result<void>> GuestShellSessionDriver::send_input(Uuid session_id, std::vector<std::uint8_t> data) {
    // Base64 because raw input bytes need not be valid UTF-8, which the JSON line requires.
    GuestRequest request = guest_request::ShellInput{client_.next_guest_request_id(), session_id,
                                                     host::encode_base64_payload(data)};
    co_return co_await client_.expect_guest_ack(std::move(request));
}

Task<Result<void>> GuestShellSessionDriver::resize(Uuid session_id, std::uint16_t cols, std::uint16_t rows) {
    GuestRequest request =
        guest_request::ResizeShell{client_.next_guest_request_id(), session_id, cols, rows};
    co_return co_await client_.expect_guest_ack(std::move(request));
}

Task<Result<void>> GuestShellSessionDriver::close(Uuid session_id) {
    GuestRequest request = guest_request::CloseShell{client_.next_guest_request_id(), session_id};
    co_return co_await client_.expect_guest_ack(std::move(request));
}

}  // namespace tavrok::guest_rpc

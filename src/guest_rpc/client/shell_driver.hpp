#pragma once

// The control object of the interactive shells of one sandbox: input, window size and close go
// to the guest as requests, each acknowledged. It keeps no session: every call names its shell.

#include <cstdint>
#include <vector>

#include "guest_rpc/client/client.hpp"
#include "guest_rpc/exec_stream.hpp"

namespace tavrok::guest_rpc {

class GuestShellSessionDriver final : public guest_rpc::ShellSessionDriver {
public:
    explicit GuestShellSessionDriver(GuestRpcClient client) : client_(std::move(client)) {}

    Task<Result<void>> send_input(Uuid session_id, std::vector<std::uint8_t> data) override;
    Task<Result<void>> resize(Uuid session_id, std::uint16_t cols, std::uint16_t rows) override;
    // Asks the guest to end the shell; the shell's route goes when its exit arrives.
    Task<Result<void>> close(Uuid session_id) override;

private:
    GuestRpcClient client_;
};

}  // namespace tavrok::guest_rpc

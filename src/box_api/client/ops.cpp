// The typed requests: each draws an id, sends one BoxRequest and accepts exactly one BoxResponse
// variant, whose payload it gives.

#include <fmt/format.h>

#include <utility>

#include "box_api/client/client.hpp"
#include "box_api/client/connection.hpp"
#include "host/base64.hpp"

namespace tavrok::box_api::client {

namespace request_kind = protocol::box_request;
namespace response_kind = protocol::box_response;

namespace {

// The expected variant of a reply; any other is discarded whole.
template <typename Variant>
Result<Variant> expect_response(Result<BoxResponse> reply, const std::string& request_id) {
    // A failed request keeps its own error, so callers can tell it from a reply of the wrong type.
    if (!reply) return std::unexpected(std::move(reply).error());
    // The payload is moved out of the by-value reply, which spares a copy of large lists or file
    // contents.
    if (auto* expected = std::get_if<Variant>(&*reply)) return std::move(*expected);
    // The id is used for this text alone. A list_boxes call with id "4" that is answered by an Ack
    // fails with "unexpected response type for request 4".
    return std::unexpected(
        host::protocol_error(fmt::format("unexpected response type for request {}", request_id)));
}

}  // namespace

// Shared path for operations whose success carries no data. The caller puts the id into the
// message, and it is read back from there, so it need not be passed separately.
Task<Result<void>> BoxApiClient::request_ack(BoxRequest request) {
    // Must be a copy taken before the move below, as the id is still needed once the request has
    // gone.
    std::string request_id = request_id_of(request);
    // The parameter hides the member function of the same name, hence the explicit this.
    auto reply = co_await this->request(std::move(request));
    // A failed request or a reply of another variant leaves the coroutine here with that error.
    // The Ack is bound to a name merely to check its type.
    CO_TRY(auto ack, expect_response<response_kind::Ack>(std::move(reply), request_id));
    (void)ack;
    co_return Result<void>{};
}

// Counterpart of request_ack for operations answered with a box record. Callers hand over a
// finished message, and the id for the error text is taken from it before the move.
Task<Result<host::BoxRecord>> BoxApiClient::request_box(BoxRequest request) {
    std::string request_id = request_id_of(request);
    auto reply = co_await this->request(std::move(request));
    CO_TRY(auto box, expect_response<response_kind::Box>(std::move(reply), request_id));
    co_return std::move(box.record);
}

// The id is drawn into a local because it is used twice, in the message and in the error text. The
// operations below that do not go through request_ack or request_box follow the same pattern. An
// empty list is a success.
Task<Result<std::vector<host::BoxRecord>>> BoxApiClient::list_boxes() {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::ListBoxes{request_id};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto list, expect_response<response_kind::BoxList>(std::move(reply), request_id));
    co_return std::move(list.boxes);
}

Task<Result<host::BoxRecord>> BoxApiClient::get_box(Uuid box_id) {
    BoxRequest message = request_kind::GetBox{next_request_id(), box_id};
    co_return co_await request_box(std::move(message));
}

Task<Result<host::BoxRecord>> BoxApiClient::new_box() {
    BoxRequest message = request_kind::NewBox{next_request_id()};
    co_return co_await request_box(std::move(message));
}

Task<Result<host::BoxRecord>> BoxApiClient::start_box(Uuid box_id) {
    BoxRequest message = request_kind::StartBox{next_request_id(), box_id};
    co_return co_await request_box(std::move(message));
}

Task<Result<host::BoxRecord>> BoxApiClient::stop_box(Uuid box_id) {
    BoxRequest message = request_kind::StopBox{next_request_id(), box_id};
    co_return co_await request_box(std::move(message));
}

// The result is the id reported in the reply, not the argument, and it is not compared with box_id
// here.
Task<Result<Uuid>> BoxApiClient::remove_box(Uuid box_id) {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::RemoveBox{request_id, box_id};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto removed, expect_response<response_kind::BoxRemoved>(std::move(reply), request_id));
    co_return removed.box_id;
}

// Gives the box record carried by the reply, so the caller needs no separate get_box to see it.
Task<Result<host::BoxRecord>> BoxApiClient::set_box_setting(Uuid box_id, host::BoxSettingValue value) {
    BoxRequest message = request_kind::SetBoxSetting{next_request_id(), box_id, std::move(value)};
    co_return co_await request_box(std::move(message));
}

Task<Result<std::vector<host::FileNode>>> BoxApiClient::fs_list(Uuid box_id, std::string path) {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::FsList{request_id, box_id, std::move(path)};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto files, expect_response<response_kind::Files>(std::move(reply), request_id));
    co_return std::move(files.entries);
}

// The limit is forwarded as given, without a check or a default here, and the result is whatever
// file value the reply holds.
Task<Result<host::ReadFileResult>> BoxApiClient::fs_read(Uuid box_id, std::string path, std::uint64_t limit) {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::FsRead{request_id, box_id, std::move(path), limit};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto file, expect_response<response_kind::File>(std::move(reply), request_id));
    co_return std::move(file.file);
}

// The whole content is encoded into one base64 string and sent in a single message, so memory use
// grows with the file: 300 bytes become 400 characters, held beside the original bytes. There is
// no chunking at this level.
Task<Result<void>> BoxApiClient::fs_write(Uuid box_id, std::string path, std::vector<std::uint8_t> bytes,
                                          bool create_parents) {
    BoxRequest message = request_kind::FsWrite{next_request_id(), box_id, std::move(path),
                                               host::encode_base64_payload(bytes), create_parents};
    co_return co_await request_ack(std::move(message));
}

Task<Result<void>> BoxApiClient::fs_mkdir(Uuid box_id, std::string path, bool recursive) {
    BoxRequest message = request_kind::FsMkdir{next_request_id(), box_id, std::move(path), recursive};
    co_return co_await request_ack(std::move(message));
}

Task<Result<void>> BoxApiClient::fs_remove(Uuid box_id, std::string path, bool recursive) {
    BoxRequest message = request_kind::FsRemove{next_request_id(), box_id, std::move(path), recursive};
    co_return co_await request_ack(std::move(message));
}

// An absent name is passed on as absent rather than replaced by a default, and the returned record
// is the one from the reply.
Task<Result<host::WorkspaceCheckpointRecord>> BoxApiClient::checkpoint_create(
    Uuid box_id, std::optional<std::string> name, host::json::StringMap metadata) {
    std::string request_id = next_request_id();
    BoxRequest message =
        request_kind::CheckpointCreate{request_id, box_id, std::move(name), std::move(metadata)};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto created, expect_response<response_kind::Checkpoint>(std::move(reply), request_id));
    co_return std::move(created.checkpoint);
}

Task<Result<std::vector<host::WorkspaceCheckpointRecord>>> BoxApiClient::checkpoint_list(Uuid box_id) {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::CheckpointList{request_id, box_id};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto list, expect_response<response_kind::CheckpointList>(std::move(reply), request_id));
    co_return std::move(list.checkpoints);
}

// Expects the same Checkpoint variant as checkpoint_create, so the result describes a checkpoint
// and not the box. A caller that needs the box record has to ask for it with get_box.
Task<Result<host::WorkspaceCheckpointRecord>> BoxApiClient::checkpoint_restore(Uuid box_id,
                                                                               std::string checkpoint_id,
                                                                               host::RestoreMode mode) {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::CheckpointRestore{request_id, box_id, std::move(checkpoint_id), mode};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto restored, expect_response<response_kind::Checkpoint>(std::move(reply), request_id));
    co_return std::move(restored.checkpoint);
}

// Unlike a restore, a fork is answered with a Box, so the result is a box record. The steps match
// those of request_box, written out here with the id kept in a local.
Task<Result<host::BoxRecord>> BoxApiClient::checkpoint_fork(Uuid box_id, std::string checkpoint_id,
                                                            std::optional<std::string> new_box_name) {
    std::string request_id = next_request_id();
    BoxRequest message =
        request_kind::CheckpointFork{request_id, box_id, std::move(checkpoint_id), std::move(new_box_name)};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto forked, expect_response<response_kind::Box>(std::move(reply), request_id));
    co_return std::move(forked.record);
}

// Success means an Ack arrived; no record of the deleted checkpoint comes back.
Task<Result<void>> BoxApiClient::checkpoint_delete(Uuid box_id, std::string checkpoint_id) {
    BoxRequest message = request_kind::CheckpointDelete{next_request_id(), box_id, std::move(checkpoint_id)};
    co_return co_await request_ack(std::move(message));
}

// The bundle is moved out of the reply to the caller, and no copy is stored in the client here.
Task<Result<host::AdminCredentialBundle>> BoxApiClient::admin_add() {
    std::string request_id = next_request_id();
    BoxRequest message = request_kind::AdminAdd{request_id};
    auto reply = co_await request(std::move(message));
    CO_TRY(auto added, expect_response<response_kind::AdminAdded>(std::move(reply), request_id));
    co_return std::move(added.bundle);
}

Task<Result<void>> BoxApiClient::admin_remove_me() {
    BoxRequest message = request_kind::AdminRemoveMe{next_request_id()};
    co_return co_await request_ack(std::move(message));
}

// Succeeds when the Ack arrives. If the connection ends before that, the reader fails the waiting
// request and the caller gets an error, which therefore does not prove that the daemon is still
// running.
Task<Result<void>> BoxApiClient::shutdown_daemon() {
    BoxRequest message = request_kind::ShutdownDaemon{next_request_id()};
    co_return co_await request_ack(std::move(message));
}

}  // namespace tavrok::box_api::client

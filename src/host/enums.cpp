/*
 * Gives an isolation mode its log word and translates ExecStatus to and from JSON: a bare tag
 * string for a plain outcome, a one-key object for an exit code. Writer and reader both use Kind
 * as the index into the same tags table, so the order of tags must follow the enumerators.
 */
#include "host/enums.hpp"

#include "host/schemas.hpp"

namespace tavrok::host {

std::string_view isolation_mode_display(IsolationMode mode) {
    return mode == IsolationMode::Compat ? "Compat" : "Secure";
}

}  // namespace tavrok::host

namespace tavrok::host::json {

void JsonCodec<ExecStatus>::write(JsonWriter& w, const ExecStatus& status) {
    if (status.kind == ExecStatus::Kind::ExitCode) {
        w.begin_object();
        w.key("exit_code");
        w.signed_integer(status.code);
        w.end_object();
        return;
    }
    // Timeout has the value 2, for example, and so writes tags[2].
    w.string(tags[static_cast<std::size_t>(status.kind)]);
}

Decoded<ExecStatus> JsonCodec<ExecStatus>::read(const JsonValue& v, const DecodeContext& ctx) {
    auto tag = read_enum_tag(v, ctx, tags);
    if (!tag) return std::unexpected(std::move(tag).error());
    const auto kind = static_cast<ExecStatus::Kind>(tag->index);
    // These kinds carry nothing, so a payload must pass as empty and code is set to 0.
    if (kind != ExecStatus::Kind::ExitCode) {
        if (auto unit = check_unit_payload(*tag, ctx); !unit) return std::unexpected(std::move(unit).error());
        return ExecStatus{kind, 0};
    }
    // The exit code exists only as the one-key object.
    if (tag->payload == nullptr)
        return std::unexpected(ctx.fail_at(v, "invalid type: unit variant, expected newtype variant"));
    auto code = JsonCodec<std::int32_t>::read(*tag->payload, ctx);
    if (!code) return std::unexpected(std::move(code).error());
    return ExecStatus::exit_code(*code);
}

}  // namespace tavrok::host::json

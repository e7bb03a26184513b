#include "boxes/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "base/file.hpp"

namespace tavrok::boxes {

namespace {

using host::IoError;

IoError io_error_from(const std::error_code& error) {
    return error.category() == std::system_category() || error.category() == std::generic_category()
               ? IoError::from_errno(error.value())
               : IoError::from_message(error.message());
}

// A temporary name no other save uses: this process's id and a per-process counter, so that
// neither two tasks of one daemon nor two processes share one.
std::filesystem::path temporary_record_path(const std::filesystem::path& target) {
    static std::atomic<std::uint64_t> counter{0};
    std::filesystem::path path = target;
    path += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    return path;
}

Result<void> write_whole_file(const std::filesystem::path& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(host::io_error_with_context("writing BOX registry entry", IoError::last_os_error()));
    if (::fchmod(fd, 0600) != 0) {
        const auto error = IoError::last_os_error();
        ::close(fd);
        return std::unexpected(host::io_error_with_context("writing BOX registry entry", error));
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            const auto error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(host::io_error_with_context("writing BOX registry entry", error));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0) {
        return std::unexpected(host::io_error_with_context("writing BOX registry entry", IoError::last_os_error()));
    }
    return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(host::io_error_with_context("reading BOX registry entry", IoError::last_os_error()));
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0) {
            if (errno == EINTR) continue;
            const auto error = IoError::last_os_error();
            ::close(fd);
            return std::unexpected(host::io_error_with_context("reading BOX registry entry", error));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// A registry file name: extension exactly "json" and a stem that reads as a UUID.
bool is_record_file_name(const std::filesystem::path& path) {
    if (path.extension() != ".json") return false;
    return Uuid::parse(path.stem().native()).has_value();
}

}  // namespace

std::filesystem::path box_registry_dir(const std::filesystem::path& state_dir) { return state_dir / "boxes"; }

std::filesystem::path box_record_path(const std::filesystem::path& state_dir, const Uuid& box_id) {
    return box_registry_dir(state_dir) / (box_id.hyphenated() + ".json");
}

Result<void> ensure_box_registry_dir(const std::filesystem::path& state_dir) {
    const auto error = base::create_private_directories(box_registry_dir(state_dir));
    if (error) return std::unexpected(host::io_error_with_context("creating BOX registry directory", io_error_from(error)));
    return {};
}

Result<void> save_box_record(const std::filesystem::path& state_dir, const BoxRecord& record) {
    TRY(ensure_box_registry_dir(state_dir));
    const auto target = box_record_path(state_dir, record.box_id);
    const auto temporary = temporary_record_path(target);
    const auto text = TRY(host::with_json_context(host::encode_box_record(record, host::json::Layout::Pretty),
                                                  "encoding BOX registry entry"));
    if (auto written = write_whole_file(temporary, text); !written) {
        ::unlink(temporary.c_str());
        return written;
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        const auto error = IoError::last_os_error();
        ::unlink(temporary.c_str());
        return std::unexpected(host::io_error_with_context("replacing BOX registry entry", error));
    }
    return {};
}

Result<BoxRecord> load_box_record(const std::filesystem::path& path) {
    const auto text = TRY(read_whole_file(path));
    return host::with_json_context(host::decode_box_record(text), "decoding BOX registry entry");
}

Result<bool> box_record_exists(const std::filesystem::path& state_dir, const Uuid& box_id) {
    std::error_code error;
    const bool exists = std::filesystem::exists(box_record_path(state_dir, box_id), error);
    if (error) return std::unexpected(host::io_error_with_context("checking BOX registry entry", io_error_from(error)));
    return exists;
}

Result<void> delete_box_record(const std::filesystem::path& state_dir, const Uuid& box_id) {
    if (!TRY(box_record_exists(state_dir, box_id))) {
        return std::unexpected(host::not_found_error(fmt::format("unknown BOX {}", box_id.hyphenated())));
    }
    if (::unlink(box_record_path(state_dir, box_id).c_str()) != 0) {
        return std::unexpected(host::io_error_with_context("removing BOX registry entry", IoError::last_os_error()));
    }
    return {};
}

Result<std::vector<BoxRecord>> list_box_records(const std::filesystem::path& state_dir) {
    std::error_code error;
    std::filesystem::directory_iterator entries(box_registry_dir(state_dir), error);
    if (error) return std::unexpected(host::io_error_with_context("reading BOX registry directory", io_error_from(error)));
    std::vector<BoxRecord> records;
    for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        if (error) break;
        const auto& path = entries->path();
        if (!is_record_file_name(path)) continue;
        records.push_back(TRY(load_box_record(path)));
    }
    if (error) return std::unexpected(host::io_error_with_context("iterating BOX registry directory", io_error_from(error)));
    std::ranges::stable_sort(records, [](const BoxRecord& a, const BoxRecord& b) {
        if (a.created_at_ms != b.created_at_ms) return a.created_at_ms < b.created_at_ms;
        return a.box_id < b.box_id;
    });
    return records;
}

}  // namespace tavrok::boxes

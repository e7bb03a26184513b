#pragma once

// file_ops.hpp: the workspace library's file helpers (internal): existence tests, whole-file reads,
// replacing writes through unique temporary siblings, hole-preserving copies, and running blocking
// work on the pool.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "host/async.hpp"
#include "host/error.hpp"

namespace tavrok::workspace::detail {

using host::Result;
using host::Task;

// Whether `path` exists, following symbolic links. Failure: Io with `context`.
Result<bool> path_exists(const std::filesystem::path& path, std::string_view context);

// The whole content of a file. Failure: Io with `context`.
Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view context);

// A fresh suffix for a temporary sibling, so that overlapping writes of one file never share one.
std::string unique_suffix();

// `path` with ".tmp-<unique suffix>" appended to its file name.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes `content` to a temporary sibling, syncs it and renames it over `path`: a reader sees the
// old file or the new one, never a part. Failure: Io with `context`; the temporary is removed.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view content,
                                  std::string_view context);

// Copies `source` to `destination` keeping the source's holes (only its data ranges are copied).
// The copy is made in a temporary sibling that a rename moves over `destination` once it is whole;
// it takes the source's permission bits. Failure: Io with `context`; the temporary is removed.
Result<void> copy_file_keeping_holes(const std::filesystem::path& source,
                                     const std::filesystem::path& destination, std::string_view context);

// Runs blocking `work` on the pool and resumes the caller on its own executor. Should the worker
// fail to complete, the result is an Io error "background task failed" under `context`.
//
// g++ 12 destroys an aggregate temporary (a lambda closure, a braced initializer) twice when it is
// made inside a co_await expression that suspends. So the spawned body is a named local here, and
// callers build `work` in a statement of its own and pass it moved:
//   auto work = [...] { ... };
//   co_return co_await detail::on_pool(pool, "context", std::move(work));
template <typename F>
Task<std::invoke_result_t<F>> on_pool(host::asio::thread_pool& pool, const char* context, F work) {
    using R = std::invoke_result_t<F>;
    auto body = [work = std::move(work)]() mutable -> Task<R> { co_return work(); };
    std::optional<R> result;
    try {
        result.emplace(co_await host::asio::co_spawn(pool, std::move(body), host::asio::use_awaitable));
    } catch (...) {
    }
    if (!result) {
        co_return std::unexpected(
            host::io_error_with_context(context, host::IoError::from_message("background task failed")));
    }
    co_return std::move(*result);
}

}  // namespace tavrok::workspace::detail

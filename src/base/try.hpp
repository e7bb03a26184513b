#pragma once

// Early returns for std::expected-like results. TRY uses a GNU statement expression, which g++
// allows; coroutines, which cannot co_return from one, use CO_TRY.

#include <expected>
#include <utility>

// Yields the value of a result or returns its error from the enclosing function.
//   auto text = TRY(read_record(path));
#define TRY(...)                                                           \
    ({                                                                     \
        auto&& tavrok_try_result_ = (__VA_ARGS__);                         \
        if (!tavrok_try_result_) [[unlikely]]                              \
            return std::unexpected(std::move(tavrok_try_result_).error()); \
        std::move(tavrok_try_result_).value();                             \
    })

#define TAVROK_CONCAT_INNER(a, b) a##b
#define TAVROK_CONCAT(a, b) TAVROK_CONCAT_INNER(a, b)

// Declares `decl` from the value of a result or co_returns its error.
//   CO_TRY(auto record, co_await load_record(id));
#define CO_TRY(decl, ...)                                                                      \
    auto TAVROK_CONCAT(tavrok_co_try_, __LINE__) = (__VA_ARGS__);                              \
    if (!TAVROK_CONCAT(tavrok_co_try_, __LINE__)) [[unlikely]]                                 \
        co_return std::unexpected(std::move(TAVROK_CONCAT(tavrok_co_try_, __LINE__)).error()); \
    decl = std::move(*TAVROK_CONCAT(tavrok_co_try_, __LINE__))

// The same for results without a value.
#define CO_TRY_VOID(...)                                                       \
    do {                                                                       \
        auto tavrok_co_try_void_ = (__VA_ARGS__);                              \
        if (!tavrok_co_try_void_) [[unlikely]]                                 \
            co_return std::unexpected(std::move(tavrok_co_try_void_).error()); \
    } while (false)

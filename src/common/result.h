#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error is
// the human-readable text that ends up in front of the user unchanged.
#include <expected>
#include <string>
#include <utility>

namespace murmurly {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace murmurly

// TRY(expr): evaluates a Result; on error returns the error from the enclosing
// function, otherwise yields the value (void for Status). GNU statement expression.
#define TRY(expr)                                                   \
  ({                                                                \
    auto&& try_result_ = (expr);                                    \
    if (!try_result_) return ::murmurly::fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                 \
  })

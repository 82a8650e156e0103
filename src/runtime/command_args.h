/*
 * Turns a command's JSON arguments into typed C++ values, runs the operation with them and turns
 * its outcome back into JSON. Each Arg<T> pairs a key with the wanted type, and call_with_args
 * hands them one by one to decode_arg, which reads through JsonCodec<T>. Once all have decoded,
 * the operation gets the values in spec order and result_to_json converts what it returns.
 */
#pragma once
// Typed decoding of a command's JSON arguments. Every argument is decoded
// before the operation runs; the first failure names the key and the command.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"

namespace murmurly {

template <class T>
struct Arg {
  std::string_view key;
};

template <class T>
Arg<T> arg(std::string_view key) {
  return {key};
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);
std::string missing_argument_error(std::string_view command, std::string_view key);

template <class T>
Result<T> decode_arg(std::string_view command, const Json& args, const Arg<T>& spec) {
  const Json* value = nullptr;
  // Arguments that are no object count as having no keys, so a command whose parameters are all
  // optional still runs.
  if (args.is_object()) {
    auto it = args.find(std::string(spec.key));
    if (it != args.end()) value = &*it;
  }
  if (!value) {
    // An absent key gives an empty optional here; a JSON null that is present goes to the codec
    // instead.
    if constexpr (is_optional<T>::value) return T{};
    return fail(missing_argument_error(command, spec.key));
  }
  auto decoded = JsonCodec<T>::read(*value);
  if (!decoded) return fail(argument_error(command, spec.key, decoded.error()));
  return std::move(*decoded);
}

template <class R>
Result<Json> result_to_json(Result<R>&& result) {
  if (!result) return fail(std::move(result).error());
  if constexpr (std::is_void_v<R>) {
    return Json(nullptr);
  } else {
    return to_json(*result);
  }
}

// Decodes `specs` from `args` in order and calls fn(app, values...).
template <class Fn, class... T>
Result<Json> call_with_args(std::string_view command, AppHandle& app, const Json& args, Fn& fn,
                            const Arg<T>&... specs) {
  std::tuple<std::optional<T>...> values;
  std::optional<std::string> error;
  auto decode_one = [&](auto& slot, const auto& spec) {
    if (error) return;
    auto decoded = decode_arg(command, args, spec);
    if (decoded) {
      slot = std::move(*decoded);
    } else {
      error = std::move(decoded).error();
    }
  };
  // The comma fold runs left to right, so with two bad arguments the error is the earlier spec's.
  std::apply([&](auto&... slots) { (decode_one(slots, specs), ...); }, values);
  if (error) return fail(std::move(*error));
  return std::apply([&](auto&... slots) { return result_to_json(fn(app, std::move(*slots)...)); }, values);
}

}  // namespace murmurly

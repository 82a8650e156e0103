#pragma once
// JSON as it crosses the command boundary: objects keep their key order, texts
// are read strictly (duplicate keys are refused) and written compact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace murmurly {

using Json = nlohmann::ordered_json;

namespace json {

// Parses one JSON text. Refuses trailing garbage and objects that repeat a key.
Result<Json> parse(std::string_view text);

// Compact text, keys in insertion order; invalid UTF-8 in strings becomes U+FFFD.
std::string dump(const Json& value);

// "integer `5`", "string \"x\"", "null": how a value is named in error texts.
std::string describe(const Json& value);

// "invalid type: integer `5`, expected a string"
std::string invalid_type(const Json& value, std::string_view expected);

// Typed readers of single values; errors are the texts above.
Result<std::string> as_text(const Json& value);
Result<bool> as_bool(const Json& value);
Result<std::int64_t> as_integer(const Json& value);

// Reads the members of one JSON object by key. Unknown keys are ignored; a
// missing key gives "missing field `key`".
class ObjectReader {
 public:
  static Result<ObjectReader> open(const Json& value, std::string_view type_name);

  bool has(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::int64_t> integer(std::string_view key) const;
  // Absent or null gives nullopt.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::optional<std::int64_t>> optional_integer(std::string_view key) const;

 private:
  explicit ObjectReader(const Json& object) : object_(&object) {}
  Result<const Json*> required(std::string_view key) const;
  const Json* find(std::string_view key) const;
  const Json* object_;
};

}  // namespace json

// How a type crosses the boundary. Specialise with
//   static Result<T> read(const Json&);  static Json write(const T&);
template <class T>
struct JsonCodec;

template <>
struct JsonCodec<std::string> {
  static Result<std::string> read(const Json& v) { return json::as_text(v); }
  static Json write(const std::string& v) { return v; }
};
template <>
struct JsonCodec<bool> {
  static Result<bool> read(const Json& v) { return json::as_bool(v); }
  static Json write(bool v) { return v; }
};
template <>
struct JsonCodec<std::int64_t> {
  static Result<std::int64_t> read(const Json& v) { return json::as_integer(v); }
  static Json write(std::int64_t v) { return v; }
};
template <>
struct JsonCodec<double> {
  static Json write(double v) { return v; }
};
template <>
struct JsonCodec<Json> {
  static Result<Json> read(const Json& v) { return v; }
  static Json write(const Json& v) { return v; }
};
template <class T>
struct JsonCodec<std::optional<T>> {
  static Result<std::optional<T>> read(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto inner = JsonCodec<T>::read(v);
    if (!inner) return fail(inner.error());
    return std::optional<T>(std::move(*inner));
  }
  static Json write(const std::optional<T>& v) { return v ? JsonCodec<T>::write(*v) : Json(nullptr); }
};
template <class T>
struct JsonCodec<std::vector<T>> {
  static Json write(const std::vector<T>& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(JsonCodec<T>::write(item));
    return out;
  }
};

template <class T>
Json to_json(const T& value) {
  return JsonCodec<T>::write(value);
}

}  // namespace murmurly

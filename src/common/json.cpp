/*
 * Turns text into JSON values and back, and reads typed values out of them, with failures worded
 * as plain text. Text enters through parse; ObjectReader::open then checks that a value is an
 * object, and its readers look a key up with find and pass the value to as_text, as_bool or
 * as_integer. Mismatches are worded by invalid_type, which names the value through describe. A
 * reader holds only a pointer, so the JSON value must outlive it.
 */
#include "common/json.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace murmurly::json {

Result<Json> parse(std::string_view text) {
  // The parser callback sees every key in document order; one set of seen keys
  // per open object finds repeats that the parser itself would silently merge.
  std::vector<std::set<std::string>> open_objects;
  // Holds the first repeated key only. Parsing goes on after it, so a syntax error further on is
  // reported instead of the repeat.
  std::string duplicate;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert yields false for a key already in the innermost set. In {"a":1,"b":{"a":2},"a":3}
        // the inner a goes into a set of its own, and the last a is the repeat.
        if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second &&
            duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would drop the element from the parsed result.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!duplicate.empty()) return fail(fmt::format("duplicate field `{}`", duplicate));
  return value;
}

std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", dump(value));
    case Json::value_t::number_float:
      // dump keeps the fraction of a whole float, so 5.0 is shown as `5.0` and cannot be mistaken
      // for an integer.
      return fmt::format("floating point `{}`", dump(value));
    case Json::value_t::string:
      return fmt::format("string {}", dump(value));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Result<std::string> as_text(const Json& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<bool> as_bool(const Json& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::int64_t> as_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
    return fail(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return fail(invalid_type(value, "i64"));
}

Result<ObjectReader> ObjectReader::open(const Json& value, std::string_view type_name) {
  if (!value.is_object()) return fail(invalid_type(value, fmt::format("struct {}", type_name)));
  return ObjectReader(value);
}

// The result points into the object itself, so it holds only while that object lives unmodified.
const Json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(std::string(key));
  return it == object_->end() ? nullptr : &*it;
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

Result<const Json*> ObjectReader::required(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(fmt::format("missing field `{}`", key));
  return v;
}

// An explicit null counts as present here: it passes required and fails in as_text with "invalid
// type: null, expected a string".
Result<std::string> ObjectReader::text(std::string_view key) const { return as_text(*TRY(required(key))); }
Result<bool> ObjectReader::boolean(std::string_view key) const { return as_bool(*TRY(required(key))); }
Result<std::int64_t> ObjectReader::integer(std::string_view key) const {
  return as_integer(*TRY(required(key)));
}

Result<std::optional<std::string>> ObjectReader::optional_text(std::string_view key) const {
  const Json* v = find(key);
  // Only absence and null mean no value; a number under this key is still an error from as_text.
  if (!v || v->is_null()) return std::optional<std::string>{};
  return std::optional<std::string>(TRY(as_text(*v)));
}

Result<std::optional<std::int64_t>> ObjectReader::optional_integer(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(TRY(as_integer(*v)));
}

}  // namespace murmurly::json

#pragma once
// The text protocol between a page and the shell. A page posts one JSON text
// per call to the "murmurly" message handler:
//   {"id": 7, "cmd": "get_settings", "args": {...}}      a core command
//   {"id": 8, "shell": "window.minimize", "args": {...}} a shell operation
// and receives exactly one answer, window.__murmurlyBridge.resolve(id, ok, value).
// Events reach every page as window.__murmurlyBridge.emit(name, payload).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"

namespace murmurly::platform::gtk {

inline constexpr const char* kBridgeHandlerName = "murmurly";

struct BridgeRequest {
  enum class Kind { command, shell_operation };
  Json id;  // a number, echoed unchanged in the answer
  Kind kind = Kind::command;
  std::string name;
  Json args = Json::object();
};

// A message that cannot be run. When it carried a usable id the caller answers
// the page with `text`; without one there is nobody to answer.
struct BridgeRejection {
  std::optional<Json> id;
  std::string text;
};

std::expected<BridgeRequest, BridgeRejection> parse_bridge_message(std::string_view text);

// Scripts the shell evaluates in a page. Both do nothing in a page that has not
// (yet) installed window.__murmurlyBridge.
std::string resolve_script(const Json& id, bool ok, const Json& value);
std::string emit_script(std::string_view event, const Json& payload);

}  // namespace murmurly::platform::gtk

/*
 * Turns a page's JSON text into a checked request, and turns answers and events into scripts the
 * page can run. Parsing settles the id first, because a rejection can only be delivered to the
 * page once the id is known; every later check reports through that id. In the other direction
 * ids, event names and values are all written as JavaScript literals, so their content cannot
 * break out of the call.
 */
#include "platform/linux/shell/page/bridge_protocol.h"

#include <cmath>

#include <fmt/format.h>

namespace murmurly::platform::gtk {
namespace {

// NaN and infinity have no JSON spelling, so such an id could not be echoed in the answer.
bool usable_id(const Json& id) {
  return id.is_number() && (!id.is_number_float() || std::isfinite(id.get<double>()));
}

// JSON is a subset of JavaScript expressions, so a dumped value can be pasted
// into a call. U+2028/U+2029 are escaped anyway: older engines end a string there.
std::string js_literal(const Json& value) {
  std::string text = json::dump(value);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Each separator is three bytes in UTF-8: the step of 2 plus the loop's own increment skips
    // it. Near the end compare() looks only at the bytes left, so it does not read past the text.
    if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::expected<BridgeRequest, BridgeRejection> parse_bridge_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    return std::unexpected(BridgeRejection{std::nullopt, fmt::format("malformed bridge message: {}", parsed.error())});
  }
  const Json& message = *parsed;
  if (!message.is_object()) {
    return std::unexpected(BridgeRejection{std::nullopt, "malformed bridge message: expected a JSON object"});
  }
  auto id = message.find("id");
  if (id == message.end() || !usable_id(*id)) {
    return std::unexpected(BridgeRejection{std::nullopt, "malformed bridge message: `id` must be a number"});
  }

  BridgeRequest request;
  request.id = *id;
  // From here on the id is known, so each rejection carries it.
  auto reject = [&](std::string reason) {
    return std::unexpected(BridgeRejection{request.id, fmt::format("malformed bridge message: {}", reason)});
  };

  auto command = message.find("cmd");
  auto operation = message.find("shell");
  // The two sides are equal when both keys are missing and also when both are present; either case
  // is refused.
  if ((command == message.end()) == (operation == message.end())) {
    return reject("expected exactly one of `cmd` and `shell`");
  }
  const bool is_command = command != message.end();
  const Json& name = is_command ? *command : *operation;
  if (!name.is_string()) {
    return reject(fmt::format("`{}` is {}, expected a string", is_command ? "cmd" : "shell", json::describe(name)));
  }
  request.kind = is_command ? BridgeRequest::Kind::command : BridgeRequest::Kind::shell_operation;
  request.name = name.get<std::string>();

  auto args = message.find("args");
  // A missing or null `args` leaves the empty object that BridgeRequest starts with.
  if (args != message.end() && !args->is_null()) {
    if (!args->is_object()) return reject(fmt::format("`args` is {}, expected an object", json::describe(*args)));
    request.args = *args;
  }
  return request;
}

std::string resolve_script(const Json& id, bool ok, const Json& value) {
  return fmt::format("window.__murmurlyBridge&&window.__murmurlyBridge.resolve({},{},{});", js_literal(id),
                     ok ? "true" : "false", js_literal(value));
}

std::string emit_script(std::string_view event, const Json& payload) {
  return fmt::format("window.__murmurlyBridge&&window.__murmurlyBridge.emit({},{});", js_literal(Json(std::string(event))),
                     js_literal(payload));
}

}  // namespace murmurly::platform::gtk

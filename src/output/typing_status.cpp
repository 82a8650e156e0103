/*
 * Reports how text reaches other applications and publishes the report when it changes. Callers
 * take a snapshot with typing_status, act, and hand the snapshot to publish_if_changed, which
 * reads the status afresh and compares. The commands and the JSON codec carry the same status to
 * the pages.
 */
#include "output/typing_status.h"

#include <optional>
#include <string>

#include "store/db.h"
#include "store/settings.h"

namespace murmurly::injection {

namespace {

constexpr const char* kNoTyping = "typing into other applications is not available here";

// Before the first text, the way the settings send plain text.
std::string way_for_plain_text(AppHandle& app) {
  // A failed pool becomes a failed settings result, so either failure falls through to "type", as
  // does "auto".
  auto pool = app.db.pool();
  auto settings = pool ? settings::load(**pool) : Result<Settings>(fail(pool.error()));
  return settings && settings->insert_method == "paste" ? "paste" : "type";
}

}  // namespace

platform::TypingStatus typing_status(AppHandle& app) {
  platform::TypingStatus status;
  if (app.platform.injector) {
    status = app.platform.injector->typing_status();
  } else {
    status.error = kNoTyping;
  }
  // Also fills the gap when there is no injector, so insert is never left empty.
  if (status.insert.empty()) status.insert = way_for_plain_text(app);
  return status;
}

void publish_if_changed(AppHandle& app, const platform::TypingStatus& before) {
  auto now = typing_status(app);
  if (now != before) app.events.emit(kTypingStatusEvent, to_json(now));
}

Result<platform::TypingStatus> ask_typing_permission(AppHandle& app) {
  if (!app.platform.injector) return fail(kNoTyping);
  const auto before = typing_status(app);
  Status asked = app.platform.injector->ask_permission();
  // Published before the error is returned, since a refusal can change the status too.
  publish_if_changed(app, before);
  if (!asked) return fail(asked.error());
  return typing_status(app);
}

std::vector<CommandSpec> typing_commands() {
  return {
      make_command("get_typing_status",
                   [](AppHandle& app) -> Result<platform::TypingStatus> { return typing_status(app); }),
      make_command("ask_typing_permission", [](AppHandle& app) { return ask_typing_permission(app); }),
  };
}

}  // namespace murmurly::injection

namespace murmurly {

namespace {
std::optional<std::string> unless_empty(const std::string& text) {
  // Lets an empty backend or error reach to_json as an absent value instead of an empty string.
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}
}  // namespace

Json JsonCodec<platform::TypingStatus>::write(const platform::TypingStatus& status) {
  Json out = Json::object();
  out["backend"] = to_json(unless_empty(status.backend));
  out["refused"] = status.refused;
  out["error"] = to_json(unless_empty(status.error));
  out["insert"] = status.insert;
  out["clipboardRestored"] = to_json(status.clipboard_restored);
  return out;
}

}  // namespace murmurly

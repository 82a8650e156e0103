/*
 * Reads, adds and removes a custom shortcut kept by the desktop itself, and tells the pages when
 * it changes. After a change the status is read back from the desktop, so callers and pages get
 * what it now holds and not what was requested. Where the platform offers no such shortcuts,
 * asking for the status gives an empty one and keeping the shortcut succeeds without effect, while
 * adding and removing fail.
 */
#include "hotkey/desktop_shortcut.h"

#include <utility>

#include "hotkey/shortcut.h"
#include "platform/desktop_shortcuts.h"

namespace murmurly::hotkey {

namespace {

constexpr const char* kNoDesktopShortcuts = "this desktop has no custom shortcuts Murmurly can add to";

Result<DesktopShortcutStatus> status_of(platform::DesktopShortcuts& shortcuts) {
  DesktopShortcutStatus status;
  status.desktop = shortcuts.desktop();
  // A failed lookup returns its error here, whereas a lookup that finds nothing leaves `added`
  // false.
  if (auto found = TRY(shortcuts.find())) {
    status.added = true;
    status.keys = std::move(found->keys);
    status.command = std::move(found->command);
  }
  return status;
}

DesktopShortcutStatus told(AppHandle& app, DesktopShortcutStatus status) {
  app.events.emit(kDesktopShortcutEvent, to_json(status));
  return status;
}

}  // namespace

Result<DesktopShortcutStatus> desktop_shortcut_status(AppHandle& app) {
  if (!app.platform.desktop_shortcuts) return DesktopShortcutStatus{};
  return status_of(*app.platform.desktop_shortcuts);
}

Result<DesktopShortcutStatus> add_desktop_shortcut(AppHandle& app, const std::string& binding) {
  // Parsed before anything else, so a malformed binding never reaches the desktop.
  const Shortcut keys = TRY(parse_shortcut(binding));
  auto* shortcuts = app.platform.desktop_shortcuts;
  if (!shortcuts) return fail(kNoDesktopShortcuts);
  TRY(shortcuts->put(keys));
  return told(app, TRY(status_of(*shortcuts)));
}

Result<DesktopShortcutStatus> remove_desktop_shortcut(AppHandle& app) {
  auto* shortcuts = app.platform.desktop_shortcuts;
  if (!shortcuts) return fail(kNoDesktopShortcuts);
  TRY(shortcuts->remove());
  return told(app, TRY(status_of(*shortcuts)));
}

Status keep_desktop_shortcut(AppHandle& app) {
  auto* shortcuts = app.platform.desktop_shortcuts;
  if (!shortcuts) return {};
  // The pages are told only when repoint reports true; otherwise no status is read and no event
  // goes out.
  if (TRY(shortcuts->repoint())) told(app, TRY(status_of(*shortcuts)));
  return {};
}

}  // namespace murmurly::hotkey

namespace murmurly {

Json JsonCodec<hotkey::DesktopShortcutStatus>::write(const hotkey::DesktopShortcutStatus& status) {
  Json out = Json::object();
  out["desktop"] = to_json(status.desktop);
  out["added"] = status.added;
  out["keys"] = to_json(status.keys);
  out["command"] = to_json(status.command);
  return out;
}

}  // namespace murmurly

#pragma once
// Dictation by a shortcut of the desktop's own, where the desktop gives
// applications no global shortcut (GNOME before 48): the application adds a
// custom shortcut to the desktop's keyboard settings that runs
// `murmurly-ctl toggle`, keeps it pointed at this program when the program
// moves, and removes it again on request. The pages learn about it through
// the "desktop-shortcut" event.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "runtime/app_handle.h"

namespace murmurly::hotkey {

inline constexpr const char* kDesktopShortcutEvent = "desktop-shortcut";

struct DesktopShortcutStatus {
  // The desktop whose shortcuts the application can add to ("GNOME"); null
  // where it can add none.
  std::optional<std::string> desktop;
  bool added = false;
  // While added: its keys as the user reads them, and the command it runs.
  std::optional<std::string> keys;
  std::optional<std::string> command;

  bool operator==(const DesktopShortcutStatus&) const = default;
};

Result<DesktopShortcutStatus> desktop_shortcut_status(AppHandle& app);

// Adds the shortcut with the keys of `binding` (the shortcut grammar), or
// gives it those keys; tells the pages.
Result<DesktopShortcutStatus> add_desktop_shortcut(AppHandle& app, const std::string& binding);

// Removes it from where it was added; tells the pages.
Result<DesktopShortcutStatus> remove_desktop_shortcut(AppHandle& app);

// At start: a shortcut added by a program since moved runs this one. Tells
// the pages when it changed something.
Status keep_desktop_shortcut(AppHandle& app);

}  // namespace murmurly::hotkey

namespace murmurly {

template <>
struct JsonCodec<hotkey::DesktopShortcutStatus> {
  static Json write(const hotkey::DesktopShortcutStatus& status);
};

}  // namespace murmurly

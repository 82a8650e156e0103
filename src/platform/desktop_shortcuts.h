#pragma once
// The desktop's own keyboard shortcuts, for desktops that give applications
// no global shortcut (GNOME before 48): one custom shortcut of the
// application's that runs `murmurly-ctl toggle`, which the user also sees,
// and may change, in the desktop's keyboard settings.
#include <optional>
#include <string>

#include "common/result.h"
#include "common/shortcut.h"

namespace murmurly::platform {

struct DesktopShortcut {
  std::string keys;     // for the user, e.g. "Ctrl+Alt+D"
  std::string command;  // the command line the desktop runs
  // False when it runs another program than this one's murmurly-ctl (a
  // program moved since the shortcut was added).
  bool runs_this_program = true;

  bool operator==(const DesktopShortcut&) const = default;
};

class DesktopShortcuts {
 public:
  virtual ~DesktopShortcuts() = default;

  // The desktop as its users know it ("GNOME").
  virtual std::string desktop() const = 0;
  // The application's shortcut, when the desktop has one.
  virtual Result<std::optional<DesktopShortcut>> find() = 0;
  // Adds the application's shortcut, or gives it other keys. Fails, changing
  // nothing, where the desktop already uses the keys for something else.
  virtual Result<DesktopShortcut> put(const hotkey::Shortcut& keys) = 0;
  // Points a shortcut that runs another program at this one, keeping its
  // keys; true when it changed something.
  virtual Result<bool> repoint() = 0;
  // Removes it; nothing to do when there is none.
  virtual Status remove() = 0;
};

}  // namespace murmurly::platform

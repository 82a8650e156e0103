#pragma once
// GNOME's custom keyboard shortcuts. gnome-settings-daemon (its media-keys
// plugin) runs the command of every entry that
// org.gnome.settings-daemon.plugins.media-keys lists in `custom-keybindings`
// when the entry's keys are pressed; each entry is a relocatable
// org.gnome.settings-daemon.plugins.media-keys.custom-keybinding at a path of
// its own. The application's entry has a path of its own too, so that it is
// found, changed and removed there whatever the user's entries are; GNOME's
// keyboard settings list it beside them. Everything is written through
// GSettings (dconf, in a GNOME session).
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop_shortcuts.h"

namespace murmurly::platform {

inline constexpr const char* kGnomeShortcutPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/murmurly/";
inline constexpr const char* kGnomeShortcutName = "Murmurly: start or stop dictation";

// True where XDG_CURRENT_DESKTOP names GNOME (alone or among others, as
// "ubuntu:GNOME").
bool in_gnome_session();

// GNOME's spelling of the keys, e.g. "<Control><Alt>d", "<Super>F9".
std::string gnome_accelerator(const hotkey::Shortcut& shortcut);

// The keys of a GNOME accelerator for the user ("Ctrl+Alt+D"); keys outside
// the shortcut grammar keep GNOME's name ("Super+Page_Up"). Empty for an
// accelerator that binds nothing ("", "disabled").
std::string describe_accelerator(std::string_view accelerator);

// Whether two GNOME accelerators name the same keys ("<Primary><Alt>T" and
// "<Control><Alt>t" do).
bool same_accelerator(std::string_view a, std::string_view b);

class GnomeCustomShortcuts final : public DesktopShortcuts {
 public:
  // Its entry runs `<ctl> toggle`. Null where GNOME's settings daemon's
  // schemas are not installed.
  static std::unique_ptr<GnomeCustomShortcuts> create(std::filesystem::path ctl);

  std::string desktop() const override { return "GNOME"; }
  Result<std::optional<DesktopShortcut>> find() override;
  Result<DesktopShortcut> put(const hotkey::Shortcut& keys) override;
  Result<bool> repoint() override;
  Status remove() override;

  // The command line the entry runs.
  std::string command() const;

 private:
  explicit GnomeCustomShortcuts(std::filesystem::path ctl) : ctl_(std::move(ctl)) {}
  Result<std::optional<DesktopShortcut>> find_locked();

  std::filesystem::path ctl_;
  // GSettings writes of one operation belong together.
  std::mutex mutex_;
};

}  // namespace murmurly::platform

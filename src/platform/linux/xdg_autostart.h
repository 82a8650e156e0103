#pragma once
// Starting at login the freedesktop way: an entry in the autostart folder of
// the user's configuration ($XDG_CONFIG_HOME/autostart), which every desktop
// session that follows the XDG specifications reads when the user logs in.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/login_start.h"

namespace murmurly::platform {

inline constexpr const char* kAutostartEntryName = "dev.murmurly.app.desktop";
// The session starts the program with it: no window, only the tray.
inline constexpr const char* kHiddenOption = "--hidden";

class XdgAutostart final : public LoginStart {
 public:
  // `entry`: the entry's file; `program`: what it starts.
  XdgAutostart(std::filesystem::path entry, std::filesystem::path program)
      : entry_(std::move(entry)), program_(std::move(program)) {}

  Status enable() override;
  Status disable() override;

 private:
  std::filesystem::path entry_;
  std::filesystem::path program_;
};

// $XDG_CONFIG_HOME/autostart/dev.murmurly.app.desktop, or the error when the
// user's configuration folder cannot be told.
Result<std::filesystem::path> autostart_entry_path();

// The entry's whole text for a program at `program`. Its TryExec names the
// program, so that a session skips the entry once the program is gone (the
// package removed): the entry is the user's file and outlives the program.
std::string autostart_entry(const std::filesystem::path& program);

// One argument of an Exec line: quoted, with what is special inside quotes
// and in a desktop entry's strings escaped.
std::string exec_argument(std::string_view argument);

}  // namespace murmurly::platform

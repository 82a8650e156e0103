#pragma once
// The global shortcut of the running process: registering the one from the
// settings at start-up, replacing it on request, turning its presses and
// releases into dictation, telling the pages about each through the "hotkey"
// event, and telling them whether the shortcut works ("shortcut-status").
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/app_handle.h"
#include "common/json.h"
#include "common/result.h"
#include "common/task_pool.h"
#include "hotkey/shortcut.h"

namespace murmurly::hotkey {

inline constexpr const char* kEvent = "hotkey";
inline constexpr const char* kStatusEvent = "shortcut-status";

// Whether the shortcut the user chose works: the binding last registered or
// tried, and why it is not active when it is not. Nothing tried yet: every
// member empty and `active` false.
struct ShortcutStatus {
  std::optional<std::string> binding;
  std::optional<std::string> mode;
  bool active = false;
  std::optional<std::string> error;
  // The desktop's own words for the keys while it is active, where the
  // desktop binds the shortcut itself and may keep keys of its choosing;
  // shown as given, never saved as the binding.
  std::optional<std::string> trigger;
  // False where the desktop gives applications no global shortcut at all:
  // no other combination would work either.
  bool available = true;

  bool operator==(const ShortcutStatus&) const = default;
};

// The shortcut registered last and the mode its handler reports, and the
// status shown to the user. The lock is held only to take out, store or copy
// a value, never across registration.
class RegisteredShortcut {
 public:
  struct Entry {
    Shortcut shortcut;
    std::string mode;
  };

  std::optional<Entry> take();
  void store(Entry entry);
  std::optional<Entry> copy() const;

  ShortcutStatus status() const;
  // Replaces the status; false when it was already that.
  bool set_status(ShortcutStatus status);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
  ShortcutStatus status_;
};

// The process's cell, created on first use.
RegisteredShortcut& current();

// Replaces the registered shortcut by `binding`, whose presses are reported
// with `mode` ("ptt", "toggle" or any other text, passed on unchanged). A text
// that does not parse changes nothing. When the system refuses the new
// combination, the previous shortcut is registered again and the refusal is
// returned.
Status apply_binding(AppHandle& app, std::string_view binding, std::string_view mode);
Status apply_binding(AppHandle& app, RegisteredShortcut& cell, std::string_view binding, std::string_view mode);

// Registers the saved shortcut once the database start-up has ended; returns
// at once. The future is ready when that attempt is over. A refusal is
// written to stderr and shown through the shortcut's status: the user can set
// another shortcut.
std::shared_future<void> install(AppHandle& app, TaskPool& workers, std::shared_future<void> database_ready);

struct Binding {
  std::string mode;
  std::string binding;

  bool operator==(const Binding&) const = default;
};

// The saved binding and mode (not necessarily what is registered).
Result<Binding> get_binding(AppHandle& app);

ShortcutStatus get_status();
ShortcutStatus get_status(const RegisteredShortcut& cell);
// The process's status; before anything was tried, whether the desktop
// gives applications global shortcuts at all.
ShortcutStatus get_status(AppHandle& app);

// A press or release from outside the process (a key bound in the desktop),
// acted on in the registered shortcut's mode, or the saved mode when none is
// registered.
Status press(AppHandle& app);
Status release(AppHandle& app);

// Registers, then saves; nothing is saved when registration fails.
Result<Binding> set_binding(AppHandle& app, const std::string& binding, const std::string& mode);
Result<Binding> set_binding(AppHandle& app, RegisteredShortcut& cell, const std::string& binding,
                            const std::string& mode);

}  // namespace murmurly::hotkey

namespace murmurly {

template <>
struct JsonCodec<hotkey::Binding> {
  static Json write(const hotkey::Binding& binding);
};

template <>
struct JsonCodec<hotkey::ShortcutStatus> {
  static Json write(const hotkey::ShortcutStatus& status);
};

}  // namespace murmurly

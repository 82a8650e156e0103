#pragma once
// The global shortcut of the running process: registering the one from the
// settings at start-up, replacing it on request, and telling the pages about
// every press and release through the "hotkey" event.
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

// The shortcut registered last and the mode its handler reports. The lock is
// held only to take out, store or copy the value, never across registration.
class RegisteredShortcut {
 public:
  struct Entry {
    Shortcut shortcut;
    std::string mode;
  };

  std::optional<Entry> take();
  void store(Entry entry);
  std::optional<Entry> copy() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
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
// written to stderr and otherwise ignored: the user can set another shortcut.
std::shared_future<void> install(AppHandle& app, TaskPool& workers, std::shared_future<void> database_ready);

struct Binding {
  std::string mode;
  std::string binding;

  bool operator==(const Binding&) const = default;
};

// The saved binding and mode (not necessarily what is registered).
Result<Binding> get_binding(AppHandle& app);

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

}  // namespace murmurly

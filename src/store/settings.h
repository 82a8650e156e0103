#pragma once
// The user's settings: one record stored as compact JSON in the `settings` table.
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"
#include "store/db.h"

namespace murmurly {

struct Settings {
  std::string engine = "local";
  std::string local_model = "ggml-base.en";
  std::string cloud_language = "auto";
  std::string hotkey_mode = "ptt";
  std::string hotkey_binding = "Alt+Space";
  std::optional<std::string> input_device;
  bool auto_inject = true;
  bool play_sounds = false;
  bool launch_at_login = false;
  std::string overlay_position = "bottom";
  // Optional in stored records (absent reads as false), so records written
  // before it existed keep all their members.
  bool fast_short_dictations = false;
  // How a dictation reaches the focused application: "auto" types plain
  // ASCII and pastes the rest where typing reaches only the characters of
  // the user's layout, "type" always types, "paste" always pastes. Optional
  // in stored records (absent reads as "auto").
  std::string insert_method = "auto";
  // The keys that paste: "ctrl-v", or "ctrl-shift-v" for terminals. Optional
  // (absent reads as "ctrl-v").
  std::string paste_shortcut = "ctrl-v";
  // The words recognised so far shown in the overlay while speaking.
  // Optional in stored records too; absent reads as true.
  bool show_live_text = true;

  bool operator==(const Settings&) const = default;
};

template <>
struct JsonCodec<Settings> {
  // Any key order; unknown keys ignored; `inputDevice` may be missing or null;
  // `fastShortDictations`, `showLiveText`, `insertMethod` and `pasteShortcut`
  // may be missing (the last two, when present, must name one of their
  // choices); every other key required with its type.
  static Result<Settings> read(const Json& value);
  static Json write(const Settings& settings);
};

namespace settings {

// The stored record, or the defaults when there is none or it cannot be read.
Result<Settings> load(sql::Pool& pool);
Status save(sql::Pool& pool, const Settings& settings);

}  // namespace settings

// Replaces the stored record; returns it as stored.
Result<Settings> update_settings(const Db& db, const Settings& settings);
Result<Settings> get_settings(const Db& db);

}  // namespace murmurly

/*
 * Converts the settings record to and from JSON and keeps it as a single row of the settings
 * table. Loading prefers defaults to failure when the record is absent or unreadable, but still
 * reports errors of the database itself. Saving replaces the whole record, so callers pass
 * complete settings and not just the changed members. The two functions at the end add the step
 * from the database handle to its pool.
 */
#include "store/settings.h"

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include <fmt/format.h>

namespace murmurly {

namespace {

// Compared exactly, case included. The default in Settings must stay among these choices, or a
// saved default record would be refused when read back.
constexpr std::array<std::string_view, 3> kInsertMethods = {"auto", "type", "paste"};
constexpr std::array<std::string_view, 2> kPasteShortcuts = {"ctrl-v", "ctrl-shift-v"};

// A text that must name one of `choices`.
template <std::size_t N>
Result<std::string> one_of(const json::ObjectReader& in, const char* key,
                           const std::array<std::string_view, N>& choices) {
  std::string value = TRY(in.text(key));
  if (std::ranges::find(choices, value) != choices.end()) return value;
  std::string expected;
  // The separator is added from the second choice on, giving "`ctrl-v`, `ctrl-shift-v`" for the
  // paste shortcuts.
  for (auto choice : choices) expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", choice);
  return fail(fmt::format("unknown variant `{}` for `{}`, expected one of {}", value, key, expected));
}

}  // namespace

// The first required key that is missing or of the wrong type ends the read with an error; no
// partly filled record comes out.
Result<Settings> JsonCodec<Settings>::read(const Json& value) {
  auto in = TRY(json::ObjectReader::open(value, "Settings"));
  Settings s;
  s.engine = TRY(in.text("engine"));
  s.local_model = TRY(in.text("localModel"));
  s.cloud_language = TRY(in.text("cloudLanguage"));
  s.hotkey_mode = TRY(in.text("hotkeyMode"));
  s.hotkey_binding = TRY(in.text("hotkeyBinding"));
  s.input_device = TRY(in.optional_text("inputDevice"));
  s.auto_inject = TRY(in.boolean("autoInject"));
  s.play_sounds = TRY(in.boolean("playSounds"));
  s.launch_at_login = TRY(in.boolean("launchAtLogin"));
  s.overlay_position = TRY(in.text("overlayPosition"));
  // For these later keys an absent one keeps the member's default, but one that is present with a
  // wrong type or value still fails the whole record.
  if (in.has("fastShortDictations")) s.fast_short_dictations = TRY(in.boolean("fastShortDictations"));
  if (in.has("insertMethod")) s.insert_method = TRY(one_of(in, "insertMethod", kInsertMethods));
  if (in.has("pasteShortcut")) s.paste_shortcut = TRY(one_of(in, "pasteShortcut", kPasteShortcuts));
  if (in.has("showLiveText")) s.show_live_text = TRY(in.boolean("showLiveText"));
  return s;
}

Json JsonCodec<Settings>::write(const Settings& s) {
  Json out = Json::object();
  out["engine"] = s.engine;
  out["localModel"] = s.local_model;
  out["cloudLanguage"] = s.cloud_language;
  out["hotkeyMode"] = s.hotkey_mode;
  out["hotkeyBinding"] = s.hotkey_binding;
  out["inputDevice"] = to_json(s.input_device);
  out["autoInject"] = s.auto_inject;
  out["playSounds"] = s.play_sounds;
  out["launchAtLogin"] = s.launch_at_login;
  out["overlayPosition"] = s.overlay_position;
  out["fastShortDictations"] = s.fast_short_dictations;
  out["insertMethod"] = s.insert_method;
  out["pasteShortcut"] = s.paste_shortcut;
  out["showLiveText"] = s.show_live_text;
  return out;
}

namespace settings {

// Errors from the pool or a query are returned, so defaults here mean that the table was read and
// held no usable record.
Result<Settings> load(sql::Pool& pool) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare("SELECT key, value FROM settings"));
  std::map<std::string, std::string> rows;
  while (TRY(stmt.step())) rows[stmt.text(0)] = stmt.text(1);

  auto stored = rows.find("settings");
  // The defaults are only returned, not written; a row appears with the first save.
  if (stored == rows.end()) return Settings{};
  // A damaged or outdated record yields the defaults and is left as it is.
  auto parsed = json::parse(stored->second);
  if (!parsed) return Settings{};
  auto record = JsonCodec<Settings>::read(*parsed);
  return record ? *record : Settings{};
}

// Nothing is validated here. A caller that fills Settings in code must keep to the choices read
// accepts, or the next load falls back to defaults for all members.
Status save(sql::Pool& pool, const Settings& settings) {
  auto conn = TRY(pool.acquire());
  return sql::execute(*conn,
                      "INSERT INTO settings (key, value) VALUES ('settings', ?1)\n"
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      json::dump(to_json(settings)));
}

}  // namespace settings

Result<Settings> update_settings(const Db& db, const Settings& settings) {
  auto pool = TRY(db.pool());
  TRY(settings::save(*pool, settings));
  // This is the caller's value, not one read back from the table.
  return settings;
}

Result<Settings> get_settings(const Db& db) {
  auto pool = TRY(db.pool());
  return settings::load(*pool);
}

}  // namespace murmurly

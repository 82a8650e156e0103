#include "store/settings.h"

#include <map>

namespace murmurly {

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
  if (in.has("fastShortDictations")) s.fast_short_dictations = TRY(in.boolean("fastShortDictations"));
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
  out["showLiveText"] = s.show_live_text;
  return out;
}

namespace settings {

Result<Settings> load(sql::Pool& pool) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare("SELECT key, value FROM settings"));
  std::map<std::string, std::string> rows;
  while (TRY(stmt.step())) rows[stmt.text(0)] = stmt.text(1);

  auto stored = rows.find("settings");
  if (stored == rows.end()) return Settings{};
  // A damaged or outdated record yields the defaults and is left as it is.
  auto parsed = json::parse(stored->second);
  if (!parsed) return Settings{};
  auto record = JsonCodec<Settings>::read(*parsed);
  return record ? *record : Settings{};
}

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
  return settings;
}

Result<Settings> get_settings(const Db& db) {
  auto pool = TRY(db.pool());
  return settings::load(*pool);
}

}  // namespace murmurly

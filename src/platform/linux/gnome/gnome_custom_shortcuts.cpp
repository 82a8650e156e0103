/*
 * Manages a single entry in GNOME's custom shortcuts, through GSettings, that runs the program at
 * ctl_ with the argument "toggle". The entry lives in two places: its path in the media-keys list,
 * and its name, command and binding stored under that path; it counts as present only when the
 * path is listed. Shortcuts become accelerator text for GNOME, and accelerator text is parsed back
 * into flags and a key whenever two bindings are compared or one is shown. Finding, putting,
 * repointing and removing hold mutex_ throughout, since each reads and then acts on the same
 * settings. Writes are flushed and read back before success is reported.
 */
#include "platform/linux/gnome/gnome_custom_shortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform {

namespace {

constexpr const char* kMediaKeysSchema = "org.gnome.settings-daemon.plugins.media-keys";
// This schema has no path of its own: each custom shortcut is an instance of it at a different
// path, so settings_of() must be given one.
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kListKey = "custom-keybindings";

// Where GNOME keeps the keys it handles itself: the window manager's, the
// shell's and the settings daemon's. Keys bound there never reach a custom
// shortcut.
constexpr const char* kKeybindingSchemas[] = {
    "org.gnome.desktop.wm.keybindings",      "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings",  "org.gnome.shell.keybindings",
    "org.gnome.settings-daemon.plugins.media-keys",
};

struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct SchemaKeyUnref {
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref>;
struct StrvFree {
  void operator()(gchar** strings) const { g_strfreev(strings); }
};
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;

// Null when the schema is not installed. Callers test for that first, because GSettings ends the
// process when asked to open a schema that does not exist. TRUE searches the parent sources too.
SchemaPtr find_schema(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  return SchemaPtr(source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr);
}

GObjectPtr<GSettings> settings_of(const SchemaPtr& schema, const char* path = nullptr) {
  return adopt(g_settings_new_full(schema.get(), nullptr, path));
}

std::vector<std::string> strings_of(GSettings* settings, const char* key) {
  StrvPtr values(g_settings_get_strv(settings, key));
  std::vector<std::string> out;
  for (gchar** value = values.get(); value && *value; ++value) out.emplace_back(*value);
  return out;
}

bool lists_ours(const std::vector<std::string>& paths) {
  return std::ranges::find(paths, std::string_view(kGnomeShortcutPath)) != paths.end();
}

std::string string_of(GSettings* settings, const char* key) {
  GCharPtr value(g_settings_get_string(settings, key));
  return value ? value.get() : "";
}

// Modifiers are flags, so their order, repetition and spelling in the text have no effect on a
// comparison.
struct Accelerator {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool super = false;
  bool hyper = false;
  std::string key;  // lower-cased
};

std::string lower(std::string_view text) {
  std::string out;
  for (char c : text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// GNOME's accelerators: "<Modifier>..." then a keysym name; "" and
// "disabled" bind nothing.
std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator accelerator;
  // Peels off one "<...>" per round until the key name is left: "<Primary><Alt>Space" sets
  // control, then alt, and leaves "Space", stored as "space".
  while (!text.empty() && text.front() == '<') {
    const auto close = text.find('>');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string modifier = lower(text.substr(1, close - 1));
    if (modifier == "control" || modifier == "ctrl" || modifier == "ctl" || modifier == "primary") {
      accelerator.control = true;
    } else if (modifier == "alt" || modifier == "mod1") {
      accelerator.alt = true;
    } else if (modifier == "shift" || modifier == "shft") {
      accelerator.shift = true;
    } else if (modifier == "super" || modifier == "meta" || modifier == "mod4") {
      accelerator.super = true;
    } else if (modifier == "hyper") {
      accelerator.hyper = true;
    }
    text.remove_prefix(close + 1);
  }
  // Tested after the modifiers are gone, so "<Control>" with no key binds nothing either.
  if (text.empty() || text == "disabled") return std::nullopt;
  accelerator.key = lower(text);
  return accelerator;
}

bool equal(const Accelerator& a, const Accelerator& b) {
  return a.control == b.control && a.alt == b.alt && a.shift == b.shift && a.super == b.super &&
         a.hyper == b.hyper && a.key == b.key;
}

// Only what a shell would take apart is quoted.
std::string shell_word(const std::string& word) {
  // An empty word is not plain: unquoted it would vanish from the command line. A path such as
  // /opt/my app/ctl is quoted because of its space.
  const bool plain = !word.empty() && std::ranges::all_of(word, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("/._+-,:@%").find(c) != std::string_view::npos;
  });
  if (plain) return word;
  GCharPtr quoted(g_shell_quote(word.c_str()));
  return quoted.get();
}

// What in GNOME already uses the keys, in its own words; empty when nothing.
std::string user_of(const Accelerator& wanted, const std::vector<std::string>& custom_paths) {
  for (const char* id : kKeybindingSchemas) {
    SchemaPtr schema = find_schema(id);
    // Not every desktop has all of these schemas; one that is not installed is passed over.
    if (!schema) continue;
    auto settings = settings_of(schema);
    StrvPtr keys(g_settings_schema_list_keys(schema.get()));
    for (gchar** key = keys.get(); key && *key; ++key) {
      // This key is a string array as well, but it holds paths rather than accelerators. The
      // shortcuts behind those paths are checked after this loop.
      if (std::string_view(*key) == kListKey) continue;
      SchemaKeyPtr schema_key(g_settings_schema_get_key(schema.get(), *key));
      const GVariantType* type = g_settings_schema_key_get_value_type(schema_key.get());
      std::vector<std::string> bound;
      // A binding may be stored as one string or as a list of them, and the getters demand the
      // matching type. Keys of other types leave `bound` empty and so never match.
      if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING_ARRAY)) {
        bound = strings_of(settings.get(), *key);
      } else if (g_variant_type_equal(type, G_VARIANT_TYPE_STRING)) {
        bound.push_back(string_of(settings.get(), *key));
      }
      for (const auto& accelerator : bound) {
        auto parsed = parse_accelerator(accelerator);
        if (!parsed || !equal(*parsed, wanted)) continue;
        // The summary is the schema's readable description of the key; the bare key name stands in
        // when there is none.
        const char* summary = g_settings_schema_key_get_summary(schema_key.get());
        return summary && *summary ? summary : *key;
      }
    }
  }
  SchemaPtr entry_schema = find_schema(kEntrySchema);
  for (const auto& path : custom_paths) {
    // Our own entry is left out, otherwise putting the same keys a second time would be refused as
    // a conflict with itself.
    if (path == kGnomeShortcutPath || !entry_schema) continue;
    auto entry = settings_of(entry_schema, path.c_str());
    auto parsed = parse_accelerator(string_of(entry.get(), "binding"));
    // put() recognises the leading "your " and leaves this text without further quotes, so the two
    // must change together.
    if (parsed && equal(*parsed, wanted)) return fmt::format("your custom shortcut \"{}\"", string_of(entry.get(), "name"));
  }
  return {};
}

// Waits until dconf has written what was set; a value that did not stick
// means it could not be written.
Status written(GSettings* entry, const std::string& binding, const std::string& command) {
  g_settings_sync();
  if (string_of(entry, "binding") != binding || string_of(entry, "command") != command) {
    return fail("GNOME's settings did not take the shortcut: its settings store (dconf) could not be written");
  }
  return {};
}

}  // namespace

// The variable is a colon-separated list: "ubuntu:GNOME" is compared as "ubuntu", then as "GNOME",
// which matches once lower-cased.
bool in_gnome_session() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  std::string_view rest(desktops);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (lower(rest.substr(0, colon)) == "gnome") return true;
    // Needed to end the loop: npos + 1 wraps to 0, so the line below would remove nothing and the
    // last name would be compared forever.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

std::string gnome_accelerator(const hotkey::Shortcut& shortcut) {
  std::string accelerator;
  const auto& m = shortcut.modifiers;
  if (m.control) accelerator += "<Control>";
  if (m.option) accelerator += "<Alt>";
  if (m.shift) accelerator += "<Shift>";
  if (m.command) accelerator += "<Super>";
  return accelerator + hotkey::keysym_name(shortcut.key);
}

std::string describe_accelerator(std::string_view text) {
  auto parsed = parse_accelerator(text);
  if (!parsed) return {};
  // hotkey::Shortcut is built from four modifiers, none of them Hyper, so a binding with Hyper is
  // spelled out below instead, as is a key that hotkey does not know: "<Hyper><Control>F5" becomes
  // "Hyper+Ctrl+F5".
  if (auto key = hotkey::key_of_keysym_name(parsed->key); key && !parsed->hyper) {
    return hotkey::describe(hotkey::Shortcut{{parsed->alt, parsed->control, parsed->shift, parsed->super}, *key});
  }
  std::string keys;
  if (parsed->super) keys += "Super+";
  if (parsed->hyper) keys += "Hyper+";
  if (parsed->control) keys += "Ctrl+";
  if (parsed->alt) keys += "Alt+";
  if (parsed->shift) keys += "Shift+";
  // GNOME's own spelling of the key, as its settings show it.
  const auto last = text.rfind('>');
  // Taken from the original text because parsed->key has been lower-cased.
  return keys + std::string(last == std::string_view::npos ? text : text.substr(last + 1));
}

// "<Primary><Alt>x" and "<alt><ctrl>X" are the same. Texts that bind nothing are never the same,
// not even two empty ones.
bool same_accelerator(std::string_view a, std::string_view b) {
  auto first = parse_accelerator(a);
  auto second = parse_accelerator(b);
  return first && second && equal(*first, *second);
}

std::unique_ptr<GnomeCustomShortcuts> GnomeCustomShortcuts::create(std::filesystem::path ctl) {
  if (!find_schema(kMediaKeysSchema) || !find_schema(kEntrySchema)) return nullptr;
  return std::unique_ptr<GnomeCustomShortcuts>(new GnomeCustomShortcuts(std::move(ctl)));
}

// The path is quoted where needed, so that find_locked() gets it back whole as the first word when
// it splits the command.
std::string GnomeCustomShortcuts::command() const { return shell_word(ctl_.string()) + " toggle"; }

Result<std::optional<DesktopShortcut>> GnomeCustomShortcuts::find() {
  std::lock_guard lock(mutex_);
  return find_locked();
}

// The caller must hold mutex_. It is separate from find() so that repoint() can look and then
// write under one lock.
Result<std::optional<DesktopShortcut>> GnomeCustomShortcuts::find_locked() {
  SchemaPtr media_schema = find_schema(kMediaKeysSchema);
  SchemaPtr entry_schema = find_schema(kEntrySchema);
  if (!media_schema || !entry_schema) return fail("GNOME's shortcut settings are not installed");
  auto media = settings_of(media_schema);
  // Values left under our path do not count while the path is unlisted.
  if (!lists_ours(strings_of(media.get(), kListKey))) {
    return std::optional<DesktopShortcut>{};
  }
  auto entry = settings_of(entry_schema, kGnomeShortcutPath);
  DesktopShortcut found;
  found.keys = describe_accelerator(string_of(entry.get(), "binding"));
  found.command = string_of(entry.get(), "command");
  gchar** argv = nullptr;
  // Splitting undoes the shell quoting, so the first word can be compared with ctl_ directly. A
  // command that is empty or has unbalanced quotes does not parse and counts as not ours.
  if (g_shell_parse_argv(found.command.c_str(), nullptr, &argv, nullptr)) {
    StrvPtr words(argv);
    found.runs_this_program = words.get()[0] && ctl_ == words.get()[0];
  } else {
    found.runs_this_program = false;
  }
  return std::optional<DesktopShortcut>(std::move(found));
}

Result<DesktopShortcut> GnomeCustomShortcuts::put(const hotkey::Shortcut& keys) {
  std::lock_guard lock(mutex_);
  SchemaPtr media_schema = find_schema(kMediaKeysSchema);
  SchemaPtr entry_schema = find_schema(kEntrySchema);
  if (!media_schema || !entry_schema) return fail("GNOME's shortcut settings are not installed");
  auto media = settings_of(media_schema);
  auto paths = strings_of(media.get(), kListKey);
  const std::string binding = gnome_accelerator(keys);
  // Checked before anything is written, so a refusal leaves the existing shortcut as it was.
  if (auto user = user_of(*parse_accelerator(binding), paths); !user.empty()) {
    return fail(fmt::format("GNOME already uses {} for {}: choose other keys", hotkey::describe(keys),
                            user.starts_with("your ") ? user : fmt::format("\"{}\"", user)));
  }
  auto entry = settings_of(entry_schema, kGnomeShortcutPath);
  const std::string line = command();
  // The values go in before the path is listed, so a newly listed entry is already complete.
  if (!g_settings_set_string(entry.get(), "name", kGnomeShortcutName) ||
      !g_settings_set_string(entry.get(), "command", line.c_str()) ||
      !g_settings_set_string(entry.get(), "binding", binding.c_str())) {
    return fail("GNOME's custom shortcuts cannot be changed here");
  }
  // A path already listed is not added again; replacing the keys then changes only the entry's
  // values.
  if (!lists_ours(paths)) {
    paths.emplace_back(kGnomeShortcutPath);
    std::vector<const char*> list;
    // These pointers borrow from `paths`, which must stay unchanged until the list is set. The
    // array has to end in a null.
    for (const auto& path : paths) list.push_back(path.c_str());
    list.push_back(nullptr);
    if (!g_settings_set_strv(media.get(), kListKey, list.data())) {
      return fail("GNOME's custom shortcuts cannot be changed here");
    }
  }
  TRY(written(entry.get(), binding, line));
  return DesktopShortcut{describe_accelerator(binding), line, true};
}

// Points an existing entry at the current ctl_ and keeps its keys. False means nothing was
// changed: there is no entry, or it already runs this program.
Result<bool> GnomeCustomShortcuts::repoint() {
  std::lock_guard lock(mutex_);
  auto found = TRY(find_locked());
  if (!found || found->runs_this_program) return false;
  auto entry = settings_of(find_schema(kEntrySchema), kGnomeShortcutPath);
  const std::string line = command();
  if (!g_settings_set_string(entry.get(), "command", line.c_str())) {
    return fail("GNOME's custom shortcuts cannot be changed here");
  }
  // The binding was not set here, so its present value is passed in and the check is really about
  // the command.
  TRY(written(entry.get(), string_of(entry.get(), "binding"), line));
  return true;
}

Status GnomeCustomShortcuts::remove() {
  std::lock_guard lock(mutex_);
  SchemaPtr media_schema = find_schema(kMediaKeysSchema);
  SchemaPtr entry_schema = find_schema(kEntrySchema);
  if (!media_schema || !entry_schema) return fail("GNOME's shortcut settings are not installed");
  auto media = settings_of(media_schema);
  auto paths = strings_of(media.get(), kListKey);
  std::vector<const char*> kept;
  for (const auto& path : paths) {
    if (path != kGnomeShortcutPath) kept.push_back(path.c_str());
  }
  // Compared before the closing null is added, which would hide the difference: of 3 paths with
  // ours among them 2 are kept, but the null makes it 3 again.
  const bool listed = kept.size() != paths.size();
  kept.push_back(nullptr);
  if (listed && !g_settings_set_strv(media.get(), kListKey, kept.data())) {
    return fail("GNOME's custom shortcuts cannot be changed here");
  }
  // Runs even when the path was not listed, clearing values that an earlier entry left behind.
  // Unlisting comes first, so GNOME is not left with a listed entry that is already blank.
  auto entry = settings_of(entry_schema, kGnomeShortcutPath);
  for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.get(), key);
  g_settings_sync();
  // Read again after the sync, since a set that was accepted may still not have been stored.
  if (lists_ours(strings_of(media.get(), kListKey))) {
    return fail("GNOME's settings did not let the shortcut go: its settings store (dconf) could not be written");
  }
  return {};
}

}  // namespace murmurly::platform

// GNOME's custom keyboard shortcuts, written through GSettings into a dconf
// database of the test's own (dconf's service on a private session bus, the
// database in a private configuration folder), where gnome-settings-daemon
// reads them: the application's entry added with the keys asked for beside
// the user's, keys GNOME already uses refused, the command pointed at a
// program that moved, and the entry removed again; and the commands that
// tell the pages.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/startup.h"
#include "common/json.h"
#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "hotkey/desktop_shortcut.h"
#include "hotkey/shortcut.h"
#include "platform/linux/gnome/gnome_custom_shortcuts.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;
using platform::GnomeCustomShortcuts;

constexpr const char* kMediaKeys = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntry = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kUserEntry = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/";

bool schema_installed(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
  if (schema) g_settings_schema_unref(schema);
  return schema != nullptr;
}

hotkey::Shortcut keys(const char* text) { return *hotkey::parse_shortcut(text); }

TEST(GnomeAccelerator, SpellsAndReadsGnomesKeys) {
  struct Case {
    const char* binding;
    const char* accelerator;
  };
  for (const Case& c : {Case{"Ctrl+Alt+D", "<Control><Alt>d"}, Case{"Super+F9", "<Super>F9"},
                        Case{"Alt+Space", "<Alt>space"}, Case{"Ctrl+Shift+Enter", "<Control><Shift>Return"},
                        Case{"F12", "F12"}, Case{"Alt+`", "<Alt>grave"}}) {
    EXPECT_EQ(platform::gnome_accelerator(keys(c.binding)), c.accelerator);
    EXPECT_EQ(platform::describe_accelerator(c.accelerator), hotkey::describe(keys(c.binding)));
  }
  // As GNOME's settings may hold them.
  EXPECT_EQ(platform::describe_accelerator("<Primary><Alt>T"), "Ctrl+Alt+T");
  EXPECT_EQ(platform::describe_accelerator("<Super>Page_Up"), "Super+Page_Up");
  EXPECT_EQ(platform::describe_accelerator("disabled"), "");
  EXPECT_EQ(platform::describe_accelerator(""), "");
  EXPECT_TRUE(platform::same_accelerator("<Primary><Alt>T", "<Control><Alt>t"));
  EXPECT_TRUE(platform::same_accelerator("<Alt>space", "<Mod1>Space"));
  EXPECT_FALSE(platform::same_accelerator("<Alt>space", "<Alt><Shift>space"));
  EXPECT_FALSE(platform::same_accelerator("<Super>d", "<Super>f"));
}

// One dconf database for the whole suite: GSettings (dconf's client) keeps
// its connection to the session bus for the life of the process. Each test
// starts from empty shortcut settings.
class GnomeShortcuts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!schema_installed(kMediaKeys) || !schema_installed(kEntry) || !fs::exists("/usr/libexec/dconf-service")) return;
    folder = new testing::TempDir;
    fs::create_directories(*folder / "config");
    fs::create_directories(*folder / "run");
    fs::permissions(*folder / "run", fs::perms::owner_all);
    auto started = testing::PrivateBus::start(
        folder->path(), {{"ca.desrt.dconf",
                          {"/usr/bin/env", "XDG_CONFIG_HOME=" + (*folder / "config").string(),
                           "XDG_RUNTIME_DIR=" + (*folder / "run").string(), "/usr/libexec/dconf-service"}}});
    if (!started) {
      start_error = new std::string(started.error());
      return;
    }
    bus = started->release();
    // GSettings reads the database from these folders and writes through
    // the bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (*folder / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (*folder / "run").c_str(), 1);
    setenv("GSETTINGS_BACKEND", "dconf", 1);
    // The process's shared connection to the session bus, which dconf's
    // client uses, would end the process when the bus goes at the end; it
    // is kept until then, so that dconf gets this one.
    shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (shared) g_dbus_connection_set_exit_on_close(shared, FALSE);
  }
  static void TearDownTestSuite() {
    delete bus;
    if (shared) g_object_unref(shared);
    delete folder;
    delete start_error;
  }

  void SetUp() override {
    if (!schema_installed(kMediaKeys) || !schema_installed(kEntry)) {
      GTEST_SKIP() << "gnome-settings-daemon's schemas are not installed (package gnome-settings-daemon-common)";
    }
    if (!fs::exists("/usr/libexec/dconf-service")) GTEST_SKIP() << "dconf-service is not installed";
    ASSERT_FALSE(start_error) << *start_error;
    ASSERT_TRUE(bus);
    const char* none[] = {nullptr};
    g_settings_set_strv(settings(kMediaKeys), "custom-keybindings", none);
    for (const char* path : {kUserEntry, platform::kGnomeShortcutPath}) {
      for (const char* key : {"name", "command", "binding"}) g_settings_reset(settings(kEntry, path), key);
    }
    g_settings_sync();
  }

  GSettings* settings(const char* schema, const char* path = nullptr) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
    GSettings* settings = g_settings_new_full(found, nullptr, path);
    g_settings_schema_unref(found);
    owned.emplace_back(settings, g_object_unref);
    return settings;
  }
  std::vector<std::string> listed() {
    gchar** paths = g_settings_get_strv(settings(kMediaKeys), "custom-keybindings");
    std::vector<std::string> out;
    for (gchar** path = paths; *path; ++path) out.emplace_back(*path);
    g_strfreev(paths);
    return out;
  }
  std::string entry_value(const char* path, const char* key) {
    gchar* value = g_settings_get_string(settings(kEntry, path), key);
    std::string out = value;
    g_free(value);
    return out;
  }
  // A custom shortcut of the user's own, as GNOME's keyboard settings add it.
  void add_users_shortcut(const char* name, const char* binding) {
    GSettings* entry = settings(kEntry, kUserEntry);
    g_settings_set_string(entry, "name", name);
    g_settings_set_string(entry, "command", "gnome-terminal");
    g_settings_set_string(entry, "binding", binding);
    const char* paths[] = {kUserEntry, nullptr};
    g_settings_set_strv(settings(kMediaKeys), "custom-keybindings", paths);
    g_settings_sync();
  }

  static inline testing::TempDir* folder = nullptr;
  static inline testing::PrivateBus* bus = nullptr;
  static inline std::string* start_error = nullptr;
  static inline GDBusConnection* shared = nullptr;
  std::vector<std::unique_ptr<GSettings, void (*)(gpointer)>> owned;
};

// Added beside the user's own, with the command by its absolute path; what
// GNOME's daemon reads is in the dconf database on disk.
TEST_F(GnomeShortcuts, AddsAnEntryOfItsOwnBesideTheUsers) {
  add_users_shortcut("Terminal", "<Primary><Alt>t");
  auto shortcuts = GnomeCustomShortcuts::create("/opt/murmurly/bin/murmurly-ctl");
  ASSERT_TRUE(shortcuts);
  auto none = shortcuts->find();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  auto added = shortcuts->put(keys("Ctrl+Alt+D"));
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(*added, (platform::DesktopShortcut{"Ctrl+Alt+D", "/opt/murmurly/bin/murmurly-ctl toggle", true}));
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserEntry, platform::kGnomeShortcutPath}));
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "binding"), "<Control><Alt>d");
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "command"), "/opt/murmurly/bin/murmurly-ctl toggle");
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "name"), platform::kGnomeShortcutName);
  EXPECT_EQ(entry_value(kUserEntry, "binding"), "<Primary><Alt>t");
  EXPECT_TRUE(fs::exists(*folder / "config" / "dconf" / "user"));

  // Other keys replace the entry's; the list keeps one of it.
  ASSERT_TRUE(shortcuts->put(keys("Super+F9")));
  EXPECT_EQ(listed(), (std::vector<std::string>{kUserEntry, platform::kGnomeShortcutPath}));
  auto found = shortcuts->find();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->keys, "Super+F9");

  // A folder with a space is quoted for the shell-like command line.
  auto spaced = GnomeCustomShortcuts::create("/home/a user/murmurly/murmurly-ctl");
  ASSERT_TRUE(spaced->put(keys("Super+F9")));
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "command"), "'/home/a user/murmurly/murmurly-ctl' toggle");
  EXPECT_TRUE(spaced->find()->value().runs_this_program);
}

// Keys GNOME handles itself never reach a custom shortcut: refused with
// what uses them, and nothing is written.
TEST_F(GnomeShortcuts, KeysGnomeAlreadyUsesAreRefused) {
  add_users_shortcut("Terminal", "<Primary><Alt>t");
  auto shortcuts = GnomeCustomShortcuts::create("/usr/bin/murmurly-ctl");
  ASSERT_TRUE(shortcuts);
  auto users = shortcuts->put(keys("Ctrl+Alt+T"));
  ASSERT_FALSE(users);
  EXPECT_EQ(users.error(), R"(GNOME already uses Ctrl+Alt+T for your custom shortcut "Terminal": choose other keys)");
  if (schema_installed("org.gnome.desktop.wm.keybindings")) {
    // Alt+Space opens the window menu.
    auto window_menu = shortcuts->put(keys("Alt+Space"));
    ASSERT_FALSE(window_menu);
    EXPECT_EQ(window_menu.error(), R"(GNOME already uses Alt+Space for "Activate the window menu": choose other keys)");
  }
  EXPECT_EQ(listed(), std::vector<std::string>{kUserEntry});
  EXPECT_FALSE(shortcuts->find()->has_value());
}

// As the autostart entry is: a shortcut added by a program since moved is
// pointed at this one, with its keys kept, once.
TEST_F(GnomeShortcuts, AShortcutOfAMovedProgramIsPointedAtThisOne) {
  ASSERT_TRUE(GnomeCustomShortcuts::create("/old/place/murmurly-ctl")->put(keys("Ctrl+Alt+D")));
  auto moved = GnomeCustomShortcuts::create("/new/place/murmurly-ctl");
  auto found = moved->find();
  ASSERT_TRUE(found && found->has_value());
  EXPECT_FALSE((*found)->runs_this_program);

  auto repointed = moved->repoint();
  ASSERT_TRUE(repointed) << repointed.error();
  EXPECT_TRUE(*repointed);
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "command"), "/new/place/murmurly-ctl toggle");
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "binding"), "<Control><Alt>d");
  EXPECT_FALSE(*moved->repoint());
}

TEST_F(GnomeShortcuts, RemovingTakesOutItsEntryAndLeavesTheUsers) {
  add_users_shortcut("Terminal", "<Primary><Alt>t");
  auto shortcuts = GnomeCustomShortcuts::create("/usr/bin/murmurly-ctl");
  ASSERT_TRUE(shortcuts->put(keys("Ctrl+Alt+D")));
  ASSERT_TRUE(shortcuts->remove());
  EXPECT_EQ(listed(), std::vector<std::string>{kUserEntry});
  EXPECT_EQ(entry_value(platform::kGnomeShortcutPath, "binding"), "");
  EXPECT_FALSE(shortcuts->find()->has_value());
  EXPECT_TRUE(shortcuts->remove()) << "nothing to remove is no error";
  EXPECT_FALSE(*shortcuts->repoint());
}

// The commands, and the "desktop-shortcut" event that tells the pages.
TEST_F(GnomeShortcuts, TheCommandsTellThePages) {
  CoreState core;
  auto shortcuts = GnomeCustomShortcuts::create("/usr/bin/murmurly-ctl");
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, folder->path(), {}};
  app.platform.desktop_shortcuts = shortcuts.get();
  std::mutex mutex;
  std::vector<std::string> told;
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != hotkey::kDesktopShortcutEvent) return;
    std::lock_guard lock(mutex);
    told.push_back(json::dump(payload));
  });

  const std::string none = R"({"desktop":"GNOME","added":false,"keys":null,"command":null})";
  const std::string added =
      R"({"desktop":"GNOME","added":true,"keys":"Ctrl+Alt+D","command":"/usr/bin/murmurly-ctl toggle"})";
  EXPECT_EQ(json::dump(to_json(*hotkey::desktop_shortcut_status(app))), none);
  EXPECT_EQ(json::dump(to_json(*hotkey::add_desktop_shortcut(app, "ctrl + alt + d"))), added);
  auto unsupported = hotkey::add_desktop_shortcut(app, "Ctrl+PageUp");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error(), "unsupported key: pageup");
  EXPECT_EQ(json::dump(to_json(*hotkey::remove_desktop_shortcut(app))), none);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<std::string>{added, none}));
  }

  // Where the application can add none.
  app.platform.desktop_shortcuts = nullptr;
  EXPECT_EQ(json::dump(to_json(*hotkey::desktop_shortcut_status(app))),
            R"({"desktop":null,"added":false,"keys":null,"command":null})");
  auto nowhere = hotkey::add_desktop_shortcut(app, "Ctrl+Alt+D");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "this desktop has no custom shortcuts Murmurly can add to");
}

}  // namespace
}  // namespace murmurly

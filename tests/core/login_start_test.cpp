// Launch at login: the autostart entry written and removed when the setting
// changes, kept in step with the stored setting at each start, and the
// settings left as they were when it cannot be; other saves never touch it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "app/settings_effects.h"
#include "app/startup.h"
#include "fixtures/file_contents.h"
#include "fixtures/temp_dir.h"
#include "platform/linux/xdg_autostart.h"
#include "store/settings.h"

namespace murmurly {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// The value of `key` in a desktop entry's text, as written (escapes kept).
std::string entry_value(const std::string& text, std::string_view key) {
  const std::string line_start = fmt::format("\n{}=", key);
  const auto at = text.find(line_start);
  if (at == std::string::npos) return "";
  const auto value = at + line_start.size();
  return text.substr(value, text.find('\n', value) - value);
}

// A core whose login start writes into a private autostart folder, for a
// program in a folder whose name needs quoting.
class LoginStartCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core.db.init(dir / "config"));
    app.platform.login_start = &login_start;
  }

  Settings stored() { return *get_settings(core.db); }

  Settings with_login(bool on) {
    Settings settings = stored();
    settings.launch_at_login = on;
    return settings;
  }

  // What the session would run at login, as the entry says it.
  std::string exec_line() { return entry_value(read_file(entry()), "Exec"); }

  fs::path entry() const { return dir / "autostart" / platform::kAutostartEntryName; }
  fs::path program() const { return dir / "My Programs" / "murmurly"; }

  testing::TempDir dir;
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir / "config", {}};
  platform::XdgAutostart login_start{entry(), program()};
};

TEST_F(LoginStartCore, TheEntryFollowsTheSetting) {
  auto saved = save_settings(app, with_login(true));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(exec_line(), "\"" + program().string() + "\" --hidden");
  EXPECT_EQ(entry_value(read_file(entry()), "TryExec"), program().string())
      << "a session skips the entry once the program is gone";
  EXPECT_EQ(read_file(entry()), platform::autostart_entry(program()));
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(stored().launch_at_login);

  // Saving another member leaves the entry as it is: a correct one keeps its
  // time, and one removed by hand comes back at the next start, not now.
  const auto written = fs::last_write_time(entry());
  Settings other = with_login(true);
  other.engine = "cloud";
  ASSERT_TRUE(save_settings(app, other));
  EXPECT_EQ(fs::last_write_time(entry()), written);
  fs::remove(entry());
  other.local_model = "ggml-small";
  ASSERT_TRUE(save_settings(app, other));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(stored(), other);

  ASSERT_TRUE(save_settings(app, with_login(false)));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(stored().launch_at_login);
  EXPECT_TRUE(save_settings(app, with_login(false))) << "no entry to remove is no failure";
  EXPECT_EQ(fs::directory_iterator(dir / "autostart"), fs::directory_iterator()) << "no temporary file left behind";
}

TEST_F(LoginStartCore, EachStartPutsTheEntryInStepWithTheStoredSetting) {
  struct Case {
    const char* what;
    bool stored;
    const char* entry_before;  // nullptr: none
    bool entry_after;
  };
  const std::string moved = platform::autostart_entry("/usr/local/old-place/murmurly");
  const Case cases[] = {
      {"an entry for a program since moved is rewritten", true, moved.c_str(), true},
      {"a missing entry is written", true, nullptr, true},
      {"an entry the setting no longer wants is removed", false, moved.c_str(), false},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir / "autostart");
    if (c.entry_before) {
      fs::create_directories(dir / "autostart");
      std::ofstream(entry()) << c.entry_before;
    }
    Settings settings = stored();
    settings.launch_at_login = c.stored;
    ASSERT_TRUE(settings::save(**core.db.pool(), settings));

    std::promise<void> open;
    open.set_value();
    apply_stored_settings(app, core.workers, open.get_future().share()).wait();
    EXPECT_EQ(fs::exists(entry()), c.entry_after) << c.what;
    if (c.entry_after) {
      EXPECT_EQ(read_file(entry()), platform::autostart_entry(program())) << c.what;
    }
  }
}

TEST_F(LoginStartCore, AnUnwritableAutostartFolderStopsNoOtherSave) {
  // A file where the folder should be: no entry can be written or removed.
  std::ofstream(dir / "autostart") << "not a folder";
  for (const bool launch_at_login : {false, true}) {
    Settings settings = stored();
    settings.launch_at_login = launch_at_login;
    ASSERT_TRUE(settings::save(**core.db.pool(), settings));

    settings.engine = settings.engine == "local" ? "cloud" : "local";
    auto saved = save_settings(app, settings);
    ASSERT_TRUE(saved) << "launchAtLogin " << launch_at_login << ": " << saved.error();
    EXPECT_EQ(stored(), settings);

    settings.input_device = launch_at_login ? "USB Microphone" : "Built-in Audio";
    saved = save_settings(app, settings);
    ASSERT_TRUE(saved) << "launchAtLogin " << launch_at_login << ": " << saved.error();
    EXPECT_EQ(stored(), settings);
  }
  EXPECT_EQ(read_file(dir / "autostart"), "not a folder");

  // At start the failure is told on standard error; the start goes on.
  ::testing::internal::CaptureStderr();
  std::promise<void> open;
  open.set_value();
  apply_stored_settings(app, core.workers, open.get_future().share()).wait();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[murmurly] Could not turn on launch at login: Not a directory\n");
}

TEST_F(LoginStartCore, AnEntryThatCannotBeWrittenStoresNothing) {
  Settings before = stored();
  // A file where the folder should be: unwritable whoever runs the test
  // (root writes into any folder whatever its permissions).
  std::ofstream(dir / "autostart") << "not a folder";
  Settings wanted = with_login(true);
  wanted.engine = "cloud";
  auto saved = save_settings(app, wanted);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Could not turn on launch at login: Not a directory");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(read_file(dir / "autostart"), "not a folder");

  // Where the entry cannot be removed, the setting stays on.
  fs::remove(dir / "autostart");
  ASSERT_TRUE(save_settings(app, with_login(true)));
  if (::geteuid() != 0) {
    fs::permissions(dir / "autostart", fs::perms::owner_read | fs::perms::owner_exec);
    auto off = save_settings(app, with_login(false));
    fs::permissions(dir / "autostart", fs::perms::owner_all);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error(), "Could not turn off launch at login: Permission denied");
    EXPECT_TRUE(stored().launch_at_login);
  }
}

TEST(AutostartEntry, ExecQuotesTheProgramAsDesktopEntriesRequire) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/murmurly", R"("/usr/bin/murmurly")"},
      {"/opt/My Apps/murmurly", R"("/opt/My Apps/murmurly")"},
      // Inside quotes ", `, $ and \ take a backslash, which the desktop
      // entry's own string escapes double.
      {R"(/opt/a"b`c$d\e/murmurly)", R"("/opt/a\\"b\\`c\\$d\\\\e/murmurly")"},
      {"/opt/100%/murmurly", R"("/opt/100%%/murmurly")"},
      {"/opt/tab\there/murmurly", R"("/opt/tab\there/murmurly")"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::exec_argument(c.path), c.exec) << c.path;
}

TEST(AutostartEntry, TryExecNamesTheProgramAsADesktopEntryString) {
  struct Case {
    const char* path;
    const char* try_exec;
  };
  // TryExec is a plain string, not a command line: no quotes and no %%, only
  // the desktop entry's own escapes.
  const Case cases[] = {
      {"/usr/bin/murmurly", "/usr/bin/murmurly"},
      {"/opt/My Apps/murmurly", "/opt/My Apps/murmurly"},
      {"/opt/100%/murmurly", "/opt/100%/murmurly"},
      {R"(/opt/a"b\c/murmurly)", R"(/opt/a"b\\c/murmurly)"},
      {"/opt/tab\there/murmurly", R"(/opt/tab\there/murmurly)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(entry_value(platform::autostart_entry(c.path), "TryExec"), c.try_exec) << c.path;
  }
}

}  // namespace
}  // namespace murmurly

// Registering the shortcut from its text, reporting its presses as "hotkey"
// events, and the binding commands, on a stand-in shortcut service.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/command_handler.h"
#include "app/command_table.h"
#include "app/startup.h"
#include "fixtures/temp_dir.h"
#include "hotkey/binding.h"
#include "platform/hotkey.h"
#include "store/settings.h"

namespace murmurly::hotkey {
namespace {

using namespace std::chrono_literals;

// Registers whatever it is asked to, except the combination the test says
// another application holds; the test plays the user's key presses.
class FakeHotkeys final : public platform::HotkeyService {
 public:
  // A refusal returns before anything is stored, so a refused shortcut never shows up in
  // registered(). The same shortcut registered twice gives two entries, which is how the list
  // checks in the tests would reveal an old registration left behind.
  Status register_shortcut(const Shortcut& shortcut, Handler handler) override {
    std::lock_guard lock(mutex_);
    // An empty optional equals no shortcut, so nothing is refused until take() has been called.
    // The tests compare this text word for word, for example "the shortcut Ctrl+Alt+J is taken".
    if (taken_ == shortcut) return fail("the shortcut " + describe(shortcut) + " is taken");
    registered_.push_back({shortcut, std::move(handler)});
    return {};
  }
  Status unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(mutex_);
    auto found = std::ranges::find(registered_, shortcut, &Registration::shortcut);
    if (found == registered_.end()) return fail("not registered");
    registered_.erase(found);
    return {};
  }
  void shut_down() override {}

  // Holds one combination at a time: a second call replaces the first. The text must parse, as the
  // result is dereferenced unchecked, and no lock is taken, so call it while no registration can
  // be running on a worker.
  void take(const std::string& binding) { taken_ = *parse_shortcut(binding); }

  // False when nothing is registered for the binding.
  bool tap(const std::string& binding) {
    // The handler is copied under the lock and called after it is released. The mutex is not
    // recursive, so a handler that came back into this service would otherwise block on it.
    Handler handler;
    {
      std::lock_guard lock(mutex_);
      // The search compares parsed shortcuts, not text, so "ctrl+shift+k" finds what was
      // registered as "Ctrl+Shift+K".
      auto found = std::ranges::find(registered_, *parse_shortcut(binding), &Registration::shortcut);
      if (found == registered_.end()) return false;
      handler = found->handler;
    }
    handler(platform::KeyState::pressed);
    handler(platform::KeyState::released);
    return true;
  }

  // Gives the names in order of registration and in the spelling of describe(): a binding written
  // "super + F5" is listed as "Super+F5".
  std::vector<std::string> registered() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& r : registered_) names.push_back(describe(r.shortcut));
    return names;
  }

 private:
  struct Registration {
    Shortcut shortcut;
    Handler handler;
  };
  // Needed because install() is given the worker pool while the test thread reads the list;
  // mutable so that the const registered() can lock it.
  mutable std::mutex mutex_;
  std::vector<Registration> registered_;
  std::optional<Shortcut> taken_;
};

// Records what the code under test publishes on the event bus, so a test acts, then compares what
// arrived. Googletest builds a new fixture for each test, so the database, the fake service and
// the cell start fresh every time.
class ShortcutBinding : public ::testing::Test {
 protected:
  ShortcutBinding() {
    subscription_ = core.events.subscribe([this](const std::string& name, const Json& payload) {
      // A press with no microphone fails to start a dictation: what that
      // tells the pages belongs to the dictation's own tests.
      if (name != kEvent && name != kStatusEvent) return;
      // Events may be published from a worker thread while the test thread is reading the lists.
      std::lock_guard lock(events_mutex_);
      (name == kEvent ? events_ : statuses_).push_back(json::dump(payload));
    });
  }

  // A failed ASSERT_TRUE ends just this helper; the calling test is marked as failed but goes on
  // running.
  void open_database() { ASSERT_TRUE(core.db.init(dir.path())); }

  // The "hotkey" events since the last look, as "hotkey <payload>".
  std::vector<std::string> events() {
    std::lock_guard lock(events_mutex_);
    std::vector<std::string> named;
    // The exchange leaves an empty list behind, so a later call reports new events alone and the
    // cases of a loop do not mix.
    for (auto& payload : std::exchange(events_, {})) named.push_back("hotkey " + payload);
    return named;
  }
  // The "shortcut-status" payloads since the last look.
  std::vector<std::string> statuses() {
    std::lock_guard lock(events_mutex_);
    return std::exchange(statuses_, {});
  }

  testing::TempDir dir;
  CoreState core;
  FakeHotkeys hotkeys;
  // Built from dir, core and hotkeys, so it has to stay declared after them.
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {.hotkeys = &hotkeys}};
  RegisteredShortcut cell;

 private:
  // Members are destroyed in reverse order: subscription_, declared last, goes while the mutex and
  // the lists its callback uses still exist.
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> statuses_;
  EventBus::Subscription subscription_;
};

TEST_F(ShortcutBinding, PressesAreReportedWithTheModeOfTheRegistration) {
  struct Case {
    const char* mode;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"ptt",
       {R"(hotkey {"kind":"pressed","mode":"ptt"})", R"(hotkey {"kind":"released","mode":"ptt"})",
        R"(hotkey {"kind":"pressed","mode":"ptt"})", R"(hotkey {"kind":"released","mode":"ptt"})"}},
      {"toggle",
       {R"(hotkey {"kind":"toggled","mode":"toggle"})", R"(hotkey {"kind":"released","mode":"toggle"})",
        R"(hotkey {"kind":"toggled","mode":"toggle"})", R"(hotkey {"kind":"released","mode":"toggle"})"}},
      // Unknown modes travel unchanged; only "toggle" turns a press into "toggled".
      {"Toggle",
       {R"(hotkey {"kind":"pressed","mode":"Toggle"})", R"(hotkey {"kind":"released","mode":"Toggle"})",
        R"(hotkey {"kind":"pressed","mode":"Toggle"})", R"(hotkey {"kind":"released","mode":"Toggle"})"}},
  };
  for (const auto& c : cases) {
    // The cell is not reset between cases, so registering the same combination again has to
    // replace the earlier entry along with its mode.
    ASSERT_TRUE(apply_binding(app, cell, "Ctrl+Shift+K", c.mode));
    ASSERT_TRUE(hotkeys.tap("ctrl+shift+k"));
    // The second tap shows that a press does not use up the registration: two taps give four
    // events, a press and a release each time.
    ASSERT_TRUE(hotkeys.tap("ctrl+shift+k"));
    EXPECT_EQ(events(), c.events) << c.mode;
  }
  // Each registration replaced the one before.
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Ctrl+Shift+K"});
}

TEST_F(ShortcutBinding, ANewBindingReplacesTheRegisteredOne) {
  ASSERT_TRUE(apply_binding(app, cell, "Alt+Space", "ptt"));
  ASSERT_TRUE(apply_binding(app, cell, "super + F5", "toggle"));
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Super+F5"});
  EXPECT_FALSE(hotkeys.tap("alt+space"));
  auto current = cell.copy();
  ASSERT_TRUE(current);
  EXPECT_EQ(describe(current->shortcut), "Super+F5");
  EXPECT_EQ(current->mode, "toggle");
}

TEST_F(ShortcutBinding, FailuresKeepThePreviousShortcutWorking) {
  struct Case {
    const char* binding;
    const char* error;
  };
  // The first two are refused for their text; the third parses well and is refused by the service,
  // so both ways of failing are covered.
  const Case cases[] = {
      {"Ctrl+;", "unsupported key: ;"},
      {"Alt+Shift", "hotkey is missing a key"},
      {"Ctrl+Alt+J", "the shortcut Ctrl+Alt+J is taken"},
  };
  hotkeys.take("Ctrl+Alt+J");
  ASSERT_TRUE(apply_binding(app, cell, "Alt+Space", "ptt"));
  for (const auto& c : cases) {
    // Asks for "toggle" while the working shortcut has "ptt", so a mode that leaked from the
    // failed attempt would show in the events and in the cell below.
    auto applied = apply_binding(app, cell, c.binding, "toggle");
    ASSERT_FALSE(applied) << c.binding;
    EXPECT_EQ(applied.error(), c.error);
    EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Alt+Space"}) << c.binding;
    ASSERT_TRUE(hotkeys.tap("Alt+Space"));
    EXPECT_EQ(events(), (std::vector<std::string>{R"(hotkey {"kind":"pressed","mode":"ptt"})",
                                                  R"(hotkey {"kind":"released","mode":"ptt"})"}))
        << c.binding;
    ASSERT_TRUE(cell.copy());
    EXPECT_EQ(cell.copy()->mode, "ptt");
  }
}

TEST_F(ShortcutBinding, ARefusedFirstRegistrationLeavesNothingRegistered) {
  hotkeys.take("Alt+Space");
  auto applied = apply_binding(app, cell, "Alt+Space", "ptt");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "the shortcut Alt+Space is taken");
  EXPECT_TRUE(hotkeys.registered().empty());
  EXPECT_FALSE(cell.copy());
}

TEST_F(ShortcutBinding, WithoutAShortcutServiceRegisteringFailsClearly) {
  AppHandle bare{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  auto applied = apply_binding(bare, cell, "Alt+Space", "ptt");
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "global shortcuts are not available here");
}

TEST_F(ShortcutBinding, SetBindingRegistersAndSavesAndGetBindingReadsTheSavedOne) {
  open_database();
  auto set = set_binding(app, cell, "ctrl + shift + k", "toggle");
  ASSERT_TRUE(set) << set.error();
  // The answer and the settings keep the text as the user typed it, spaces included; the tidy
  // spelling appears just in the service's list.
  EXPECT_EQ(json::dump(to_json(*set)), R"({"mode":"toggle","binding":"ctrl + shift + k"})");
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Ctrl+Shift+K"});
  auto saved = get_settings(core.db);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->hotkey_binding, "ctrl + shift + k");
  EXPECT_EQ(saved->hotkey_mode, "toggle");
  EXPECT_EQ(get_binding(app), set);

  // A refused text changes nothing, neither the registration nor the settings.
  auto refused = set_binding(app, cell, "Ctrl+;", "ptt");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unsupported key: ;");
  // The refused call asked for "ptt", so equality with the first answer shows that neither the
  // binding nor the mode was overwritten.
  EXPECT_EQ(get_binding(app), set);
  EXPECT_TRUE(hotkeys.tap("Ctrl+Shift+K"));
  EXPECT_EQ(events().front(), R"(hotkey {"kind":"toggled","mode":"toggle"})");
}

TEST_F(ShortcutBinding, SetBindingBeforeTheDatabaseIsOpenChangesNothing) {
  ASSERT_TRUE(apply_binding(app, cell, "Alt+Space", "ptt"));
  // Ctrl+K parses and is free in the fake service, which leaves the closed database as the reason
  // for the refusal.
  auto set = set_binding(app, cell, "Ctrl+K", "ptt");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "database not initialized");
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Alt+Space"});
  EXPECT_EQ(get_binding(app).error(), "database not initialized");
  // Text errors come first, whatever the database.
  EXPECT_EQ(set_binding(app, cell, "Ctrl+;", "ptt").error(), "unsupported key: ;");
}

TEST_F(ShortcutBinding, CommandsAnswerWithTheBindingObject) {
  open_database();
  CommandHandler handler(app, core.workers, command_table());
  // Turns the callback answer into a plain return value by waiting on a future, so it works
  // whichever thread the command runs on.
  auto call = [&handler](std::string_view name, Json args) {
    std::promise<Result<Json>> answer;
    auto future = answer.get_future();
    EXPECT_TRUE(handler.dispatch(name, std::move(args), [&answer](Result<Json> r) { answer.set_value(std::move(r)); }));
    return future.get();
  };
  // Nothing has been saved yet, so this answer shows the default settings.
  auto initial = call("get_binding", Json::object());
  ASSERT_TRUE(initial);
  EXPECT_EQ(json::dump(*initial), R"({"mode":"ptt","binding":"Alt+Space"})");

  auto wrong_type = call("set_binding", Json{{"binding", 5}, {"mode", "ptt"}});
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error(),
            "invalid args `binding` for command `set_binding`: invalid type: integer `5`, expected a string");
  // The wrongly typed argument is refused before the binding code can register anything.
  EXPECT_TRUE(hotkeys.registered().empty());

  auto set = call("set_binding", Json{{"binding", "F5"}, {"mode", "toggle"}});
  ASSERT_TRUE(set) << set.error();
  EXPECT_EQ(json::dump(*set), R"({"mode":"toggle","binding":"F5"})");
  EXPECT_EQ(json::dump(*call("get_binding", Json::object())), R"({"mode":"toggle","binding":"F5"})");
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"F5"});
}

TEST_F(ShortcutBinding, InstallWaitsForASlowDatabaseAndRegistersTheSavedBinding) {
  std::promise<void> database_opened;
  auto installed = install(app, core.workers, database_opened.get_future().share());

  // Well past the moment a fixed start-up delay would have given up.
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(hotkeys.registered().empty());
  // The order matters: the database is opened and the binding saved before the promise is
  // fulfilled, because install() takes that signal as leave to read the settings.
  open_database();
  Settings saved;
  saved.hotkey_binding = "Ctrl+Alt+J";
  saved.hotkey_mode = "toggle";
  ASSERT_TRUE(update_settings(core.db, saved));
  database_opened.set_value();

  ASSERT_EQ(installed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(hotkeys.registered(), std::vector<std::string>{"Ctrl+Alt+J"});
  ASSERT_TRUE(hotkeys.tap("Ctrl+Alt+J"));
  EXPECT_EQ(events().front(), R"(hotkey {"kind":"toggled","mode":"toggle"})");
}

// Whether the shortcut works is told to the pages: a refusal at start with
// its reason, a working one once bound, and a refused new one leaves the
// status of the one still in use.
TEST_F(ShortcutBinding, TheStatusSaysWhetherTheSavedShortcutWorksAndWhy) {
  open_database();
  hotkeys.take("Alt+Space");  // the window manager keeps the default
  std::promise<void> opened;
  opened.set_value();
  ASSERT_EQ(install(app, core.workers, opened.get_future().share()).wait_for(10s), std::future_status::ready);
  const std::string refused =
      R"({"binding":"Alt+Space","mode":"ptt","active":false,"error":"the shortcut Alt+Space is taken",)"
      R"("trigger":null,"available":true})";
  EXPECT_EQ(statuses(), std::vector<std::string>{refused});
  EXPECT_EQ(json::dump(to_json(get_status())), refused);  // what the command answers

  // install() works on the process's own cell, and so does the rest here.
  ASSERT_TRUE(set_binding(app, "Ctrl+Shift+K", "toggle"));
  const std::string working =
      R"({"binding":"Ctrl+Shift+K","mode":"toggle","active":true,"error":null,"trigger":null,"available":true})";
  EXPECT_EQ(statuses(), std::vector<std::string>{working});

  // From here F5 is the held combination instead of Alt+Space.
  hotkeys.take("F5");
  EXPECT_FALSE(set_binding(app, "F5", "ptt"));
  EXPECT_TRUE(statuses().empty()) << "the working shortcut is still in use";
  EXPECT_EQ(json::dump(to_json(get_status())), working);
  // The same status again is no news.
  ASSERT_TRUE(set_binding(app, "Ctrl+Shift+K", "toggle"));
  EXPECT_TRUE(statuses().empty());
}

TEST_F(ShortcutBinding, InstallWithoutADatabaseRegistersNothing) {
  std::promise<void> database_failed;
  auto installed = install(app, core.workers, database_failed.get_future().share());
  // The signal means that the attempt to open the database is over, not that it worked. The
  // database is still closed here, and install() must finish rather than wait on.
  database_failed.set_value();
  ASSERT_EQ(installed.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(hotkeys.registered().empty());
}

}  // namespace
}  // namespace murmurly::hotkey

// The first start of the application in a new home, and what a restart must
// keep: each test starts the real application in a home of its own.
#include <cstdlib>
#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "journey.h"

namespace murmurly::testing {
namespace {

class FirstRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "these tests need an X display: run them under scripts/with-test-env.sh";
    launched_.start();
    auto x11 = X11Probe::open();
    ASSERT_TRUE(x11) << x11.error();
    x11_.emplace(std::move(*x11));
    auto keyboard = Keyboard::open();
    ASSERT_TRUE(keyboard) << keyboard.error();
    keyboard_.emplace(std::move(*keyboard));
  }

  void TearDown() override {
    if (HasFailure() && launched_.app) std::cerr << "--- program output ---\n" << app().process().log() << "---\n";
  }

  RunningApp& app() { return *launched_.app; }

  // The keyring is the desktop session's, not the home's: a key stored by an
  // earlier program in this session would make the account configured and
  // skip onboarding. A first run is a run without one.
  void forget_any_stored_key(Page& main) {
    if (member(core_call(app(), "auth_status"), "configured") != true) return;
    core_call(app(), "clear_api_key");
    ASSERT_TRUE(app().probe("main", "reload"));
    ASSERT_EQ(wait_for_layout(main), "layout-onboarding");
  }

  void restart() {
    Page main(app(), "main");
    main.click_later("titlebar-close");
    const auto exit_code = app().process().wait_for_exit(kPatience);
    ASSERT_TRUE(exit_code.has_value()) << "closing the main window did not end the application";
    EXPECT_EQ(*exit_code, 0) << app().process().log();
    EXPECT_TRUE(app().process().wait_for_helpers(kPatience));
    launched_.start();
  }

  LaunchedApp launched_;
  std::optional<X11Probe> x11_;
  std::optional<Keyboard> keyboard_;
};

TEST_F(FirstRun, OnboardingChoosingOnDeviceReachesTheMainLayout) {
  Page main(app(), "main");
  const std::string layout = wait_for_layout(main);
  if (layout == "layout-main") {
    forget_any_stored_key(main);
    ASSERT_FALSE(HasFatalFailure());
  } else {
    ASSERT_EQ(layout, "layout-onboarding");
  }

  main.expect("onboarding-step", Json{{"data", Json{{"step", "0"}}}});
  main.expect_absent("sidebar", 0ms);
  screenshot(app(), "main", "onboarding-welcome");

  // The cloud choice asks for a key first; with an empty field there is
  // nothing to continue with, and Back returns to the choice.
  main.click("onboarding-choice-cloud");
  main.expect("onboarding-step", Json{{"data", Json{{"step", "1"}}}});
  main.expect("onboarding-continue", Json{{"disabled", true}});
  EXPECT_EQ(member(core_call(app(), "get_settings"), "engine"), "cloud") << "choosing saves the engine";
  screenshot(app(), "main", "onboarding-cloud-key");
  main.click("onboarding-back");
  main.expect("onboarding-step", Json{{"data", Json{{"step", "0"}}}});

  main.click("onboarding-choice-local");
  main.expect("onboarding-step", Json{{"data", Json{{"step", "2"}}}});
  main.expect("onboarding-hotkey", Json{{"text", "Alt+Space"}});
  EXPECT_EQ(member(core_call(app(), "get_settings"), "engine"), "local");
  screenshot(app(), "main", "onboarding-ready");

  main.click_later("onboarding-finish");
  main.expect("layout-main");
  main.expect("view-dashboard");
  main.expect("nav-dashboard", Json{{"current", "page"}});
  EXPECT_EQ(main.text("sidebar-engine"), "Local");
  EXPECT_EQ(main.text("sidebar-hotkey"), "Alt+Space");
  auto remembered = app().probe("main", "local_storage", Json{{"key", "mr-skip-onboarding"}});
  ASSERT_TRUE(remembered) << remembered.error();
  EXPECT_EQ(*remembered, "1");
  screenshot(app(), "main", "dashboard-first-run");
}

// A change made in the settings view: a click, a choice in a list, or a
// click and then keys pressed; and what the core then holds.
struct SettingChange {
  const char* test_id;
  const char* choice;  // null: a click
  std::vector<std::string> keys;
  const char* key;
  Json saved;
};

// What the settings view shows after the restart.
struct ShownSetting {
  const char* test_id;
  Json until;
};

TEST_F(FirstRun, SettingsChangedInTheViewSurviveARestart) {
  Page main(app(), "main");
  if (wait_for_layout(main) == "layout-onboarding") main.click_later("onboarding-skip");
  main.expect("layout-main");
  main.click("nav-settings");
  main.expect("view-settings");
  main.expect("settings-engine-local", Json{{"pressed", "true"}});
  main.expect_absent("settings-language", 0ms);

  // Each change is saved at once; the next is made once the core holds it,
  // as a person sees one change land before making the next.
  const std::vector<SettingChange> changes = {
      {"settings-engine-cloud", nullptr, {}, "engine", "cloud"},
      {"settings-language", "fr", {}, "cloudLanguage", "fr"},
      // The default Alt+Space may be the window manager's (openbox and GNOME
      // open the window menu with it); a shortcut of our own comes first.
      {"settings-hotkey", nullptr, {"Control_L", "Shift_L", "k"}, "hotkeyBinding", "Ctrl+Shift+K"},
      {"settings-hotkey-mode", "toggle", {}, "hotkeyMode", "toggle"},
      {"settings-auto-inject", nullptr, {}, "autoInject", false},
      {"settings-play-sounds", nullptr, {}, "playSounds", true},
      {"settings-fast-short-dictations", nullptr, {}, "fastShortDictations", true},
      // On until turned off: the words recognised so far in the overlay.
      {"settings-show-live-text", nullptr, {}, "showLiveText", false},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.test_id);
    main.expect(change.test_id);
    if (change.choice) {
      main.choose(change.test_id, change.choice);
    } else {
      if (!change.keys.empty()) focus_main_window(app(), *x11_);
      main.click(change.test_id);
    }
    if (!change.keys.empty()) {
      main.expect(change.test_id, Json{{"data", Json{{"listening", "true"}}}});
      ASSERT_TRUE(keyboard_->chord(change.keys));
    }
    Json held;
    EXPECT_TRUE(X11Probe::eventually(
        [&] {
          held = member(core_call(app(), "get_settings"), change.key);
          return held == change.saved;
        },
        kPatience))
        << change.key << " is " << json::dump(held);
  }
  main.expect("sidebar-engine", Json{{"text", "Cloud"}});
  screenshot(app(), "main", "settings-cloud");

  const std::vector<ShownSetting> shown = {
      {"settings-engine-cloud", Json{{"pressed", "true"}}},
      {"settings-engine-local", Json{{"pressed", "false"}}},
      {"settings-language", Json{{"value", "fr"}}},
      {"settings-hotkey-mode", Json{{"value", "toggle"}}},
      {"settings-hotkey", Json{{"text", "Ctrl+Shift+K"}}},
      {"settings-auto-inject", Json{{"checked", false}}},
      {"settings-play-sounds", Json{{"checked", true}}},
      {"settings-launch-at-login", Json{{"checked", false}}},
      {"settings-fast-short-dictations", Json{{"checked", true}}},
      {"settings-show-live-text", Json{{"checked", false}}},
      {"settings-microphone", Json{{"value", ""}}},
  };
  const Json saved = core_call(app(), "get_settings");

  restart();
  ASSERT_FALSE(HasFatalFailure());
  Page again(app(), "main");
  ASSERT_EQ(wait_for_layout(again), "layout-main") << "onboarding came back after it was skipped";
  again.expect("sidebar-engine", Json{{"text", "Cloud"}});
  again.expect("sidebar-hotkey", Json{{"text", "Ctrl+Shift+K"}});
  again.click("nav-settings");
  again.expect("view-settings");
  for (const auto& [test_id, until] : shown) {
    SCOPED_TRACE(test_id);
    again.expect(test_id, until);
  }
  EXPECT_EQ(core_call(app(), "get_settings"), saved);

  // The saved shortcut is live again, in the saved mode: pressing it reaches
  // the page as a toggle (which starts a dictation; the second press ends it).
  ASSERT_TRUE(app().probe("main", "record_events"));
  focus_main_window(app(), *x11_);
  ASSERT_TRUE(keyboard_->chord({"Control_L", "Shift_L", "k"}));
  auto events = app().probe("main", "recorded_events", Json{{"count", 1}, {"waitMs", 15000}});
  ASSERT_TRUE(events) << events.error();
  ASSERT_FALSE(events->empty()) << "the shortcut was not registered after the restart";
  EXPECT_EQ(json::dump((*events)[0]), R"({"name":"hotkey","payload":{"kind":"toggled","mode":"toggle"}})");
  auto overlay_state = [&] {
    auto drawn = app().overlay();
    return drawn ? drawn->value("state", std::string()) : std::string();
  };
  EXPECT_TRUE(X11Probe::eventually([&] { return overlay_state() == "recording"; }, kPatience)) << overlay_state();
  ASSERT_TRUE(keyboard_->chord({"Control_L", "Shift_L", "k"}));
  EXPECT_TRUE(X11Probe::eventually([&] { return overlay_state() != "recording"; }, kPatience));
}

}  // namespace
}  // namespace murmurly::testing

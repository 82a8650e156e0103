// Global shortcuts through the desktop portal, against a stand-in portal
// (tests/support/stand_in_portal.cpp) on a private session bus: binding with
// the preferred trigger, activations as presses and releases, a refused or
// cancelled bind, binding again in a new session, and a desktop without the
// portal.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "audio/fake_audio_backend.h"
#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "hotkey/binding.h"
#include "hotkey/shortcut.h"
#include "platform/linux/portal/portal_hotkeys.h"
#include "platform/linux/wayland_session_hotkeys.h"
#include "store/history.h"
#include "store/settings.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using platform::KeyState;
using platform::PortalHotkeyService;

hotkey::Shortcut shortcut(const char* text) { return *hotkey::parse_shortcut(text); }

TEST(PortalTrigger, IsTheShortcutInThePortalsForm) {
  struct Case {
    const char* binding;
    const char* trigger;
  };
  const Case cases[] = {
      {"Alt+Space", "ALT+space"},
      {"ctrl + SHIFT + k", "CTRL+SHIFT+k"},
      {"Super+Alt+F12", "ALT+LOGO+F12"},
      {"Ctrl+Alt+Shift+Cmd+7", "CTRL+ALT+SHIFT+LOGO+7"},
      {"F5", "F5"},
      {"Shift+Enter", "SHIFT+Return"},
      {"Ctrl+Tab", "CTRL+Tab"},
      {"Alt+Esc", "ALT+Escape"},
      {"Ctrl+/", "CTRL+slash"},
      {"Ctrl+\\", "CTRL+backslash"},
      {"Alt+`", "ALT+grave"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::portal_trigger(shortcut(c.binding)), c.trigger) << c.binding;
}

// What the handler heard, in order.
class Heard {
 public:
  platform::HotkeyService::Handler handler(std::string name) {
    return [this, name = std::move(name)](KeyState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(name + (state == KeyState::pressed ? " pressed" : " released"));
    };
  }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> states_;
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivateBus::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    bus = std::move(*started);
    bus_env = std::make_unique<testing::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
  }

  void start_portal() {
    auto started = testing::HelperProcess::start({MURMURLY_STAND_IN_PORTAL}, {}, dir / "portal.out");
    ASSERT_TRUE(started) << started.error();
    portal = std::move(*started);
  }

  // Calls the stand-in's test interface.
  GVariant* steer(const char* method, GVariant* parameters = nullptr) {
    auto reply = testing::bus_call(bus->address(), "org.freedesktop.portal.Desktop", "/dev/murmurly/test/portal",
                                   "dev.murmurly.test.StandInPortal", method, parameters);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : nullptr;
  }
  void steer_and_forget(const char* method, GVariant* parameters = nullptr) {
    if (GVariant* reply = steer(method, parameters)) g_variant_unref(reply);
  }

  // (session, preferred trigger) of every bind the portal has seen.
  std::vector<std::pair<std::string, std::string>> binds() {
    std::vector<std::pair<std::string, std::string>> out;
    GVariant* reply = steer("Binds");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(ss))", &iter);
    const char* session = nullptr;
    const char* trigger = nullptr;
    while (g_variant_iter_next(iter, "(&s&s)", &session, &trigger)) out.emplace_back(session, trigger);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> open_sessions() {
    std::vector<std::string> out;
    GVariant* reply = steer("OpenSessions");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(ao)", &iter);
    const char* session = nullptr;
    while (g_variant_iter_next(iter, "&o", &session)) out.emplace_back(session);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  void press_and_release() {
    steer_and_forget("Press");
    steer_and_forget("Release");
  }

  testing::TempDir dir;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<testing::ScopedEnv> bus_env;
  std::unique_ptr<testing::HelperProcess> portal;
  Heard heard;
};

TEST_F(Portal, BindsThePreferredTriggerAndReportsActivationsAsPressesAndReleases) {
  start_portal();
  PortalHotkeyService service;
  auto version = service.version();
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, 1u);

  ASSERT_TRUE(service.register_shortcut(shortcut("Ctrl+Alt+Space"), heard.handler("dictate")));
  const auto seen = binds();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, "CTRL+ALT+space");
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[0].first});
  EXPECT_EQ(service.trigger_description(), "CTRL+ALT+space");

  press_and_release();
  press_and_release();
  const std::vector<std::string> expected = {"dictate pressed", "dictate released", "dictate pressed",
                                             "dictate released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
}

// Version 1 binds a session's shortcuts once: a new binding closes the old
// session and binds in a new one. Only the new handler hears the keys.
TEST_F(Portal, ANewBindingClosesTheSessionAndBindsAgain) {
  start_portal();
  PortalHotkeyService service;
  ASSERT_TRUE(service.register_shortcut(shortcut("Alt+Space"), heard.handler("old")));
  ASSERT_TRUE(service.unregister_shortcut(shortcut("Alt+Space")));
  ASSERT_TRUE(service.register_shortcut(shortcut("Super+F9"), heard.handler("new")));

  const auto seen = binds();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, "ALT+space");
  EXPECT_EQ(seen[1].second, "LOGO+F9");
  EXPECT_NE(seen[0].first, seen[1].first);
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[1].first});

  press_and_release();
  const std::vector<std::string> expected = {"new pressed", "new released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
}

TEST_F(Portal, ARefusedOrCancelledBindIsAClearTextAndLeavesNoSession) {
  start_portal();
  struct Case {
    guint32 response;
    const char* error;
  };
  const Case cases[] = {
      {2, "the shortcut Alt+Space was refused by the desktop"},
      {1, "the shortcut Alt+Space was not bound: the desktop's shortcut dialog was cancelled"},
  };
  PortalHotkeyService service;
  for (const auto& c : cases) {
    steer_and_forget("AnswerBindsWith", g_variant_new("(u)", c.response));
    auto registered = service.register_shortcut(shortcut("Alt+Space"), heard.handler("refused"));
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error(), c.error);
    EXPECT_TRUE(open_sessions().empty());
    EXPECT_EQ(service.trigger_description(), "");
  }
  press_and_release();
  steer_and_forget("AnswerBindsWith", g_variant_new("(u)", 0u));
  ASSERT_TRUE(service.register_shortcut(shortcut("Alt+Space"), heard.handler("granted")));
  press_and_release();
  const std::vector<std::string> expected = {"granted pressed", "granted released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
}

// The desktop may bind keys of its own choosing: its description of them is
// passed on as given.
TEST_F(Portal, TheDesktopsOwnTriggerIsReportedAsGiven) {
  start_portal();
  steer_and_forget("KeepTrigger", g_variant_new("(s)", "Meta+D (set in System Settings)"));
  PortalHotkeyService service;
  ASSERT_TRUE(service.register_shortcut(shortcut("Alt+Space"), heard.handler("dictate")));
  EXPECT_EQ(binds().at(0).second, "ALT+space");
  EXPECT_EQ(service.trigger_description(), "Meta+D (set in System Settings)");
}

TEST_F(Portal, NoHandlerRunsAfterShutDownAndTheSessionIsClosed) {
  start_portal();
  PortalHotkeyService service;
  ASSERT_TRUE(service.register_shortcut(shortcut("Alt+Space"), heard.handler("dictate")));
  service.shut_down();
  EXPECT_TRUE(open_sessions().empty());
  press_and_release();
  auto again = service.register_shortcut(shortcut("Alt+Space"), heard.handler("late"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "cannot register the shortcut: the application is shutting down");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(heard.states().empty()) << ::testing::PrintToString(heard.states());
}

TEST_F(Portal, AWaylandDesktopWithoutThePortalGivesNoGlobalShortcut) {
  platform::WaylandSessionHotkeys hotkeys(std::make_shared<PortalHotkeyService>(platform::PortalPatience{2000, 2000}));
  auto registered = hotkeys.register_shortcut(shortcut("Alt+Space"), heard.handler("none"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), platform::kNoGlobalShortcuts);

  // A portal that appears later is used from then on.
  start_portal();
  ASSERT_TRUE(hotkeys.register_shortcut(shortcut("Alt+Space"), heard.handler("later")));
  press_and_release();
  const std::vector<std::string> expected = {"later pressed", "later released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
}

// Through the binding commands: the saved shortcut is bound with its
// preferred trigger, the desktop's keys become "hotkey" events, and a new
// binding closes the session and binds again (version 1 binds once per
// session); the desktop's own description never replaces the saved text.
TEST_F(Portal, SetBindingBindsAgainInANewSessionAndKeepsTheSavedText) {
  start_portal();
  steer_and_forget("KeepTrigger", g_variant_new("(s)", "Meta+D"));
  CoreState core;
  ASSERT_TRUE(core.db.init(dir.path()));
  auto service = std::make_shared<PortalHotkeyService>();
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  app.platform.hotkeys = service.get();
  std::mutex mutex;
  std::vector<std::string> kinds;
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != hotkey::kEvent) return;
    std::lock_guard lock(mutex);
    kinds.push_back(payload.value("kind", "") + "/" + payload.value("mode", ""));
  });
  hotkey::RegisteredShortcut cell;

  ASSERT_TRUE(hotkey::set_binding(app, cell, "Ctrl+Alt+D", "ptt"));
  press_and_release();
  ASSERT_TRUE(hotkey::set_binding(app, cell, "Super+F9", "toggle"));
  press_and_release();

  const auto seen = binds();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, "CTRL+ALT+d");
  EXPECT_EQ(seen[1].second, "LOGO+F9");
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[1].first});
  EXPECT_EQ(service->trigger_description(), "Meta+D");
  auto saved = hotkey::get_binding(app);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->binding, "Super+F9");
  const std::vector<std::string> expected = {"pressed/ptt", "released/ptt", "toggled/toggle", "released/toggle"};
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return kinds == expected;
      },
      std::chrono::seconds(5)));
  service->shut_down();
}

// The desktop's keys drive whole dictations in the core: Activated starts
// one, Deactivated stops it (hold to talk), and the text lands in the history.
TEST_F(Portal, ActivationsDriveADictation) {
  start_portal();
  testing::MockHollowpeak service;
  service.answer("/v1/voice/transcribe", {200, R"({"text":"portal dictation","language":"en"})"});
  setenv("HOLLOWPEAK_API_BASE", service.base_url().c_str(), 1);
  testing::MemoryKeyStore keys{"test-key"};
  testing::FakeAudioBackend microphone;
  microphone.devices = {{"mic", "Microphone"}};
  microphone.default_id = "mic";
  microphone.blocks = std::vector<std::vector<std::int16_t>>(3, std::vector<std::int16_t>(9600, 8000));
  CoreState core;
  ASSERT_TRUE(core.db.init(dir.path()));
  Settings settings;
  settings.engine = "cloud";
  settings.auto_inject = false;
  ASSERT_TRUE(update_settings(core.db, settings));
  PortalHotkeyService service_on_bus;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  app.platform.audio = &microphone;
  app.platform.keys = &keys;
  app.platform.hotkeys = &service_on_bus;
  std::mutex mutex;
  std::vector<std::string> captures;
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != "capture") return;
    std::lock_guard lock(mutex);
    captures.push_back(payload.value("state", ""));
  });
  hotkey::RegisteredShortcut cell;
  ASSERT_TRUE(hotkey::set_binding(app, cell, "F9", "ptt"));

  steer_and_forget("Press");
  ASSERT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return !captures.empty();
      },
      std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the user speaking
  steer_and_forget("Release");
  const std::vector<std::string> expected = {"recording", "transcribing", "complete"};
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return captures == expected;
      },
      std::chrono::seconds(20)))
      << ::testing::PrintToString(captures);
  auto rows = list_history(**core.db.pool(), std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "portal dictation");
  service_on_bus.shut_down();
  unsetenv("HOLLOWPEAK_API_BASE");
}

}  // namespace
}  // namespace murmurly

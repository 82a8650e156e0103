// Global shortcuts through the desktop portal, against a stand-in portal
// (tests/support/stand_in_portal.cpp) on a private session bus: binding with
// the preferred trigger, at BindShortcuts or (as KDE Plasma 5.27 does) with
// the session, activations as presses and releases, a refused or cancelled
// bind, an answer that binds nothing, a shortcut the desktop gave no keys,
// binding again in a new session, and a desktop without the portal.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <atomic>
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

// The trigger in the portal's form, and the shortcut's id, which names the
// same keys whatever the spelling of the binding.
TEST(PortalTrigger, IsTheShortcutInThePortalsForm) {
  struct Case {
    const char* binding;
    const char* trigger;
    const char* id;
  };
  const Case cases[] = {
      {"Alt+Space", "ALT+space", "dictate-alt-space"},
      {"ctrl + SHIFT + k", "CTRL+SHIFT+k", "dictate-ctrl-shift-k"},
      {"Super+Alt+F12", "ALT+LOGO+F12", "dictate-alt-logo-f12"},
      {"win+option+f12", "ALT+LOGO+F12", "dictate-alt-logo-f12"},
      {"Ctrl+Alt+Shift+Cmd+7", "CTRL+ALT+SHIFT+LOGO+7", "dictate-ctrl-alt-shift-logo-7"},
      {"F5", "F5", "dictate-f5"},
      {"Shift+Enter", "SHIFT+Return", "dictate-shift-return"},
      {"Ctrl+Tab", "CTRL+Tab", "dictate-ctrl-tab"},
      {"Alt+Esc", "ALT+Escape", "dictate-alt-escape"},
      {"Ctrl+/", "CTRL+slash", "dictate-ctrl-slash"},
      {"Ctrl+\\", "CTRL+backslash", "dictate-ctrl-backslash"},
      {"Alt+`", "ALT+grave", "dictate-alt-grave"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::portal_trigger(shortcut(c.binding)), c.trigger) << c.binding;
    EXPECT_EQ(platform::portal_shortcut_id(shortcut(c.binding)), c.id) << c.binding;
  }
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

  struct Bind {
    std::string session;
    std::string id;
    std::string trigger;  // the preferred one
  };
  // Every binding the portal has made.
  std::vector<Bind> binds() {
    std::vector<Bind> out;
    GVariant* reply = steer("Binds");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(sss))", &iter);
    const char* session = nullptr;
    const char* id = nullptr;
    const char* trigger = nullptr;
    while (g_variant_iter_next(iter, "(&s&s&s)", &session, &id, &trigger)) out.push_back({session, id, trigger});
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  guint32 bind_calls() {
    guint32 calls = 0;
    if (GVariant* reply = steer("BindCalls")) {
      g_variant_get(reply, "(u)", &calls);
      g_variant_unref(reply);
    }
    return calls;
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
  EXPECT_EQ(seen[0].trigger, "CTRL+ALT+space");
  EXPECT_EQ(seen[0].id, "dictate-ctrl-alt-space");
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[0].session});
  EXPECT_EQ(service.trigger_description(), "CTRL+ALT+space");
  EXPECT_EQ(service.unbound_reason(), "");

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
  EXPECT_EQ(seen[0].trigger, "ALT+space");
  EXPECT_EQ(seen[1].trigger, "LOGO+F9");
  // Another shortcut to the desktop, in a session with the same token: one
  // application whose shortcut changed.
  EXPECT_NE(seen[0].id, seen[1].id);
  EXPECT_EQ(seen[0].session, seen[1].session);
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[1].session});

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
  EXPECT_EQ(binds().at(0).trigger, "ALT+space");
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

// KDE Plasma 5.27: the shortcut is bound with the session, BindShortcuts
// would only open the desktop's shortcut settings (never called), and the
// keyboard's repeat while the keys are held is one press.
TEST_F(Portal, ADesktopThatBindsWithTheSessionIsNeverAskedToBindAgain) {
  start_portal();
  steer_and_forget("BindAtCreation", g_variant_new("(b)", TRUE));
  PortalHotkeyService service;
  ASSERT_TRUE(service.register_shortcut(shortcut("Ctrl+Alt+Space"), heard.handler("dictate")));
  EXPECT_EQ(bind_calls(), 0u);
  ASSERT_FALSE(binds().empty());
  EXPECT_EQ(binds().back().id, "dictate-ctrl-alt-space");
  EXPECT_EQ(open_sessions(), std::vector<std::string>{binds().back().session});
  EXPECT_EQ(service.trigger_description(), "CTRL+ALT+space");
  EXPECT_EQ(service.unbound_reason(), "");

  for (const char* key : {"Press", "Press", "Press", "Release", "Press", "Release"}) steer_and_forget(key);
  const std::vector<std::string> expected = {"dictate pressed", "dictate released", "dictate pressed",
                                             "dictate released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
}

// An answer that lists no such shortcut bound nothing: not a working
// shortcut, and no session is left open.
TEST_F(Portal, AnAnswerWithoutTheShortcutIsARefusal) {
  start_portal();
  steer_and_forget("BindNothing", g_variant_new("(b)", TRUE));
  PortalHotkeyService service;
  auto registered = service.register_shortcut(shortcut("Alt+Space"), heard.handler("nothing"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error(), "the shortcut Alt+Space was not bound: the desktop answered with no such shortcut");
  EXPECT_TRUE(open_sessions().empty());
  EXPECT_EQ(service.trigger_description(), "");
}

// Keys another shortcut holds are given to nobody else: the desktop takes
// the shortcut without keys (Plasma's first answer still names the keys asked
// for). It is registered but cannot fire, until the user gives it keys in the
// desktop's settings.
TEST_F(Portal, AShortcutWithoutKeysSaysSoUntilTheDesktopGivesItSome) {
  start_portal();
  for (const bool with_session : {false, true}) {
    SCOPED_TRACE(with_session ? "bound with the session" : "bound by BindShortcuts");
    steer_and_forget("BindAtCreation", g_variant_new("(b)", with_session));
    const char* binding = with_session ? "Alt+Space" : "Ctrl+Alt+Space";
    steer_and_forget("HoldKeys", g_variant_new("(s)", platform::portal_trigger(shortcut(binding)).c_str()));
    PortalHotkeyService service;
    std::atomic<int> changes = 0;
    service.watch_binding([&] { ++changes; });
    ASSERT_TRUE(service.register_shortcut(shortcut(binding), heard.handler("keyless")));
    EXPECT_EQ(service.trigger_description(), "");
    EXPECT_EQ(service.unbound_reason(),
              "the desktop bound no keys to it (another shortcut may hold them): choose other keys, or give it keys "
              "in the desktop's shortcut settings");

    steer_and_forget("ChangeKeys", g_variant_new("(s)", "Meta+D"));
    EXPECT_TRUE(testing::eventually([&] { return changes.load() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(service.trigger_description(), "Meta+D");
    EXPECT_EQ(service.unbound_reason(), "");
    service.shut_down();
  }
}

// A desktop that lists no keys may still have some (Hyprland's are bound in
// its configuration): the first activation shows the shortcut works.
TEST_F(Portal, AnActivationShowsAShortcutListedWithoutKeysWorks) {
  start_portal();
  steer_and_forget("HoldKeys", g_variant_new("(s)", "ALT+space"));
  PortalHotkeyService service;
  std::atomic<int> changes = 0;
  service.watch_binding([&] { ++changes; });
  ASSERT_TRUE(service.register_shortcut(shortcut("Alt+Space"), heard.handler("configured")));
  ASSERT_NE(service.unbound_reason(), "");
  press_and_release();
  const std::vector<std::string> expected = {"configured pressed", "configured released"};
  EXPECT_TRUE(testing::eventually([&] { return heard.states() == expected; }, std::chrono::seconds(5)))
      << ::testing::PrintToString(heard.states());
  EXPECT_EQ(changes.load(), 1);
  EXPECT_EQ(service.unbound_reason(), "");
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
  EXPECT_EQ(seen[0].trigger, "CTRL+ALT+d");
  EXPECT_EQ(seen[1].trigger, "LOGO+F9");
  EXPECT_EQ(open_sessions(), std::vector<std::string>{seen[1].session});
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

// What "shortcut-status" says follows the desktop: a shortcut it took
// without keys is not active, and is once the user gives it keys there.
TEST_F(Portal, TheStatusFollowsTheKeysTheDesktopGivesTheShortcut) {
  start_portal();
  steer_and_forget("BindAtCreation", g_variant_new("(b)", TRUE));
  steer_and_forget("HoldKeys", g_variant_new("(s)", "ALT+space"));
  CoreState core;
  ASSERT_TRUE(core.db.init(dir.path()));
  PortalHotkeyService service;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  app.platform.hotkeys = &service;
  std::mutex mutex;
  std::vector<std::string> statuses;
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != hotkey::kStatusEvent) return;
    std::lock_guard lock(mutex);
    statuses.push_back(json::dump(payload));
  });
  hotkey::RegisteredShortcut cell;
  ASSERT_TRUE(hotkey::set_binding(app, cell, "Alt+Space", "ptt"));
  steer_and_forget("ChangeKeys", g_variant_new("(s)", "Meta+D"));
  const std::vector<std::string> expected = {
      R"({"binding":"Alt+Space","mode":"ptt","active":false,"error":"the desktop bound no keys to it (another )"
      R"(shortcut may hold them): choose other keys, or give it keys in the desktop's shortcut settings",)"
      R"("trigger":null,"available":true})",
      R"({"binding":"Alt+Space","mode":"ptt","active":true,"error":null,"trigger":"Meta+D","available":true})"};
  EXPECT_TRUE(testing::eventually(
      [&] {
        std::lock_guard lock(mutex);
        return statuses == expected;
      },
      std::chrono::seconds(5)))
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(json::dump(to_json(hotkey::get_status(cell))), expected.back());
  service.shut_down();
}

// GNOME before 48: no global shortcuts portal. Before anything is tried
// and after a binding is refused, the status says the desktop gives none.
TEST_F(Portal, WithoutThePortalTheStatusSaysTheDesktopGivesNoShortcut) {
  CoreState core;
  ASSERT_TRUE(core.db.init(dir.path()));
  platform::WaylandSessionHotkeys hotkeys(std::make_shared<PortalHotkeyService>(platform::PortalPatience{2000, 2000}));
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  app.platform.hotkeys = &hotkeys;
  std::mutex mutex;
  std::vector<std::string> statuses;
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != hotkey::kStatusEvent) return;
    std::lock_guard lock(mutex);
    statuses.push_back(json::dump(payload));
  });
  // Nothing tried in this process yet, as in murmurly-ctl.
  EXPECT_EQ(json::dump(to_json(hotkey::get_status(app))),
            R"({"binding":null,"mode":null,"active":false,"error":null,"trigger":null,"available":false})");

  hotkey::RegisteredShortcut cell;
  auto refused = hotkey::set_binding(app, cell, "Ctrl+Alt+D", "toggle");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), platform::kNoGlobalShortcuts);
  const std::string status = R"({"binding":"Ctrl+Alt+D","mode":"toggle","active":false,"error":")" +
                             std::string(platform::kNoGlobalShortcuts) + R"(","trigger":null,"available":false})";
  std::lock_guard lock(mutex);
  EXPECT_EQ(statuses, std::vector<std::string>{status});
  EXPECT_EQ(json::dump(to_json(hotkey::get_status(cell))), status);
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

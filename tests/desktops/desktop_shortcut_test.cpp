// The shortcut in real desktop sessions of the test environment (see
// fixtures/real_desktop.h), with the desktops' own portals and settings
// daemons; each test skips, saying so, where its desktop does not run.
//   KDE Plasma 5.27: the global shortcuts portal binds the shortcut; keys
//   pressed through the session's own remote-desktop portal hold it down, and
//   the dictation runs while they are held.
//   GNOME 43 (no global shortcuts portal): the custom shortcut Murmurly adds
//   to GNOME's keyboard settings runs murmurly-ctl, whose toggles start and
//   stop a dictation of the running application; keys pressed through
//   mutter's own remote-desktop interface.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/startup.h"
#include "audio/fake_audio_backend.h"
#include "common/json.h"
#include "fixtures/eventually.h"
#include "fixtures/helper_process.h"
#include "fixtures/real_desktop.h"
#include "fixtures/subprocess.h"
#include "fixtures/temp_dir.h"
#include "hotkey/binding.h"
#include "platform/linux/portal/portal_connection.h"
#include "platform/linux/portal/portal_hotkeys.h"
#include "store/history.h"
#include "store/settings.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A keyboard of the desktop's remote-desktop portal (keyboard only), as
// another application would press keys through it.
class PortalKeyboard {
 public:
  // Goes through the portal's fixed order: create a session, select its devices, start it. Each
  // request carries a new token, which is also put into its options, and TRY stops at the first
  // failure. Keys can be sent only after this has succeeded.
  Status open() {
    TRY(connection_.open());
    const std::string token = connection_.new_token("");
    auto created = TRY(connection_.request(
        kInterface, "CreateSession", token,
        g_variant_new("(@a{sv})", platform::portal::options(token, {{"session_handle_token",
                                                                     g_variant_new_string("keys")}})),
        10'000));
    // Kept in the member because the later requests, each key press and the destructor all name
    // the session by this handle.
    session_ = TRY(platform::portal::session_handle_of(created, "press keys"));
    const std::string select = connection_.new_token("");
    // The value 1 for types asks for a keyboard alone, with no pointer or touch screen.
    TRY(connection_.request(kInterface, "SelectDevices", select,
                            g_variant_new("(o@a{sv})", session_.c_str(),
                                          platform::portal::options(select, {{"types", g_variant_new_uint32(1)}})),
                            10'000));
    const std::string start = connection_.new_token("");
    // Gets 60 seconds where the other steps get 10, as this is the step at which a desktop may put
    // a question to the user.
    auto started = TRY(connection_.request(kInterface, "Start", start,
                                           g_variant_new("(os@a{sv})", session_.c_str(), "",
                                                         platform::portal::options(start)),
                                           60'000));
    // A request can be answered properly and still carry a refusal, so the response code is
    // checked apart from the call itself.
    if (started.response != platform::portal::kGranted) return fail("the desktop refused the keyboard");
    return {};
  }
  // The session has to last as long as keys are being pressed, so it is closed here and not at the
  // end of open().
  ~PortalKeyboard() { connection_.close_session(session_, 5000); }

  // Sends one press or release and waits for the portal's answer, so calls made one after another
  // keep their order. Success means the portal took the key, not that a window or shortcut
  // reacted. Each press needs its own release.
  Status key(std::uint32_t keysym, bool pressed) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_.bus(), platform::portal::kBusName, platform::portal::kObjectPath, kInterface,
        "NotifyKeyboardKeysym",
        g_variant_new("(o@a{sv}iu)", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0),
                      static_cast<gint32>(keysym), pressed ? 1u : 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
      // The message is copied before the error that owns it is freed.
      std::string text = error ? error->message : "no answer";
      if (error) g_error_free(error);
      return fail(text);
    }
    g_variant_unref(reply);
    return {};
  }

 private:
  static constexpr const char* kInterface = "org.freedesktop.portal.RemoteDesktop";
  platform::portal::Connection connection_{"press keys", {}, nullptr};
  std::string session_;
};

// Runs the application's core inside the test process, with a fake microphone, a mock service and
// keys in memory; the shortcut portal and the key presses are the desktop's own. The path runs
// from the held keys through the portal to a capture, then to the transcript in the history.
TEST(KdeSession, HoldingTheShortcutDictatesAndLettingGoStops) {
  auto desktop = testing::DesktopSession::wait_for(testing::RealDesktop::kde);
  if (!desktop) GTEST_SKIP() << desktop.error();
  testing::TempDir dir;
  // Points this process at the desktop's session bus. It must come before the hotkey service and
  // the keyboard are created, as both talk to the portal over that bus.
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", desktop->environment().at("DBUS_SESSION_BUS_ADDRESS").c_str());
  testing::MockHollowpeak cloud;
  cloud.answer("/v1/voice/transcribe", {200, R"({"text":"held down","language":"en"})"});
  testing::ScopedEnv cloud_base("HOLLOWPEAK_API_BASE", cloud.base_url().c_str());
  testing::MemoryKeyStore keys{"test-key"};
  testing::FakeAudioBackend microphone;
  microphone.devices = {{"mic", "Microphone"}};
  microphone.default_id = "mic";
  // Three blocks of 9600 samples, 28,800 in all, each sample at 8000 so that the recording is not
  // silence.
  microphone.blocks = std::vector<std::vector<std::int16_t>>(3, std::vector<std::int16_t>(9600, 8000));
  CoreState core;
  ASSERT_TRUE(core.db.init(dir.path()));
  Settings settings;
  settings.engine = "cloud";
  // Nothing is typed into a window; the test finds the text in the history instead.
  settings.auto_inject = false;
  ASSERT_TRUE(update_settings(core.db, settings));
  platform::PortalHotkeyService shortcuts;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  app.platform.audio = &microphone;
  app.platform.keys = &keys;
  app.platform.hotkeys = &shortcuts;
  std::mutex mutex;
  std::vector<std::string> captures;
  // Records the capture states in the order they arrive. The subscription is declared after the
  // mutex and the list it uses, so it is destroyed before them.
  auto subscription = core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != "capture") return;
    std::lock_guard lock(mutex);
    captures.push_back(payload.value("state", ""));
  });
  // Returns a copy made under the lock, so the checks never read the list while an event is being
  // added.
  auto seen = [&] {
    std::lock_guard lock(mutex);
    return captures;
  };

  hotkey::RegisteredShortcut cell;
  // With "ptt" the dictation lasts as long as the keys are held, so both the press and the release
  // must come back from the desktop.
  auto bound = hotkey::set_binding(app, cell, "Alt+Space", "ptt");
  ASSERT_TRUE(bound) << bound.error();
  const auto status = hotkey::get_status(cell);
  EXPECT_TRUE(status.active) << json::dump(to_json(status));
  EXPECT_EQ(status.trigger, "Alt+Space");

  PortalKeyboard keyboard;
  ASSERT_TRUE(keyboard.open());
  // The modifier goes down first and comes up last; otherwise the desktop would see a plain space
  // instead of Alt+Space.
  ASSERT_TRUE(keyboard.key(XKB_KEY_Alt_L, true));
  ASSERT_TRUE(keyboard.key(XKB_KEY_space, true));
  EXPECT_TRUE(testing::eventually([&] { return !seen().empty(); }, 10s)) << "holding Alt+Space started nothing";
  // Held past the keyboard's repeat delay: the desktop repeats Activated.
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(keyboard.key(XKB_KEY_space, false));
  ASSERT_TRUE(keyboard.key(XKB_KEY_Alt_L, false));
  // The whole list is compared, so a repeated Activated that started a second capture would add
  // another "recording" and fail the test.
  const std::vector<std::string> expected = {"recording", "transcribing", "complete"};
  EXPECT_TRUE(testing::eventually([&] { return seen() == expected; }, 20s)) << ::testing::PrintToString(seen());
  auto rows = list_history(**core.db.pool(), std::nullopt);
  ASSERT_TRUE(rows);
  // One hold makes one history row, and its text is the mock service's answer.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text, "held down");
  // Stops the shortcut service while the app, the core and the cell it was bound with still exist.
  shortcuts.shut_down();
}

// Presses keysyms through mutter's own org.gnome.Mutter.RemoteDesktop: a
// keyboard of the compositor's, no portal and no dialog.
class MutterKeyboard {
 public:
  // Opens a connection of its own to the given bus, creates a session and starts it. If connecting
  // or creating fails, session_ stays empty, which ready() reports, so the caller must check that
  // before pressing keys.
  explicit MutterKeyboard(const std::string& bus) {
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        bus.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    GVariant* created = call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                             nullptr);
    if (!created) return;
    const char* path = nullptr;
    // The & in the format borrows the path from the reply instead of copying it, so it must be
    // stored in session_ before the reply is released.
    g_variant_get(created, "(&o)", &path);
    session_ = path;
    g_variant_unref(created);
    if (GVariant* started = call(session_.c_str(), kSession, "Start", nullptr)) g_variant_unref(started);
    // The compositor's new keyboard reaches the seat.
    std::this_thread::sleep_for(500ms);
  }
  ~MutterKeyboard() {
    // Stops the session while the connection it was made on is still open, then releases the
    // connection.
    if (!session_.empty()) {
      if (GVariant* stopped = call(session_.c_str(), kSession, "Stop", nullptr)) g_variant_unref(stopped);
    }
    if (connection_) g_object_unref(connection_);
  }
  bool ready() const { return !session_.empty(); }

  // Holds the keys down in order and lets them go in reverse.
  void chord(const std::vector<std::uint32_t>& keysyms) {
    // For Ctrl+Alt+D this presses Ctrl, Alt, D and releases D, Alt, Ctrl, so the modifiers
    // surround the letter. The pause keeps the whole chord down for a moment.
    for (auto keysym : keysyms) key(keysym, true);
    std::this_thread::sleep_for(100ms);
    for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) key(*it, false);
  }

 private:
  static constexpr const char* kSession = "org.gnome.Mutter.RemoteDesktop.Session";

  // Takes the keysym unsigned and the state as a boolean, where the portal's method of the same
  // name wants a signed number and 0 or 1. A failed call is passed over; the test notices it when
  // the state does not change.
  void key(std::uint32_t keysym, bool pressed) {
    if (GVariant* done = call(session_.c_str(), kSession, "NotifyKeyboardKeysym",
                              g_variant_new("(ub)", keysym, pressed ? TRUE : FALSE))) {
      g_variant_unref(done);
    }
  }
  // Returns null on failure and drops the error text. A reply belongs to the caller, who must
  // release it.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters) {
    if (!connection_) return nullptr;
    return g_dbus_connection_call_sync(connection_, "org.gnome.Mutter.RemoteDesktop", path, interface, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  GDBusConnection* connection_ = nullptr;
  std::string session_;
};

// Asks the bus itself whether some program holds the name. An unanswered question counts as no,
// which suits the polling below.
bool name_owned(const std::string& bus, const char* name) {
  auto reply = testing::bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "NameHasOwner", g_variant_new("(s)", name));
  if (!reply) return false;
  // g_variant_get writes a gboolean, which is an int, so a C++ bool would be too small to receive
  // it.
  gboolean owned = FALSE;
  g_variant_get(*reply, "(b)", &owned);
  g_variant_unref(*reply);
  return owned;
}

TEST(GnomeSession, TheShortcutAddedToGnomeStartsAndStopsADictation) {
  auto desktop = testing::DesktopSession::wait_for(testing::RealDesktop::gnome);
  if (!desktop) GTEST_SKIP() << desktop.error();
  const char* media_keys = "/usr/libexec/gsd-media-keys";
  if (!fs::exists(media_keys)) GTEST_SKIP() << "gnome-settings-daemon is not installed";
  testing::TempDir dir;
  auto environment = desktop->environment();
  const std::string bus = environment.at("DBUS_SESSION_BUS_ADDRESS");
  // GNOME's settings (dconf's database), where its own programs keep them.
  environment["XDG_CONFIG_HOME"] = desktop->config_home().string();
  // GNOME's settings daemon runs custom shortcuts; a session of the test
  // environment may not have started it.
  std::unique_ptr<testing::HelperProcess> daemon;
  // Only one program can own the name, so a daemon is started only where the session has none.
  if (!name_owned(bus, "org.gnome.SettingsDaemon.MediaKeys")) {
    // The shell prints a line and then exec replaces it with the daemon, whose path arrives as $0,
    // so the process held here is the daemon itself and not a shell around it.
    auto started = testing::HelperProcess::start({"/bin/sh", "-c", "echo started; exec \"$0\"", media_keys},
                                                 environment, dir / "media-keys.out");
    ASSERT_TRUE(started) << started.error();
    daemon = std::move(*started);
    // A started process is not yet a listening one; owning the bus name shows that the daemon has
    // got that far.
    ASSERT_TRUE(testing::eventually([&] { return name_owned(bus, "org.gnome.SettingsDaemon.MediaKeys"); },
                                    20s));
  }

  // The application, with a home of its own beside the session's settings.
  auto app_env = environment;
  // Home, data and cache move to the temporary directory, but XDG_CONFIG_HOME stays the desktop's.
  // The application must write the shortcut into the settings that GNOME's daemon reads.
  app_env["HOME"] = dir.path().string();
  app_env["XDG_DATA_HOME"] = (dir / "data").string();
  app_env["XDG_CACHE_HOME"] = (dir / "cache").string();
  // Runs the command line tool in the application's environment, so that both work with the same
  // directories and bus.
  auto ctl = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), MURMURLY_CTL_PATH);
    return testing::run_process(arguments, app_env);
  };
  auto state = [&] { return ctl({"state"}).out; };
  auto application = testing::HelperProcess::start({"/bin/sh", "-c", "echo started; exec \"$0\"", MURMURLY_APP_PATH},
                                                    app_env, dir / "app.out");
  ASSERT_TRUE(application) << application.error();
  // The tool's output ends in a newline, so it belongs to each compared state. Until the
  // application answers, the output differs and the polling goes on.
  ASSERT_TRUE(testing::eventually([&] { return state() == "idle\n"; }, 30s)) << state();

  auto added = ctl({"call", "add_desktop_shortcut", R"({"binding":"Ctrl+Alt+D"})"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  // Looks for a piece of compact JSON, so it depends on "added" being followed directly by "keys".
  EXPECT_NE(added.out.find(R"("added":true,"keys":"Ctrl+Alt+D")"), std::string::npos) << added.out;

  MutterKeyboard keyboard(bus);
  ASSERT_TRUE(keyboard.ready());
  keyboard.chord({XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_d});
  // The chord takes a long way: compositor, settings daemon, a new murmurly-ctl process, then the
  // application. Hence polling with 15 seconds instead of a single look.
  EXPECT_TRUE(testing::eventually([&] { return state() == "recording\n"; }, 15s)) << state();
  std::this_thread::sleep_for(500ms);
  keyboard.chord({XKB_KEY_Control_L, XKB_KEY_Alt_L, XKB_KEY_d});
  // Asks only that the recording ended; which state follows is left open, as this test sets up no
  // speech service.
  EXPECT_TRUE(testing::eventually([&] { return state() != "recording\n"; }, 15s)) << state();

  // The shortcut lives in the desktop's settings, not in the temporary home, so it would remain
  // after the test if it were not removed.
  auto removed = ctl({"call", "remove_desktop_shortcut"});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_NE(removed.out.find(R"("added":false)"), std::string::npos) << removed.out;
  ctl({"quit"});
}

}  // namespace
}  // namespace murmurly

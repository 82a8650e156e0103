// Typing through the desktop's remote-desktop portal, as on GNOME and KDE
// Plasma: a Wayland compositor of the test's own that offers no virtual
// keyboard, and the stand-in portal (tests/support/stand_in_remote_desktop.cpp)
// on a private session bus, which records every key it is sent. The first
// text asks the desktop once, a restart restores the permission with the
// token kept in the keyring, a refusal or a closed dialog keeps the text out
// of other applications until the user asks again, a session the desktop
// closes is opened again, and every character is exactly one keysym press
// and release.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <unicode/utf8.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "account/memory_keystore.h"
#include "account/mock_hollowpeak.h"
#include "app/command_table.h"
#include "fixtures/cloud_dictation_core.h"
#include "fixtures/file_contents.h"
#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wayland_desktop.h"
#include "output/injection.h"
#include "output/typing_status.h"
#include "pipeline/transcribe.h"
#include "platform/linux/portal/remote_desktop_injector.h"
#include "platform/linux/dbus/secret_keystore.h"
#include "platform/linux/wayland/wayland_injector.h"
#include "platform/linux/wayland_session_injector.h"
#include "platform/linux/x11/x11_injector.h"
#include "store/history.h"
#include "store/settings.h"
#include "x11_session.h"

namespace murmurly {
namespace {

using platform::kTypingRefusedText;
using testing::ScopedEnv;

constexpr const char* kNoWayToType =
    "cannot type the text: this Wayland desktop offers no virtual keyboard to type with "
    "(zwp_virtual_keyboard_manager_v1), and the desktop offers no remote-desktop portal to type with "
    "(org.freedesktop.portal.RemoteDesktop)";

platform::TypingStatus typing_by(std::string backend, std::string error = "") {
  platform::TypingStatus status;
  status.backend = std::move(backend);
  status.refused = error == kTypingRefusedText;
  status.error = std::move(error);
  return status;
}

// One keyboard call the desktop received.
struct Key {
  std::string kind;  // "keysym" or "keycode"
  std::int32_t value = 0;
  std::uint32_t state = 0;
};

void append_utf8(std::string& out, char32_t c) {
  char bytes[U8_MAX_LENGTH];
  std::int32_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, static_cast<UChar32>(c));
  out.append(bytes, static_cast<std::size_t>(length));
}

// What the keys type where each is a press followed by its release and
// nothing else: Return and Tab as "\n" and "\t". Anything else shows as
// <...> in the text, so that a comparison names it.
std::string typed_text(const std::vector<Key>& keys) {
  std::string text;
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    const Key& press = keys[i];
    if (press.kind != "keysym" || press.state != 1 || i + 1 == keys.size() || keys[i + 1].kind != "keysym" ||
        keys[i + 1].value != press.value || keys[i + 1].state != 0) {
      text += "<not a keysym press and release: " + press.kind + " " + std::to_string(press.value) + ">";
      continue;
    }
    if (press.value == XKB_KEY_Return) {
      text += '\n';
    } else if (press.value == XKB_KEY_Tab) {
      text += '\t';
    } else if (const char32_t c = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(press.value)); c != 0) {
      append_utf8(text, c);
    } else {
      text += "<keysym " + std::to_string(press.value) + ">";
    }
  }
  return text;
}

using testing::read_file;

// A Wayland session as on GNOME and KDE: a compositor without virtual
// keyboards, no X display, and a desktop portal on the session bus.
class PortalTyping : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::PrivateBus::start(dir.path());
    ASSERT_TRUE(started) << started.error();
    bus = std::move(*started);
    bus_env = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str());
    auto compositor_started = testing::start_bare_compositor(dir.path());
    ASSERT_TRUE(compositor_started) << compositor_started.error();
    compositor = std::move(*compositor_started);
    wayland_env = std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", (dir / testing::kBareDisplay).c_str());
  }

  void start_portal() {
    auto started = testing::HelperProcess::start({MURMURLY_STAND_IN_PORTAL}, {}, dir / "portal.out");
    ASSERT_TRUE(started) << started.error();
    portal = std::move(*started);
  }

  // The typist the application makes on such a desktop.
  std::unique_ptr<platform::WaylandSessionInjector> typist(std::shared_ptr<platform::KeyStore> keys) {
    return std::make_unique<platform::WaylandSessionInjector>(
        std::make_shared<platform::X11TextInjector>(platform::X11TextInjector::OnXwayland{}),
        std::make_shared<platform::VirtualKeyboardInjector>(),
        std::make_shared<platform::RemoteDesktopInjector>(std::move(keys)));
  }

  // Calls the stand-in's test interface.
  GVariant* steer(const char* method, GVariant* parameters = nullptr) {
    auto reply = testing::bus_call(bus->address(), "org.freedesktop.portal.Desktop", "/dev/murmurly/test/portal",
                                   "dev.murmurly.test.StandInRemoteDesktop", method, parameters);
    EXPECT_TRUE(reply) << reply.error();
    return reply ? *reply : nullptr;
  }
  void steer_and_forget(const char* method, GVariant* parameters = nullptr) {
    if (GVariant* reply = steer(method, parameters)) g_variant_unref(reply);
  }
  void answer_start_with(std::uint32_t response) { steer_and_forget("AnswerStartWith", g_variant_new("(u)", response)); }

  // How many times the desktop has asked the user.
  std::uint32_t dialogs() {
    std::uint32_t count = 0;
    if (GVariant* reply = steer("Dialogs")) {
      g_variant_get(reply, "(u)", &count);
      g_variant_unref(reply);
    }
    return count;
  }

  std::vector<Key> keys() {
    std::vector<Key> out;
    GVariant* reply = steer("Keys");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply, "(a(siu))", &iter);
    const char* kind = nullptr;
    Key key;
    while (g_variant_iter_next(iter, "(&siu)", &kind, &key.value, &key.state)) {
      key.kind = kind;
      out.push_back(key);
    }
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return out;
  }

  // The options of every SelectDevices, each value as GVariant prints it.
  std::vector<std::map<std::string, std::string>> selections() {
    std::vector<std::map<std::string, std::string>> out;
    GVariant* reply = steer("Selections");
    if (!reply) return out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* options = g_variant_get_child_value(list, i);
      std::map<std::string, std::string> entries;
      GVariantIter iter;
      g_variant_iter_init(&iter, options);
      const char* key = nullptr;
      GVariant* value = nullptr;
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        gchar* printed = g_variant_print(value, TRUE);
        entries[key] = printed;
        g_free(printed);
        g_variant_unref(value);
      }
      out.push_back(std::move(entries));
      g_variant_unref(options);
    }
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }

  std::vector<std::string> strings(const char* method, const char* type) {
    std::vector<std::string> out;
    GVariant* reply = steer(method);
    if (!reply) return out;
    GVariant* list = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, list);
    const char* item = nullptr;
    while (g_variant_iter_next(&iter, type, &item)) out.emplace_back(item);
    g_variant_unref(list);
    g_variant_unref(reply);
    return out;
  }
  std::vector<std::string> issued_tokens() { return strings("IssuedTokens", "&s"); }
  std::vector<std::string> started_sessions() { return strings("StartedSessions", "&o"); }

  testing::TempDir dir;
  std::unique_ptr<testing::PrivateBus> bus;
  std::unique_ptr<ScopedEnv> bus_env;
  std::unique_ptr<testing::HelperProcess> compositor;
  std::unique_ptr<ScopedEnv> wayland_env;
  ScopedEnv no_x{"DISPLAY", nullptr};
  std::unique_ptr<testing::HelperProcess> portal;
  std::shared_ptr<testing::MemoryKeyStore> grants = std::make_shared<testing::MemoryKeyStore>();
};

TEST_F(PortalTyping, TheFirstTextAsksOnceForTheKeyboardAloneAndEveryTextUsesThatSession) {
  start_portal();
  auto t = typist(grants);
  EXPECT_EQ(t->typing_status(), typing_by(platform::kRemoteDesktopBackend));
  EXPECT_EQ(dialogs(), 0u) << "choosing the backend asks nothing";

  ASSERT_TRUE(injection::inject(t.get(), "Hello "));
  ASSERT_TRUE(injection::inject(t.get(), "world"));
  EXPECT_EQ(typed_text(keys()), "Hello world");
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(started_sessions().size(), 1u);
  const std::vector<std::map<std::string, std::string>> selected = {
      {{"types", "uint32 1"}, {"persist_mode", "uint32 2"}}};
  EXPECT_EQ(selections(), selected);
  const auto tokens = issued_tokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(grants->get().value(), tokens[0]);
}

// Each token is good for one use: the one a start used is replaced by the
// one the desktop hands back.
TEST_F(PortalTyping, ARestartRestoresThePermissionWithTheStoredTokenWithoutAsking) {
  start_portal();
  ASSERT_TRUE(injection::inject(typist(grants).get(), "before the restart"));
  EXPECT_TRUE(started_sessions().empty()) << "the session ends with the process";
  ASSERT_TRUE(injection::inject(typist(grants).get(), ", after it"));

  EXPECT_EQ(typed_text(keys()), "before the restart, after it");
  EXPECT_EQ(dialogs(), 1u);
  const auto tokens = issued_tokens();
  ASSERT_EQ(tokens.size(), 2u);
  const auto selected = selections();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[1].at("restore_token"), "'" + tokens[0] + "'");
  EXPECT_EQ(grants->get().value(), tokens[1]);
}

// Interface version 1 (xdg-desktop-portal before 1.17) knows no
// persistence: it is not asked for, the desktop asks at every start, and
// the keyring is not touched.
TEST_F(PortalTyping, WhereTheInterfaceCannotPersistTheDesktopAsksAtEveryStart) {
  start_portal();
  steer_and_forget("SetVersion", g_variant_new("(u)", 1u));
  grants = std::make_shared<testing::MemoryKeyStore>("left alone");
  ASSERT_TRUE(injection::inject(typist(grants).get(), "one"));
  ASSERT_TRUE(injection::inject(typist(grants).get(), " two"));

  EXPECT_EQ(typed_text(keys()), "one two");
  EXPECT_EQ(dialogs(), 2u);
  const std::map<std::string, std::string> keyboard_alone = {{"types", "uint32 1"}};
  EXPECT_EQ(selections(), std::vector(2, keyboard_alone));
  EXPECT_EQ(grants->get().value(), "left alone");
}

TEST_F(PortalTyping, ARefusalOrAClosedDialogFailsWithoutTypingUntilTheUserAsksAgain) {
  start_portal();
  struct Case {
    const char* name;
    std::uint32_t response;
  };
  const Case cases[] = {{"the user refuses", 2}, {"the user closes the dialog", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No token from the case before: the desktop asks.
    auto t = typist(std::make_shared<testing::MemoryKeyStore>());
    const auto asked_before = dialogs();
    const auto keys_before = keys().size();
    answer_start_with(c.response);

    for (const char* text : {"first", "second"}) {
      auto typed = injection::inject(t.get(), text);
      ASSERT_FALSE(typed) << text;
      EXPECT_EQ(typed.error(), kTypingRefusedText);
    }
    EXPECT_EQ(dialogs(), asked_before + 1) << "a refusal is not asked again by itself";
    EXPECT_EQ(keys().size(), keys_before);
    EXPECT_TRUE(started_sessions().empty());
    EXPECT_EQ(t->typing_status(), typing_by(platform::kRemoteDesktopBackend, kTypingRefusedText));

    // Asked again, refused again.
    auto again = t->ask_permission();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kTypingRefusedText);
    EXPECT_EQ(dialogs(), asked_before + 2);

    answer_start_with(0);
    ASSERT_TRUE(t->ask_permission());
    EXPECT_EQ(dialogs(), asked_before + 3);
    EXPECT_EQ(t->typing_status(), typing_by(platform::kRemoteDesktopBackend));
    ASSERT_TRUE(injection::inject(t.get(), "allowed"));
    EXPECT_EQ(dialogs(), asked_before + 3);
    const auto now = keys();
    EXPECT_EQ(typed_text({now.begin() + static_cast<std::ptrdiff_t>(keys_before), now.end()}), "allowed");
  }
}

// The desktop may end the session (the user stops it from the desktop's
// indicator): the next text opens a new one with the latest token, and the
// Closed signal need not have arrived before it.
TEST_F(PortalTyping, ASessionTheDesktopClosesIsOpenedAgain) {
  start_portal();
  auto t = typist(grants);
  ASSERT_TRUE(injection::inject(t.get(), "one "));
  steer_and_forget("CloseSessions");
  ASSERT_TRUE(testing::eventually([&] { return started_sessions().empty(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(injection::inject(t.get(), "two "));
  steer_and_forget("CloseSessions");
  ASSERT_TRUE(injection::inject(t.get(), "three"));

  EXPECT_EQ(typed_text(keys()), "one two three");
  EXPECT_EQ(dialogs(), 1u);
  EXPECT_EQ(started_sessions().size(), 1u);
  const auto tokens = issued_tokens();
  const auto selected = selections();
  ASSERT_EQ(selected.size(), 3u);
  ASSERT_EQ(tokens.size(), 3u);
  EXPECT_EQ(selected[1].at("restore_token"), "'" + tokens[0] + "'");
  EXPECT_EQ(selected[2].at("restore_token"), "'" + tokens[1] + "'");
}

TEST_F(PortalTyping, EveryCharacterIsOneKeysymPressAndReleaseWithoutModifiers) {
  start_portal();
  auto t = typist(grants);
  // Named keysyms where there are (the user's layout names its keys' characters
  // so), the Unicode range elsewhere, line breaks as Return.
  // Typed, not pasted: that is what the insert method "type" asks.
  const injection::InsertOptions typed{"type", platform::PasteKeys::ctrl_v};
  ASSERT_TRUE(injection::inject(t.get(), "€α🙂日\nÄa", typed));
  const std::vector<std::int32_t> expected = {0x20ac, 0x7e1, 0x0101f642, 0x010065e5, 0xff0d, 0xc4, 0x61};
  std::vector<std::int32_t> pressed;
  for (const auto& key : keys()) {
    EXPECT_EQ(key.kind, "keysym");
    if (key.state == 1) pressed.push_back(key.value);
  }
  EXPECT_EQ(pressed, expected);

  const std::string mixed =
      "Ärger über Öl — 日本語 ✓ 🙂\nZweite Zeile:\t€ α ß ĳ ﬁ Ω\r\nEnde 🇩🇪 e\u0301 👩‍👩‍👧 ";
  std::string long_text;
  for (int i = 0; i < 6; ++i) long_text += mixed;
  const auto before = keys().size();
  ASSERT_TRUE(injection::inject(t.get(), long_text, typed));
  const auto all = keys();
  std::string expected_text = long_text;
  for (std::size_t at; (at = expected_text.find("\r\n")) != std::string::npos;) expected_text.erase(at, 1);
  EXPECT_EQ(typed_text({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}), expected_text);
}

TEST_F(PortalTyping, TheBackendIsChosenOnceAndSaidOnce) {
  start_portal();
  auto t = typist(grants);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t->typing_status().backend, platform::kRemoteDesktopBackend);
  ASSERT_TRUE(injection::inject(t.get(), "typed"));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[murmurly] typing through the desktop's remote-desktop portal\n");
}

TEST_F(PortalTyping, WithoutAPortalTheTextSaysWhyNothingCanType) {
  auto t = typist(grants);
  EXPECT_EQ(t->typing_status(), typing_by("", kNoWayToType));
  auto typed = injection::inject(t.get(), "hello");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), kNoWayToType);
  // Chosen once: a portal that comes later is not used.
  start_portal();
  auto again = injection::inject(t.get(), "hello");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kNoWayToType);
  EXPECT_EQ(dialogs(), 0u);
}

// sway offers a virtual keyboard, which comes first: the portal is never
// asked.
TEST_F(PortalTyping, ADesktopWithAVirtualKeyboardTypesWithItAndLeavesThePortalAlone) {
  if (!testing::have_wayland_desktop()) GTEST_SKIP() << testing::kNeedsWaylandDesktop;
  start_portal();
  ScopedEnv sway("WAYLAND_DISPLAY", testing::wayland_session_environment().at("WAYLAND_DISPLAY").c_str());
  auto t = typist(grants);
  EXPECT_EQ(t->typing_status(), typing_by(platform::kVirtualKeyboardBackend));
  EXPECT_TRUE(selections().empty());
}

Result<Json> run_command(AppHandle& app, std::string_view name) {
  for (const auto& spec : command_table()) {
    if (spec.name == name) return spec.run(app, Json::object());
  }
  return fail("no such command");
}

// A whole dictation the desktop refuses to type: the text is recognised and
// kept in the history as not typed, standard error says why in one line, the
// pages hear of the refusal, and asking again from Settings lets the next
// dictation type.
TEST_F(PortalTyping, ARefusedDictationStaysInTheHistoryAndSettingsCanAskAgain) {
  start_portal();
  answer_start_with(2);
  testing::MockHollowpeak service;
  service.answer("/v1/voice/transcribe", {200, R"({"text":"Grüße aus dem Diktat"})"});
  testing::CloudDictationCore dictation(service.base_url(), dir.path());
  ASSERT_TRUE(dictation.start(/*type_results=*/true));
  // Typed key by key, so that the refusal concerns the text itself.
  auto settings = *get_settings(dictation.core.db);
  settings.insert_method = "type";
  ASSERT_TRUE(update_settings(dictation.core.db, settings));
  auto t = typist(grants);
  dictation.app.platform.injector = t.get();
  std::mutex mutex;
  std::vector<Json> statuses;
  auto subscription = dictation.core.events.subscribe([&](const std::string& name, const Json& payload) {
    if (name != injection::kTypingStatusEvent) return;
    std::lock_guard lock(mutex);
    statuses.push_back(payload);
  });
  auto status = run_command(dictation.app, "get_typing_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"backend", "remote-desktop-portal"},
                           {"refused", false},
                           {"error", nullptr},
                           {"insert", "type"},
                           {"clipboardRestored", nullptr}}));

  ::testing::internal::CaptureStderr();
  auto text = transcribe::run_transcription(dictation.app, std::vector<float>(16000, 0.25f), 1000);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("[murmurly] dictation not typed: ") + kTypingRefusedText + "\n");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "Grüße aus dem Diktat");
  const Json refused = {{"backend", "remote-desktop-portal"},
                        {"refused", true},
                        {"error", kTypingRefusedText},
                        {"insert", "type"},
                        {"clipboardRestored", nullptr}};
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses, std::vector<Json>{refused});
  }

  answer_start_with(0);
  auto asked = run_command(dictation.app, "ask_typing_permission");
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(*asked, *status);
  ASSERT_TRUE(transcribe::run_transcription(dictation.app, std::vector<float>(16000, 0.25f), 1000));
  EXPECT_EQ(typed_text(keys()), "Grüße aus dem Diktat");
  EXPECT_EQ(dialogs(), 2u);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(statuses, (std::vector<Json>{refused, *status}));
  }
  auto rows = list_history(**dictation.core.db.pool(), std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) EXPECT_EQ(row.text, "Grüße aus dem Diktat");
  // Newest first.
  EXPECT_TRUE((*rows)[0].injected);
  EXPECT_FALSE((*rows)[1].injected);
}

// With the keyring of the desktop session (gnome-keyring here): the token
// lands there, serves the next start, and is written nowhere else: not in
// the configuration folder and its database, not on standard error, not in
// an event the pages hear.
TEST_F(PortalTyping, TheTokenLivesInTheKeyringAloneAndServesTheNextStart) {
  auto keyring = testing::PrivateKeyring::start(*bus, dir / "keyring-home");
  ASSERT_TRUE(keyring) << keyring.error();
  start_portal();
  testing::MockHollowpeak service;
  service.answer("/v1/voice/transcribe", {200, R"({"text":"kept secret"})"});
  testing::CloudDictationCore dictation(service.base_url(), dir / "config");
  std::filesystem::create_directories(dir / "config");
  ASSERT_TRUE(dictation.start(/*type_results=*/true));
  std::mutex mutex;
  std::string heard;
  auto subscription = dictation.core.events.subscribe([&](const std::string& name, const Json& payload) {
    std::lock_guard lock(mutex);
    heard += name + " " + payload.dump() + "\n";
  });

  ::testing::internal::CaptureStderr();
  for (int start = 0; start < 2; ++start) {
    auto t = typist(std::make_shared<platform::SecretKeyStore>(platform::typing_permission_item()));
    dictation.app.platform.injector = t.get();
    ASSERT_TRUE(run_command(dictation.app, "get_typing_status"));
    ASSERT_TRUE(transcribe::run_transcription(dictation.app, std::vector<float>(16000, 0.25f), 1000));
    dictation.app.platform.injector = nullptr;
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(typed_text(keys()), "kept secretkept secret");
  EXPECT_EQ(dialogs(), 1u);

  const auto tokens = issued_tokens();
  ASSERT_EQ(tokens.size(), 2u);
  auto stored = platform::SecretKeyStore(platform::typing_permission_item()).get();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, tokens[1]);
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file() && !entry.path().string().starts_with((*keyring)->keyrings().string())) {
      files.push_back(entry.path());
    }
  }
  EXPECT_TRUE(std::ranges::any_of(files, [](const auto& path) { return path.filename() == "murmurly.sqlite"; }));
  for (const auto& token : tokens) {
    for (const auto& file : files) EXPECT_EQ(read_file(file).find(token), std::string::npos) << file;
    EXPECT_EQ(err.find(token), std::string::npos);
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard.find(token), std::string::npos);
  }
}

}  // namespace
}  // namespace murmurly

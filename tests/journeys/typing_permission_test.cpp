// The real application on a desktop like GNOME's: a Wayland session whose
// compositor offers no virtual keyboard (and no layer-shell, so the windows
// stay on X11), with the desktop portal on the session bus (the stand-in, on
// a private bus with a keyring of its own). Settings says the dictations are
// typed through the remote-desktop portal; once the desktop has refused, it
// shows the refusal and asks the desktop again when told to.
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fixtures/helper_process.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wayland_desktop.h"
#include "journey.h"
#include "platform/linux/portal/remote_desktop_injector.h"

namespace murmurly::testing {
namespace {

class TypingPermission : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    ASSERT_TRUE(display && *display) << "these tests need an X display: run them under scripts/with-test-env.sh";
    auto bus_started = PrivateBus::start(dir.path());
    ASSERT_TRUE(bus_started) << bus_started.error();
    bus = std::move(*bus_started);
    auto keyring_started = PrivateKeyring::start(*bus, dir / "keyring");
    ASSERT_TRUE(keyring_started) << keyring_started.error();
    keyring = std::move(*keyring_started);
    auto portal_started = HelperProcess::start({MURMURLY_STAND_IN_PORTAL}, {{"DBUS_SESSION_BUS_ADDRESS", bus->address()}},
                                               dir / "portal.out");
    ASSERT_TRUE(portal_started) << portal_started.error();
    portal = std::move(*portal_started);
    auto compositor_started = start_bare_compositor(dir.path());
    ASSERT_TRUE(compositor_started) << compositor_started.error();
    compositor = std::move(*compositor_started);
    launched.start({{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                    {"WAYLAND_DISPLAY", (dir / kBareDisplay).string()},
                    {"XDG_SESSION_TYPE", "wayland"}});
    ASSERT_FALSE(HasFatalFailure());
    Page page(app(), "main");
    if (wait_for_layout(page) == "layout-onboarding") page.click_later("onboarding-skip");
    page.expect("layout-main");
  }

  void TearDown() override {
    if (HasFailure() && launched.app) std::cerr << "--- program output ---\n" << app().process().log() << "---\n";
  }

  RunningApp& app() { return *launched.app; }

  void steer(const char* method, GVariant* parameters = nullptr) {
    auto reply = bus_call(bus->address(), "org.freedesktop.portal.Desktop", "/dev/murmurly/test/portal",
                          "dev.murmurly.test.StandInRemoteDesktop", method, parameters);
    ASSERT_TRUE(reply) << reply.error();
    g_variant_unref(*reply);
  }

  std::uint32_t dialogs() {
    auto reply = bus_call(bus->address(), "org.freedesktop.portal.Desktop", "/dev/murmurly/test/portal",
                          "dev.murmurly.test.StandInRemoteDesktop", "Dialogs");
    EXPECT_TRUE(reply) << reply.error();
    std::uint32_t count = 0;
    if (reply) {
      g_variant_get(*reply, "(u)", &count);
      g_variant_unref(*reply);
    }
    return count;
  }

  TempDir dir;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<PrivateKeyring> keyring;
  std::unique_ptr<HelperProcess> portal;
  std::unique_ptr<HelperProcess> compositor;
  LaunchedApp launched;
};

TEST_F(TypingPermission, SettingsShowsThePortalARefusalAndAsksTheDesktopAgain) {
  Page main(app(), "main");
  main.click("nav-settings");
  main.expect("view-settings");
  main.expect("settings-typing-backend",
              Json{{"text", "Typing into other applications: through the desktop's remote-desktop portal"}});
  main.expect_absent("settings-typing-ask", 0ms);
  EXPECT_EQ(dialogs(), 0u) << "showing how it types asks the desktop nothing";

  // The desktop asks, and the user refuses (as at a dictation's first text).
  steer("AnswerStartWith", g_variant_new("(u)", 2u));
  auto refused = app().invoke("main", "ask_typing_permission");
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->value("ok", true), false) << json::dump(*refused);
  EXPECT_EQ(refused->value("value", std::string()), platform::kTypingRefusedText);
  main.expect("settings-typing-error", Json{{"text", platform::kTypingRefusedText}});
  main.expect("settings-typing-ask", Json{{"text", "Ask the desktop again"}});
  screenshot(app(), "main", "settings-typing-refused");

  // Asked again from Settings, the user allows it.
  steer("AnswerStartWith", g_variant_new("(u)", 0u));
  main.click("settings-typing-ask");
  main.expect_absent("settings-typing-ask");
  main.expect_absent("settings-typing-error", 0ms);
  main.expect("settings-typing-backend",
              Json{{"text", "Typing into other applications: through the desktop's remote-desktop portal"}});
  EXPECT_EQ(dialogs(), 2u);
  EXPECT_EQ(member(core_call(app(), "get_typing_status"), "refused"), false);
}

}  // namespace
}  // namespace murmurly::testing

#include "stand_in_tray.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "bus_names.h"

namespace murmurly::testing {

using namespace std::chrono_literals;

namespace {

// Takes over the reference to `reply` and releases it. "&s" lends pointers into the reply, so the
// strings are copied into `found` before the unref.
std::vector<std::string> strings_of(GVariant* reply) {
  std::vector<std::string> found;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(as)", &iter);
  const char* text = nullptr;
  while (g_variant_iter_next(iter, "&s", &text)) found.emplace_back(text);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

}  // namespace

Result<std::unique_ptr<StandInTray>> StandInTray::start(const std::filesystem::path& program,
                                                        const std::filesystem::path& log, bool with_host) {
  TRY(wait_until_unowned("org.kde.StatusNotifierWatcher"));
  TRY(wait_until_unowned("org.freedesktop.Notifications"));
  Launch launch;
  launch.executable = program;
  if (with_host) launch.arguments = {"--host"};
  launch.log_file = log;
  launch.is_application = false;
  auto process = TRY(AppProcess::start(launch));
  // Polls the log every 20 ms and gives up after about 10 seconds, or at once if the process has
  // ended. The log goes into the error, since it is the only trace of why the program did not
  // start.
  for (auto waited = 0ms; process.log().find("ready\n") == std::string::npos; waited += 20ms) {
    if (waited > 10s || !process.running()) return fail("the stand-in tray did not start: " + process.log());
    std::this_thread::sleep_for(20ms);
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    return fail("no session bus: " + text);
  }
  // The constructor is private, so `std::make_unique` cannot reach it.
  return std::unique_ptr<StandInTray>(new StandInTray(std::move(process), bus));
}

// Drops only this object's reference: `g_bus_get_sync` hands out a connection shared by the whole
// process, which must not be closed here.
StandInTray::~StandInTray() { g_object_unref(bus_); }

// On success the caller owns the reply and must unref it. Floating `arguments` are consumed by the
// call, so callers never release them. With a null `reply_type` the reply's type is not checked;
// otherwise a mismatch arrives as an error, which lets callers unpack without checking again. The
// wait is limited to 10 seconds.
Result<GVariant*> StandInTray::call(const char* method, GVariant* arguments, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, "org.kde.StatusNotifierWatcher", "/dev/murmurly/test/tray",
                                                "dev.murmurly.test.StandInTray", method, arguments,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (!reply) {
    std::string text = fmt::format("{}: {}", method, error->message);
    g_error_free(error);
    return fail(text);
  }
  return reply;
}

Status StandInTray::set_host(bool present) {
  // The reply carries nothing of interest but is still owned here, hence the unref.
  g_variant_unref(TRY(call("SetHost", g_variant_new("(b)", present), nullptr)));
  return {};
}

Result<std::vector<std::string>> StandInTray::items() { return strings_of(TRY(call("Items", nullptr, "(as)"))); }

Result<std::vector<std::string>> StandInTray::menu_labels() {
  return strings_of(TRY(call("MenuLabels", nullptr, "(as)")));
}

Status StandInTray::click(const std::string& label) {
  g_variant_unref(TRY(call("Click", g_variant_new("(s)", label.c_str()), nullptr)));
  return {};
}

Result<std::string> StandInTray::tooltip() {
  GVariant* reply = TRY(call("ItemProperty", g_variant_new("(s)", "ToolTip"), "(v)"));
  GVariant* value = nullptr;
  // The property arrives wrapped in a variant; unpacking it gives a second reference, released
  // separately below.
  g_variant_get(reply, "(v)", &value);
  const char *icon = nullptr, *title = nullptr, *description = nullptr;
  // The null skips the tooltip's pictures. The borrowed strings live only as long as `value`, so
  // the text is formatted before the unref.
  g_variant_get(value, "(&s@a(iiay)&s&s)", &icon, nullptr, &title, &description);
  std::string text = fmt::format("{}: {}", title, description);
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

Result<std::pair<std::size_t, int>> StandInTray::icon_pixmaps() {
  GVariant* reply = TRY(call("ItemProperty", g_variant_new("(s)", "IconPixmap"), "(v)"));
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::pair<std::size_t, int> found{g_variant_n_children(value), 0};
  // Reads only the first integer of the first picture and skips the rest. The guard matters
  // because asking for a child that does not exist is a GLib error; without pictures the result is
  // {0, 0}.
  if (found.first > 0) g_variant_get_child(value, 0, "(ii@ay)", &found.second, nullptr, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return found;
}

Result<std::vector<std::pair<std::string, std::string>>> StandInTray::notifications() {
  GVariant* reply = TRY(call("Notifications", nullptr, "(a(ss))"));
  std::vector<std::pair<std::string, std::string>> found;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(ss))", &iter);
  const char *summary = nullptr, *body = nullptr;
  while (g_variant_iter_next(iter, "(&s&s)", &summary, &body)) found.emplace_back(summary, body);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return found;
}

}  // namespace murmurly::testing

// The Linux desktop shell: GTK 3 windows showing WebKitGTK pages.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <fmt/format.h>

#include "platform/linux/shell/app_instance.h"
#include "platform/linux/shell/app_origin.h"
#include "platform/linux/shell/bridge_protocol.h"
#include "platform/linux/shell/file_drop.h"
#include "platform/linux/shell/main_thread.h"
#include "platform/linux/shell/overlay_placement.h"
#include "platform/linux/shell/page_bridge.h"
#include "platform/linux/shell/page_view.h"
#include "platform/linux/shell/status_item.h"
#include "platform/linux/shell/test_control.h"
#include "platform/linux/shell/web_context.h"
#include "platform/linux/shell/window_backend.h"
#include "platform/linux/shell/window_icon.h"
#include "platform/linux/shell/window_spec.h"
#include "platform/paths.h"
#include "platform/shell.h"

namespace murmurly::platform {
namespace gtk {
namespace {

// Work held back for the first paint starts at the latest this long after the
// shell, even when the main page has not loaded by then (it may never load).
constexpr guint kFirstPaintPatienceMs = 1500;

// Under test control only: the main window's page is never loaded, so tests
// can show what works without it.
constexpr const char* kHoldMainPageVariable = "MURMURLY_TEST_HOLD_MAIN_PAGE";

// How long a start at login waits for the desktop's tray to show the
// application before it shows the main window after all.
constexpr guint kTrayPatienceMs = 10'000;

// Kept in the configuration folder once the user has been told that closing
// the window leaves the application running in the tray: they are told once.
constexpr const char* kTrayNoticeFile = "tray-notice-shown";
constexpr const char* kTrayNoticeSummary = "Murmurly is still running";
constexpr const char* kTrayNoticeBody =
    "Murmurly keeps running in the tray, and your shortcut still works. Choose Quit in its menu to end it.";

// Everything the shell owns. Work from other threads reaches it only through
// a weak reference that is locked on the main thread.
struct ShellState {
  explicit ShellState(ShellConfig shell_config) : config(std::move(shell_config)), bridge(config, main_thread) {}
  ~ShellState() {
    // Other programs' calls stop first; the control connections and the
    // windows go before the web context.
    tray.reset();
    instance.reset();
    control.reset();
    next_overlay.reset();
    overlay.reset();
    main.reset();
  }

  std::shared_ptr<PageView> page(std::string_view label) const {
    if (label == "main") return main;
    if (label == "overlay") return overlay;
    return nullptr;
  }

  ShellConfig config;
  MainThread main_thread;
  PageBridge bridge;
  WebEnvironment web;
  std::shared_ptr<PageView> main;
  std::shared_ptr<PageView> overlay;
  // The overlay's page loading in a web process of its own, while the window
  // is in the tray; it takes the overlay's place once loaded.
  std::shared_ptr<PageView> next_overlay;
  std::unique_ptr<TestControl> control;
  std::unique_ptr<AppInstance> instance;
  std::unique_ptr<StatusItem> tray;
  ScreenEdge overlay_edge = ScreenEdge::bottom;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop{g_main_loop_new(nullptr, FALSE), g_main_loop_unref};
  bool main_closed = false;
  bool past_first_paint = false;
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(std::shared_ptr<ShellState> state) : state_(std::move(state)) {}

  Status run() override {
    if (!state_->main_closed) g_main_loop_run(state_->loop.get());
    return {};
  }

  void quit() override {
    state_->main_thread.run([weak = std::weak_ptr(state_)] {
      if (auto state = weak.lock()) g_main_loop_quit(state->loop.get());
    });
  }

  void broadcast(const std::string& event, const Json& payload) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), script = emit_script(event, payload)] {
      auto state = weak.lock();
      if (!state) return;
      // The main window's page is gone while the window is in the tray.
      for (const auto& page : {state->main, state->overlay}) {
        if (page && page->shows_app_page()) page->evaluate(script);
      }
    });
  }

  void show_dictation_state(std::string_view state) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), state = std::string(state)] {
      auto alive = weak.lock();
      if (!alive) return;
      if (alive->instance && alive->instance->door()) alive->instance->door()->set_state(state);
      if (alive->tray) alive->tray->set_state(state);
    });
  }

  bool exists(std::string_view label) override { return label == "main" || label == "overlay"; }

  void show(std::string_view label) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), label = std::string(label)] {
      auto state = weak.lock();
      auto page = state ? state->page(label) : nullptr;
      if (!page) return;
      // Placed each time it appears, not while it shows: it stays put for a
      // whole dictation.
      if (label == "overlay" && !gtk_widget_get_visible(GTK_WIDGET(page->window())))
        place_overlay(page->window(), page->spec().width, page->spec().height, state->overlay_edge);
      page->show(/*take_focus=*/false);
    });
  }

  void place(std::string_view label, ScreenEdge edge) override {
    if (label != "overlay") return;
    state_->main_thread.run([weak = std::weak_ptr(state_), edge] {
      if (auto state = weak.lock()) state->overlay_edge = edge;
    });
  }

  void hide(std::string_view label) override {
    with_page(label, [](PageView& page) { page.hide(); });
  }

 private:
  template <class F>
  void with_page(std::string_view label, F action) {
    if (!exists(label)) return;
    state_->main_thread.run([weak = std::weak_ptr(state_), label = std::string(label), action] {
      auto state = weak.lock();
      if (!state) return;
      if (auto page = state->page(label)) action(*page);
    });
  }

  std::shared_ptr<ShellState> state_;
};

Status check_pages(const ShellConfig& config) {
  if (!config.find_asset) return fail("the shell was given no pages");
  for (const auto& spec : {main_window_spec(), overlay_window_spec()}) {
    if (!config.find_asset(spec.page)) {
      return fail(fmt::format("the application's pages are incomplete: {} is missing", spec.page));
    }
  }
  return {};
}

void main_window_closed(const std::shared_ptr<ShellState>& state);

Result<std::shared_ptr<PageView>> create_page(const std::shared_ptr<ShellState>& state, WindowSpec spec,
                                              WebKitWebView* related) {
  auto on_message = [weak = std::weak_ptr(state)](PageView& page, std::string text) {
    if (auto alive = weak.lock()) alive->bridge.handle(page, text);
  };
  auto on_close = [weak = std::weak_ptr(state)] {
    if (auto alive = weak.lock()) main_window_closed(alive);
  };
  const bool takes_files = spec.label == "main";
  auto page = PageView::create(std::move(spec), state->web.context.get(), state->web.settings.get(), related,
                               std::move(on_message), std::move(on_close));
  if (takes_files) {
    accept_file_drops(GTK_WIDGET(page->web_view()), [weak = std::weak_ptr(state)](DroppedFiles files) {
      auto alive = weak.lock();
      if (alive && alive->config.on_files_dropped)
        alive->config.on_files_dropped(std::move(files.paths), std::move(files.others));
    });
  }
  return page;
}

// Runs `action` once the main loop is idle: for what must not happen inside
// the signal handler that asks for it (a window's own close handler must not
// destroy the window).
void when_idle(const std::shared_ptr<ShellState>& state, std::function<void(ShellState&)> action) {
  struct Later {
    std::weak_ptr<ShellState> state;
    std::function<void(ShellState&)> action;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        if (auto alive = later->state.lock()) later->action(*alive);
        return G_SOURCE_REMOVE;
      },
      new Later{state, std::move(action)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// The first time the window goes to the tray, the desktop says where the
// application went; remembered once the notice has been shown.
void tell_once_about_tray(const std::shared_ptr<ShellState>& state) {
  if (state->config.config_dir.empty() || !state->instance || !state->instance->connection()) return;
  const auto marker = std::filesystem::path(state->config.config_dir) / kTrayNoticeFile;
  std::error_code ignored;
  if (std::filesystem::exists(marker, ignored)) return;
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kAppIdentifier));
  const char* no_actions[] = {nullptr};
  g_dbus_connection_call(
      state->instance->connection(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "Notify",
      g_variant_new("(susss^as@a{sv}i)", "Murmurly", 0u, kAppIdentifier, kTrayNoticeSummary, kTrayNoticeBody,
                    no_actions, g_variant_builder_end(&hints), -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::filesystem::path> shown_marker(static_cast<std::filesystem::path*>(data));
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        // Without a notification service nothing was shown: the next time tries again.
        if (!reply) return;
        g_variant_unref(reply);
        std::ofstream(*shown_marker) << "";
      },
      new std::filesystem::path(marker));
}

// The window goes, and its page with it: the web view's memory is given back
// while nobody looks at it, and the page is built afresh when the window
// shows again (it loads its state through its commands as at start).
//
// The overlay's page shared the main page's web process, which keeps the
// memory the main page used once it is gone. The overlay therefore moves to
// a fresh process of its own, and the old process ends with its last page.
// The old overlay serves until the new one has loaded; one that is showing
// (a dictation runs) stays as it is.
// Calls `done` once the page's scripts have installed its bridge (the load
// finishes before they run), with false if they never do.
void when_bridge_ready(WebKitWebView* view, std::function<void(bool)> done) {
  static constexpr std::string_view kWaitForBridge =
      "const deadline = Date.now() + 10000;\n"
      "while (typeof window.__murmurlyBridge !== 'object' && Date.now() < deadline)\n"
      "  await new Promise((later) => setTimeout(later, 10));\n"
      "return typeof window.__murmurlyBridge === 'object';";
  webkit_web_view_call_async_javascript_function(
      view, kWaitForBridge.data(), static_cast<gssize>(kWaitForBridge.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> callback(static_cast<std::function<void(bool)>*>(data));
        GError* raw_error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &raw_error);
        if (raw_error) g_error_free(raw_error);
        const bool ready = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
        if (value) g_object_unref(value);
        (*callback)(ready);
      },
      new std::function<void(bool)>(std::move(done)));
}

void move_overlay_to_own_process(const std::shared_ptr<ShellState>& state) {
  if (!state->overlay || state->next_overlay || !state->past_first_paint || state->overlay->state().visible) return;
  auto page = create_page(state, overlay_window_spec(), nullptr);
  if (!page) {
    std::fprintf(stderr, "[murmurly] the overlay stays in the main window's web process: %s\n", page.error().c_str());
    return;
  }
  state->next_overlay = std::move(*page);
  state->next_overlay->load_page(app_page_uri(state->next_overlay->spec().page));
  state->next_overlay->when_loaded([weak = std::weak_ptr(state)](const Status& loaded) {
    auto alive = weak.lock();
    if (!alive || !alive->next_overlay) return;
    if (!loaded) return when_idle(alive, [](ShellState& later) { later.next_overlay.reset(); });
    when_bridge_ready(alive->next_overlay->web_view(), [weak](bool ready) {
      auto later = weak.lock();
      if (!later) return;
      when_idle(later, [ready](ShellState& now) {
        if (!now.next_overlay) return;
        auto fresh = std::move(now.next_overlay);
        if (!ready || now.main || now.overlay->state().visible) return;
        // A script still running in the old page (an answer on its way) ends
        // before the page goes.
        g_timeout_add_seconds_full(
            G_PRIORITY_DEFAULT, 5, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
            new std::shared_ptr<PageView>(std::exchange(now.overlay, std::move(fresh))),
            [](gpointer old) { delete static_cast<std::shared_ptr<PageView>*>(old); });
      });
    });
  });
}

void hide_to_tray(const std::shared_ptr<ShellState>& state) {
  if (state->main) state->main->hide();
  when_idle(state, [weak = std::weak_ptr(state)](ShellState& alive) {
    alive.main.reset();
    if (auto shared = weak.lock()) move_overlay_to_own_process(shared);
  });
  tell_once_about_tray(state);
}

void quit_shell(ShellState& state) {
  state.main_closed = true;
  g_main_loop_quit(state.loop.get());
}

// With a tray to keep the application in, closing the main window hides it:
// the shortcut and a running dictation carry on. Without one it quits.
void main_window_closed(const std::shared_ptr<ShellState>& state) {
  if (state->tray && state->tray->host_present()) return hide_to_tray(state);
  quit_shell(*state);
}

// Shows the main window, building it again if it went to the tray. The page
// shares the overlay's web process, as at start.
void show_main(const std::shared_ptr<ShellState>& state) {
  if (!state->main) {
    auto page = create_page(state, main_window_spec(), state->overlay->web_view());
    if (!page) {
      std::fprintf(stderr, "[murmurly] the main window could not be opened: %s\n", page.error().c_str());
      return;
    }
    state->main = std::move(*page);
    state->main->load_page(app_page_uri(state->main->spec().page));
  }
  state->main->show(/*take_focus=*/true);
}

// What follows the first paint: the two pages share one web process, and the
// overlay's scripts would otherwise hold back the main window's first paint,
// while the overlay itself stays hidden at start.
void start_after_first_paint(const std::shared_ptr<ShellState>& state) {
  if (state->past_first_paint) return;
  state->past_first_paint = true;
  state->overlay->load_page(app_page_uri(state->overlay->spec().page));
  if (state->config.after_first_paint) state->config.after_first_paint();
}

bool main_page_held() {
  const char* hold = std::getenv(kHoldMainPageVariable);
  return std::getenv(kTestControlVariable) && hold && std::string_view(hold) == "1";
}

void load_pages(const std::shared_ptr<ShellState>& state) {
  std::weak_ptr weak(state);
  if (!main_page_held()) {
    state->main->load_page(app_page_uri(state->main->spec().page));
    state->main->when_loaded([weak](const Status&) {
      if (auto alive = weak.lock()) start_after_first_paint(alive);
    });
  }
  // The page may load slowly, or never: what waits for the first paint must
  // not wait for it forever.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFirstPaintPatienceMs,
      [](gpointer data) -> gboolean {
        if (auto alive = static_cast<std::weak_ptr<ShellState>*>(data)->lock()) start_after_first_paint(alive);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellState>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<ShellState>*>(data); });
  for (const auto& page : {state->main, state->overlay}) {
    if (page->spec().visible_at_start) page->show(/*take_focus=*/true);
  }
}

// The tray's menu goes through the same calls as the bus door.
void open_tray(const std::shared_ptr<ShellState>& state) {
  if (!state->instance || !state->instance->connection()) return;
  std::weak_ptr weak(state);
  StatusItem::Handlers handlers;
  handlers.toggle_dictation = [weak] {
    auto alive = weak.lock();
    if (alive && alive->config.on_remote_action)
      alive->config.on_remote_action(ShellConfig::RemoteAction::toggle, [](Result<Json>) {});
  };
  handlers.open_window = [weak] {
    if (auto alive = weak.lock()) show_main(alive);
  };
  handlers.quit = [weak] {
    if (auto alive = weak.lock()) quit_shell(*alive);
  };
  auto tray = StatusItem::open(state->instance->connection(), std::move(handlers), state->config.icon_images);
  // Without a tray icon closing the window quits, as without a tray.
  if (!tray) {
    std::fprintf(stderr, "[murmurly] no tray icon: %s\n", tray.error().c_str());
    return;
  }
  state->tray = std::move(*tray);
}

// Other programs reach the application through its door; a second start of
// the program asks for the main window.
Result<bool> claim_instance(const std::shared_ptr<ShellState>& state) {
  std::weak_ptr weak(state);
  auto show_window = [weak] {
    if (auto alive = weak.lock()) show_main(alive);
  };
  BusDoor::Handlers door;
  door.action = state->config.on_remote_action;
  door.show_window = show_window;
  door.quit = [weak] {
    if (auto alive = weak.lock()) quit_shell(*alive);
  };
  state->instance = TRY(AppInstance::claim(show_window, std::move(door), state->config.start_hidden));
  if (!state->instance) return false;
  open_tray(state);
  return true;
}

// A start at login: only the overlay is built, and the main window follows
// if no tray has shown the application within kTrayPatienceMs.
void start_hidden(const std::shared_ptr<ShellState>& state) {
  // Nothing to paint first; the core starts once the main loop runs (the
  // program only then has its shell).
  when_idle(state, [](ShellState& alive) {
    alive.past_first_paint = true;
    alive.overlay->load_page(app_page_uri(alive.overlay->spec().page));
    if (alive.config.after_first_paint) alive.config.after_first_paint();
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kTrayPatienceMs,
      [](gpointer data) -> gboolean {
        auto alive = static_cast<std::weak_ptr<ShellState>*>(data)->lock();
        if (alive && !alive->main && !(alive->tray && alive->tray->host_present())) show_main(alive);
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellState>(state), [](gpointer data) { delete static_cast<std::weak_ptr<ShellState>*>(data); });
}

Status start_test_control(const std::shared_ptr<ShellState>& state) {
  const char* socket_path = std::getenv(kTestControlVariable);
  if (!socket_path || !*socket_path) return {};
  auto lookup = [weak = std::weak_ptr(state)](std::string_view label) {
    auto alive = weak.lock();
    return alive ? alive->page(label) : nullptr;
  };
  state->control = TRY(TestControl::start(socket_path, std::move(lookup)));
  return {};
}

}  // namespace
}  // namespace gtk

void prepare_shell_process() {
  // The pages are small and spend their life waiting for events: JavaScript's
  // optimising compilers would cost the web process several MiB of code and
  // compiled output for no visible gain. The web process inherits this; a
  // developer can still set JSC_useJIT=1 for a session.
  setenv("JSC_useJIT", "0", /*overwrite=*/0);
}

Result<std::unique_ptr<Shell>> create_shell(ShellConfig config) {
  using namespace gtk;
  g_set_prgname(kAppIdentifier);
  g_set_application_name("Murmurly");
  TRY(check_pages(config));
  TRY(open_window_display());

  set_application_icon(config.icon_images);
  auto state = std::make_shared<ShellState>(std::move(config));
  // Before any window: a second start shows the first one's window instead.
  if (!TRY(claim_instance(state))) return std::unique_ptr<Shell>();
  const bool under_test = std::getenv(kTestControlVariable) != nullptr;
  state->web = TRY(create_web_environment(state->config.web_data_dir, state->config.find_asset, under_test));

  if (state->config.start_hidden) {
    state->overlay = TRY(create_page(state, overlay_window_spec(), nullptr));
    start_hidden(state);
  } else {
    state->main = TRY(create_page(state, main_window_spec(), nullptr));
    // Sharing the main view's web process keeps the overlay's memory cost small.
    state->overlay = TRY(create_page(state, overlay_window_spec(), state->main->web_view()));
    load_pages(state);
  }
  TRY(start_test_control(state));
  return std::unique_ptr<Shell>(new GtkShell(std::move(state)));
}

}  // namespace murmurly::platform

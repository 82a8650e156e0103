// The Linux desktop shell: a GTK 3 main window showing its WebKitGTK page, and
// the overlay drawn by the shell itself.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <fmt/format.h>

#include "platform/linux/shell/app_instance.h"
#include "platform/linux/shell/idle_memory.h"
#include "platform/linux/shell/main_thread.h"
#include "platform/linux/shell/overlay/overlay_window.h"
#include "platform/linux/shell/page/app_origin.h"
#include "platform/linux/shell/page/bridge_protocol.h"
#include "platform/linux/shell/page/page_bridge.h"
#include "platform/linux/shell/page/page_view.h"
#include "platform/linux/shell/page/web_context.h"
#include "platform/linux/shell/test_control.h"
#include "platform/linux/shell/tray/status_item.h"
#include "platform/linux/shell/window/file_drop.h"
#include "platform/linux/shell/window/window_backend.h"
#include "platform/linux/shell/window/window_icon.h"
#include "platform/linux/shell/window/window_spec.h"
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

// Memory is handed back to the system this long after the web pages went or
// a dictation ended, once what they freed has settled.
constexpr guint kMemoryReleaseDelayS = 2;

// Kept in the configuration folder once the user has been told that closing
// the window leaves the application running in the tray: they are told once.
constexpr const char* kTrayNoticeFile = "tray-notice-shown";
constexpr const char* kTrayNoticeSummary = "Murmurly is still running";
constexpr const char* kTrayNoticeBody =
    "Murmurly keeps running in the tray, and your shortcut still works. Choose Quit in its menu to end it.";

// When the stages of the start happened, in milliseconds since the epoch
// (the test control reports them to the start-up benchmark).
struct StartTimes {
  double shell = 0;        // create_shell() was called
  double display = 0;      // GTK has its display
  double web_context = 0;  // the web context exists
  double page_asked = 0;   // the main page's load was asked for
  double page_committed = 0;
  double page_loaded = 0;
};

double epoch_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// Everything the shell owns. Work from other threads reaches it only through
// a weak reference that is locked on the main thread.
struct ShellState {
  explicit ShellState(ShellConfig shell_config) : config(std::move(shell_config)), bridge(config, main_thread) {}
  ~ShellState() {
    // Other programs' calls stop first; the control connections and the
    // windows go before the web context.
    if (memory_release) g_source_remove(memory_release);
    tray.reset();
    instance.reset();
    control.reset();
    main.reset();
    overlay.reset();
    web.reset();
  }

  std::shared_ptr<PageView> page(std::string_view label) const { return label == "main" ? main : nullptr; }

  ShellConfig config;
  MainThread main_thread;
  PageBridge bridge;
  // Only while a page lives: the web context and its processes go with the
  // main window's page when the window goes to the tray.
  std::optional<WebEnvironment> web;
  std::shared_ptr<PageView> main;
  std::unique_ptr<OverlayWindow> overlay;
  std::unique_ptr<TestControl> control;
  std::unique_ptr<AppInstance> instance;
  std::unique_ptr<StatusItem> tray;
  ScreenEdge overlay_edge = ScreenEdge::bottom;
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop{g_main_loop_new(nullptr, FALSE), g_main_loop_unref};
  bool main_closed = false;
  bool past_first_paint = false;
  guint memory_release = 0;
  StartTimes times;
};

void schedule_memory_release(const std::shared_ptr<ShellState>& state);

// Delivers an event to the main window's page and the overlay, on the main
// thread; from any thread.
void broadcast_event(const std::shared_ptr<ShellState>& state, const std::string& event, const Json& payload) {
  state->main_thread.run([weak = std::weak_ptr(state), event, payload] {
    auto alive = weak.lock();
    if (!alive) return;
    // The main window's page is gone while the window is in the tray.
    if (alive->main && alive->main->shows_app_page()) alive->main->evaluate(emit_script(event, payload));
    if (alive->overlay) alive->overlay->handle_event(event, payload);
    if (alive->control) alive->control->record_event(event, payload);
  });
}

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

  void broadcast(const std::string& event, const Json& payload) override { broadcast_event(state_, event, payload); }

  void show_dictation_state(std::string_view state) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), state = std::string(state)] {
      auto alive = weak.lock();
      if (!alive) return;
      if (alive->instance && alive->instance->door()) alive->instance->door()->set_state(state);
      if (alive->tray) alive->tray->set_state(state);
      // What a dictation held (its recording, its answer) is freed by now.
      if (state == "idle" || state == "error") schedule_memory_release(alive);
    });
  }

  bool exists(std::string_view label) override { return label == "main" || label == "overlay"; }

  void show(std::string_view label) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), label = std::string(label)] {
      auto state = weak.lock();
      if (!state) return;
      if (label == "overlay" && state->overlay) return state->overlay->show(state->overlay_edge);
      if (auto page = state->page(label)) page->show(/*take_focus=*/false);
    });
  }

  void place(std::string_view label, ScreenEdge edge) override {
    if (label != "overlay") return;
    state_->main_thread.run([weak = std::weak_ptr(state_), edge] {
      if (auto state = weak.lock()) state->overlay_edge = edge;
    });
  }

  void hide(std::string_view label) override {
    if (!exists(label)) return;
    state_->main_thread.run([weak = std::weak_ptr(state_), label = std::string(label)] {
      auto state = weak.lock();
      if (!state) return;
      if (label == "overlay" && state->overlay) return state->overlay->hide();
      if (auto page = state->page(label)) page->hide();
    });
  }

 private:
  std::shared_ptr<ShellState> state_;
};

Status check_pages(const ShellConfig& config) {
  if (!config.find_asset) return fail("the shell was given no pages");
  const auto spec = main_window_spec();
  if (!config.find_asset(spec.page)) {
    return fail(fmt::format("the application's pages are incomplete: {} is missing", spec.page));
  }
  return {};
}

void main_window_closed(const std::shared_ptr<ShellState>& state);

// The web context is built with the first page that needs it.
Status ensure_web_environment(const std::shared_ptr<ShellState>& state) {
  if (state->web) return {};
  const bool under_test = std::getenv(kTestControlVariable) != nullptr;
  state->web = TRY(create_web_environment(state->config.web_data_dir, state->config.find_asset, under_test));
  state->times.web_context = epoch_ms();
  return {};
}

Result<std::shared_ptr<PageView>> create_main_page(const std::shared_ptr<ShellState>& state) {
  TRY(ensure_web_environment(state));
  auto on_message = [weak = std::weak_ptr(state)](PageView& page, std::string text) {
    if (auto alive = weak.lock()) alive->bridge.handle(page, text);
  };
  auto on_close = [weak = std::weak_ptr(state)] {
    if (auto alive = weak.lock()) main_window_closed(alive);
  };
  auto page = PageView::create(main_window_spec(), state->web->context.get(), state->web->settings.get(),
                               std::move(on_message), std::move(on_close));
  accept_file_drops(GTK_WIDGET(page->web_view()), [weak = std::weak_ptr(state)](DroppedFiles files) {
    auto alive = weak.lock();
    if (alive && alive->config.on_files_dropped)
      alive->config.on_files_dropped(std::move(files.paths), std::move(files.others));
  });
  return page;
}

// Loads the main page, noting when it commits and finishes.
void load_main_page(const std::shared_ptr<ShellState>& state) {
  state->times.page_asked = epoch_ms();
  state->times.page_committed = 0;
  state->times.page_loaded = 0;
  state->main->load_page(app_page_uri(state->main->spec().page));
  state->main->when_committed([weak = std::weak_ptr(state)] {
    if (auto alive = weak.lock()) alive->times.page_committed = epoch_ms();
  });
  state->main->when_loaded([weak = std::weak_ptr(state)](const Status&) {
    if (auto alive = weak.lock()) alive->times.page_loaded = epoch_ms();
  });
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

// Once the work of the moment is over: the heap's free memory goes back to
// the system, and in the tray the web engine's code too.
void schedule_memory_release(const std::shared_ptr<ShellState>& state) {
  if (state->memory_release) g_source_remove(state->memory_release);
  state->memory_release = g_timeout_add_seconds_full(
      G_PRIORITY_LOW, kMemoryReleaseDelayS,
      [](gpointer data) -> gboolean {
        auto alive = static_cast<std::weak_ptr<ShellState>*>(data)->lock();
        if (!alive) return G_SOURCE_REMOVE;
        alive->memory_release = 0;
        trim_heap();
        if (!alive->web) release_web_engine_pages();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellState>(state), [](gpointer data) { delete static_cast<std::weak_ptr<ShellState>*>(data); });
}

// The window goes, and its page and the whole web context with it (the web
// process and WebKit's network process end): waiting in the tray needs no
// web engine, since the shell draws the overlay itself. Showing the window
// builds them afresh, and the page loads its state through its commands as
// at start.
void hide_to_tray(const std::shared_ptr<ShellState>& state) {
  if (state->main) state->main->hide();
  when_idle(state, [weak = std::weak_ptr(state)](ShellState& alive) {
    alive.main.reset();
    alive.web.reset();
    if (auto shared = weak.lock()) schedule_memory_release(shared);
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

// Shows the main window, building it (and the web context) again if it went
// to the tray.
void show_main(const std::shared_ptr<ShellState>& state) {
  if (!state->main) {
    auto page = create_main_page(state);
    if (!page) {
      std::fprintf(stderr, "[murmurly] the main window could not be opened: %s\n", page.error().c_str());
      return;
    }
    state->main = std::move(*page);
    load_main_page(state);
  }
  state->main->show(/*take_focus=*/true);
}

// What follows the first paint: the core starts, and the overlay is built;
// it registers its fonts and lays itself out once the main loop has nothing
// more urgent. (Built before the main window, the overlay would cost the
// first paint the toolkit's first window on top of its own.)
void start_after_first_paint(const std::shared_ptr<ShellState>& state) {
  if (state->past_first_paint) return;
  state->past_first_paint = true;
  state->overlay = std::make_unique<OverlayWindow>(state->config.overlay_fonts);
  if (state->config.after_first_paint) state->config.after_first_paint();
  g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto alive = static_cast<std::weak_ptr<ShellState>*>(data)->lock();
        if (alive && alive->overlay) alive->overlay->prepare();
        return G_SOURCE_REMOVE;
      },
      new std::weak_ptr<ShellState>(state), [](gpointer data) { delete static_cast<std::weak_ptr<ShellState>*>(data); });
}

bool main_page_held() {
  const char* hold = std::getenv(kHoldMainPageVariable);
  return std::getenv(kTestControlVariable) && hold && std::string_view(hold) == "1";
}

void load_pages(const std::shared_ptr<ShellState>& state) {
  std::weak_ptr weak(state);
  if (!main_page_held()) {
    load_main_page(state);
    // The page paints once it has loaded (a page with so little on it is
    // held back until then): what follows waits for the frame after the
    // load, so that it does not compete with the page for the processor.
    state->main->when_loaded([weak](const Status&) {
      auto alive = weak.lock();
      if (!alive || !alive->main) return;
      alive->main->when_drawn([weak] {
        if (auto drawn = weak.lock()) when_idle(drawn, [weak](ShellState&) {
          if (auto later = weak.lock()) start_after_first_paint(later);
        });
      });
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
  state->main->show(/*take_focus=*/true);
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

// A start at login: no page and no web engine, only the overlay; the main
// window follows if no tray has shown the application within
// kTrayPatienceMs.
void start_hidden(const std::shared_ptr<ShellState>& state) {
  // Nothing to paint first; the core starts once the main loop runs (the
  // program only then has its shell).
  when_idle(state, [weak = std::weak_ptr(state)](ShellState&) {
    auto alive = weak.lock();
    if (!alive) return;
    start_after_first_paint(alive);
    schedule_memory_release(alive);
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

Json start_times(const StartTimes& times) {
  Json value = Json::object();
  value["shell"] = times.shell;
  value["display"] = times.display;
  value["webContext"] = times.web_context;
  value["pageAsked"] = times.page_asked;
  value["pageCommitted"] = times.page_committed;
  value["pageLoaded"] = times.page_loaded;
  return value;
}

Status start_test_control(const std::shared_ptr<ShellState>& state) {
  const char* socket_path = std::getenv(kTestControlVariable);
  if (!socket_path || !*socket_path) return {};
  std::weak_ptr weak(state);
  TestControl::Targets targets;
  targets.pages = [weak](std::string_view label) {
    auto alive = weak.lock();
    return alive ? alive->page(label) : nullptr;
  };
  targets.overlay = [weak]() -> OverlayWindow* {
    auto alive = weak.lock();
    return alive ? alive->overlay.get() : nullptr;
  };
  // The very path the core's events take.
  targets.broadcast = [weak](const std::string& event, const Json& payload) {
    if (auto alive = weak.lock()) broadcast_event(alive, event, payload);
  };
  targets.invoke = [weak](std::string_view command, Json args, ShellConfig::Reply reply) {
    auto alive = weak.lock();
    if (!alive || !alive->config.on_invoke) return false;
    // Answers may come from any thread; the control answers on the main one.
    auto on_main = [reply = std::move(reply)](Result<Json> answer) {
      MainThread::post([reply, answer = std::move(answer)] { reply(answer); });
    };
    return alive->config.on_invoke(command, std::move(args), std::move(on_main));
  };
  targets.timings = [weak] {
    auto alive = weak.lock();
    return alive ? start_times(alive->times) : Json(nullptr);
  };
  state->control = TRY(TestControl::start(socket_path, std::move(targets)));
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
  gtk::keep_heap_returnable();
}

Result<std::unique_ptr<Shell>> create_shell(ShellConfig config) {
  using namespace gtk;
  const double called = epoch_ms();
  g_set_prgname(kAppIdentifier);
  g_set_application_name("Murmurly");
  TRY(check_pages(config));
  TRY(open_window_display());
  const double display_open = epoch_ms();

  set_application_icon(config.icon_images);
  auto state = std::make_shared<ShellState>(std::move(config));
  state->times.shell = called;
  state->times.display = display_open;
  // Before any window: a second start shows the first one's window instead.
  if (!TRY(claim_instance(state))) return std::unique_ptr<Shell>();

  if (state->config.start_hidden) {
    start_hidden(state);
  } else {
    state->main = TRY(create_main_page(state));
    load_pages(state);
  }
  TRY(start_test_control(state));
  return std::unique_ptr<Shell>(new GtkShell(std::move(state)));
}

}  // namespace murmurly::platform

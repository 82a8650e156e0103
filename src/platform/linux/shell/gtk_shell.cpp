// The Linux desktop shell: GTK 3 windows showing WebKitGTK pages.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <fmt/format.h>

#include "platform/linux/shell/app_instance.h"
#include "platform/linux/shell/app_origin.h"
#include "platform/linux/shell/bridge_protocol.h"
#include "platform/linux/shell/main_thread.h"
#include "platform/linux/shell/page_bridge.h"
#include "platform/linux/shell/page_view.h"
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

// Everything the shell owns. Work from other threads reaches it only through
// a weak reference that is locked on the main thread.
struct ShellState {
  explicit ShellState(ShellConfig shell_config) : config(std::move(shell_config)), bridge(config, main_thread) {}
  ~ShellState() {
    // Other programs' calls stop first; the control connections and the
    // windows go before the web context.
    instance.reset();
    control.reset();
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
  std::unique_ptr<TestControl> control;
  std::unique_ptr<AppInstance> instance;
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
      for (const auto& page : {state->main, state->overlay}) {
        if (page->shows_app_page()) page->evaluate(script);
      }
    });
  }

  void show_dictation_state(std::string_view state) override {
    state_->main_thread.run([weak = std::weak_ptr(state_), state = std::string(state)] {
      auto alive = weak.lock();
      if (alive && alive->instance && alive->instance->door()) alive->instance->door()->set_state(state);
    });
  }

  bool exists(std::string_view label) override { return label == "main" || label == "overlay"; }

  void show(std::string_view label) override {
    with_page(label, [](PageView& page) { page.show(/*take_focus=*/false); });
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

Result<std::shared_ptr<PageView>> create_page(ShellState& state, WindowSpec spec, WebKitWebView* related) {
  auto on_message = [&state](PageView& page, std::string text) { state.bridge.handle(page, text); };
  auto on_close = [&state] {
    state.main_closed = true;
    g_main_loop_quit(state.loop.get());
  };
  return PageView::create(std::move(spec), state.web.context.get(), state.web.settings.get(), related,
                          std::move(on_message), std::move(on_close));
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

// Other programs reach the application through its door; a second start of
// the program asks for the main window.
Result<bool> claim_instance(const std::shared_ptr<ShellState>& state) {
  std::weak_ptr weak(state);
  auto show_main = [weak] {
    if (auto alive = weak.lock()) alive->main->show(/*take_focus=*/true);
  };
  BusDoor::Handlers door;
  door.action = state->config.on_remote_action;
  door.show_window = show_main;
  door.quit = [weak] {
    if (auto alive = weak.lock()) g_main_loop_quit(alive->loop.get());
  };
  state->instance = TRY(AppInstance::claim(show_main, std::move(door)));
  return state->instance != nullptr;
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

  state->main = TRY(create_page(*state, main_window_spec(), nullptr));
  // Sharing the main view's web process keeps the overlay's memory cost small.
  state->overlay = TRY(create_page(*state, overlay_window_spec(), state->main->web_view()));
  load_pages(state);
  TRY(start_test_control(state));
  return std::unique_ptr<Shell>(new GtkShell(std::move(state)));
}

}  // namespace murmurly::platform

// The Linux desktop shell: GTK 3 windows showing WebKitGTK pages.
#include <cstdlib>
#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <fmt/format.h>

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

// Everything the shell owns. Work from other threads reaches it only through
// a weak reference that is locked on the main thread.
struct ShellState {
  explicit ShellState(ShellConfig shell_config) : config(std::move(shell_config)), bridge(config, main_thread) {}
  ~ShellState() {
    // The control connections and the windows go before the web context.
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
  std::unique_ptr<GMainLoop, decltype(&g_main_loop_unref)> loop{g_main_loop_new(nullptr, FALSE), g_main_loop_unref};
  bool main_closed = false;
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

// What follows the main page's load waits for it: the two pages share one web
// process, and the overlay's scripts would otherwise hold back the main
// window's first paint, while the overlay itself stays hidden at start.
void load_pages(const std::shared_ptr<ShellState>& state) {
  state->main->load_page(app_page_uri(state->main->spec().page));
  state->main->when_loaded([weak = std::weak_ptr(state)](const Status&) {
    auto alive = weak.lock();
    if (!alive) return;  // the shell is going
    alive->overlay->load_page(app_page_uri(alive->overlay->spec().page));
    if (alive->config.on_main_page_loaded) alive->config.on_main_page_loaded();
  });
  for (const auto& page : {state->main, state->overlay}) {
    if (page->spec().visible_at_start) page->show(/*take_focus=*/true);
  }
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

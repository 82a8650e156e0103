/*
 * Carries a page's request to the code that runs it and carries the outcome back as a script. A
 * parsed message goes either to the configured command handler or to a window, browser or dialog
 * operation, and each path gets a reply function tied to the asking page, its load generation and
 * the call's id. The reply may be called at once or later: the first call wins, and the script
 * runs on the main thread if the same document is still loaded. Early returns matter here, since
 * an operation that finishes later takes the reply with it.
 */
#include "platform/linux/shell/page/page_bridge.h"

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <gio/gio.h>

#include "platform/linux/shell/page/bridge_protocol.h"
#include "platform/linux/shell/file_chooser.h"
#include "platform/linux/shell/page/url_policy.h"

namespace murmurly::platform::gtk {
namespace {

// Guarantees one answer per call: a second answer is dropped, and a handler
// that lets every copy of its reply go without answering still answers, so no
// page ever waits forever.
class PendingAnswer {
 public:
  PendingAnswer(std::weak_ptr<PageView> page, std::uint64_t generation, Json id, MainThread main_thread)
      : page_(std::move(page)), generation_(generation), id_(std::move(id)), main_thread_(main_thread) {}
  // A copy would have its own `answered_` flag and its own destructor, and so could send a second
  // answer for the same id.
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  // Does nothing after a real answer, because `answered_` is already set by then.
  ~PendingAnswer() { answer(fail("the command ended without an answer")); }

  void answer(Result<Json> result) {
    // The exchange is atomic, so when two threads reply at once exactly one sees false and goes
    // on.
    if (answered_.exchange(true)) return;
    const bool ok = result.has_value();
    std::string script = resolve_script(id_, ok, ok ? *result : Json(result.error()));
    // The closure holds copies and not `this`, so it does not depend on this object still existing
    // when it runs.
    main_thread_.run([page = page_, generation = generation_, script = std::move(script)] {
      // The weak reference is only ever locked here, on the main thread, so the
      // page is never destroyed off it.
      auto alive = page.lock();
      // A call made in generation 3 is dropped once a reload has committed generation 4: the new
      // document never asked, and might use the same id for a call of its own.
      if (!alive || alive->generation() != generation) return;  // the asking document is gone
      alive->evaluate(script);
    });
  }

 private:
  std::weak_ptr<PageView> page_;
  std::uint64_t generation_;
  Json id_;
  MainThread main_thread_;
  std::atomic<bool> answered_{false};
};

// Keeps the reply and the address for the error text until the asynchronous launch reports back.
struct UrlLaunch {
  ShellConfig::Reply reply;
  std::string url;
};

// Answers null once the launch succeeds, or an error text. The UrlLaunch passes to the callback as
// a raw pointer.
void launch_in_browser(GtkWindow* window, std::string url, ShellConfig::Reply reply) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(GTK_WIDGET(window)));
  auto* launch = new UrlLaunch{std::move(reply), url};
  g_app_info_launch_default_for_uri_async(
      url.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back ownership, so the launch record is freed on both the success and the failure
        // path.
        std::unique_ptr<UrlLaunch> done(static_cast<UrlLaunch*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error)) {
          done->reply(Json(nullptr));
          return;
        }
        std::string text = fmt::format("cannot open \"{}\" in the browser: {}", done->url,
                                       error ? error->message : "unknown error");
        if (error) g_error_free(error);
        done->reply(fail(std::move(text)));
      },
      launch);
  g_object_unref(context);
}

}  // namespace

PageBridge::PageBridge(const ShellConfig& config, MainThread main_thread)
    : on_invoke_(config.on_invoke), unknown_command_text_(config.unknown_command_text), main_thread_(main_thread) {}

// A rejected message is answered at once when its id could be read and dropped otherwise; a valid
// one goes to exactly one of the two runners.
void PageBridge::handle(PageView& page, const std::string& text) {
  auto request = parse_bridge_message(text);
  if (!request) {
    if (request.error().id) reply_to(page, *request.error().id)(fail(request.error().text));
    return;
  }
  if (request->kind == BridgeRequest::Kind::command) {
    run_command(page, request->name, std::move(request->args), request->id);
  } else {
    run_shell_operation(page, request->name, request->args, request->id);
  }
}

ShellConfig::Reply PageBridge::reply_to(PageView& page, const Json& id) const {
  auto pending = std::make_shared<PendingAnswer>(page.weak_from_this(), page.generation(), id, main_thread_);
  // Copies of the returned function share one PendingAnswer. Its destructor, and with it the
  // fallback answer, runs only when the last copy is gone.
  return [pending](Result<Json> result) { pending->answer(std::move(result)); };
}

void PageBridge::run_command(PageView& page, const std::string& name, Json args, const Json& id) {
  ShellConfig::Reply reply = reply_to(page, id);
  bool accepted = false;
  try {
    // The handler gets a copy of `reply`; the local one stays usable for the two error paths
    // below. If the handler has already answered before it throws or returns false, the later
    // error is dropped.
    accepted = on_invoke_ && on_invoke_(name, std::move(args), reply);
  } catch (const std::exception& error) {
    reply(fail(fmt::format("command {} failed: {}", name, error.what())));
    return;
  }
  if (!accepted) {
    reply(fail(unknown_command_text_ ? unknown_command_text_(name) : fmt::format("unknown command {}", name)));
  }
}

// Window operations act at once and fall through to the null answer at the end. Failures return
// early with their text, and the browser and dialog operations return after handing the reply on.
void PageBridge::run_shell_operation(PageView& page, const std::string& name, const Json& args, const Json& id) {
  ShellConfig::Reply reply = reply_to(page, id);
  if (name == "window.minimize") {
    page.minimize();
  } else if (name == "window.toggleMaximize") {
    page.toggle_maximize();
  } else if (name == "window.close") {
    page.close();
  } else if (name == "window.startDrag") {
    if (auto moved = page.start_move_drag(); !moved) return reply(fail(moved.error()));
  } else if (name == "opener.openUrl") {
    auto reader = json::ObjectReader::open(args, "opener.openUrl");
    if (!reader) return reply(fail(reader.error()));
    auto url = reader->text("url");
    if (!url) return reply(fail(fmt::format("opener.openUrl: {}", url.error())));
    auto checked = checked_browser_url(*url);
    if (!checked) return reply(fail(checked.error()));
    // The return is needed: `reply` has been moved from, and the answer comes when the launch
    // completes.
    return launch_in_browser(page.window(), std::move(*checked), std::move(reply));
  } else if (name == "dialog.chooseModelFile" || name == "dialog.chooseMediaFile") {
    auto reader = json::ObjectReader::open(args, name);
    if (!reader) return reply(fail(reader.error()));
    auto title = reader->text("title");
    if (!title) return reply(fail(fmt::format("{}: {}", name, title.error())));
    if (name == "dialog.chooseMediaFile") return choose_media_file(page.window(), *title, std::move(reply));
    return choose_model_file(page.window(), *title, std::move(reply));
  } else {
    return reply(fail(fmt::format("unknown shell operation \"{}\"", name)));
  }
  reply(Json(nullptr));
}

}  // namespace murmurly::platform::gtk

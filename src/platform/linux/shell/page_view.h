#pragma once
// One application window and the web view that shows its page. Lives on the
// main thread only; other threads reach it through a weak reference that they
// lock there.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json.h"
#include "common/result.h"
#include "platform/linux/shell/window_spec.h"
#include "platform/linux/shell/window_state.h"

namespace murmurly::platform::gtk {


class PageView : public std::enable_shared_from_this<PageView> {
 public:
  // A message the page posted to the bridge, already checked to come from the
  // application's own origin.
  using MessageHandler = std::function<void(PageView& page, std::string text)>;
  using CloseHandler = std::function<void()>;

  // Creates the window (not shown) and its web view.
  static std::shared_ptr<PageView> create(WindowSpec spec, WebKitWebContext* context, WebKitSettings* settings,
                                          MessageHandler on_message, CloseHandler on_close);
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  const WindowSpec& spec() const { return spec_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* web_view() const { return view_; }

  void load_page(const std::string& uri);
  // Changes whenever a new document replaces the page, so an answer meant for
  // the old document can be told apart and dropped.
  std::uint64_t generation() const { return generation_; }
  bool shows_app_page() const;
  // Runs `done` once the current load has finished (at once if it has).
  void when_loaded(std::function<void(Status)> done);
  // Runs `done` once a new document has replaced the page (the load
  // committed), at the next commit.
  void when_committed(std::function<void()> done);
  // Runs `done` once the window has next drawn the page: the web process
  // has sent a frame (or the window was exposed).
  void when_drawn(std::function<void()> done);
  // Evaluates a script in the page without waiting for its result.
  void evaluate(const std::string& script);

  // Shows the window, taking the keyboard focus if asked to.
  void show(bool take_focus);
  void hide();
  void minimize();
  void toggle_maximize();
  void close();
  Status start_move_drag();
  WindowState state() const;

 private:
  PageView(WindowSpec spec, MessageHandler on_message, CloseHandler on_close);
  void build(WebKitWebContext* context, WebKitSettings* settings);
  void apply_window_properties();
  void connect_signals();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
  static gboolean on_motion(GtkWidget*, GdkEventMotion* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_drawn(GtkWidget*, cairo_t*, gpointer self);
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);

  bool resizable_by_edges() const;
  void update_edge_cursor(std::optional<GdkWindowEdge> edge);

  struct Press {
    guint button;
    gint x_root;
    gint y_root;
    guint32 time;
  };

  WindowSpec spec_;
  MessageHandler on_message_;
  CloseHandler on_close_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
  std::uint64_t generation_ = 0;
  bool loaded_ = false;
  std::optional<std::string> load_error_;
  std::vector<std::function<void(Status)>> load_waiters_;
  std::vector<std::function<void()>> commit_waiters_;
  std::vector<std::function<void()>> draw_waiters_;
  gulong draw_handler_ = 0;
  std::optional<Press> last_press_;
  std::optional<GdkWindowEdge> cursor_edge_;
  int crash_reloads_left_ = 3;
};

}  // namespace murmurly::platform::gtk

/*
 * Owns one top-level window with a web view in it and ties GTK and WebKit signals to the page's
 * state. Creation builds the widgets, applies the window properties, connects the signals and only
 * then opens the message channel. Load signals drive the rest: a start clears the old outcome, a
 * commit raises the generation that answers are matched against, and a finish releases those
 * waiting for the page. Pointer events are seen before the page gets them, because the undecorated
 * window has to provide its own resize borders. Messages pass to the owner's handler only while an
 * application page is shown.
 */
#include "platform/linux/shell/page_view.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/linux/shell/app_origin.h"
#include "platform/linux/shell/bridge_protocol.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/shell/window_edges.h"

namespace murmurly::platform::gtk {
namespace {

PageView* self_of(gpointer data) {
  return static_cast<PageView*>(data);
}

void log_line(const std::string& text) {
  std::fprintf(stderr, "[murmurly] %s\n", text.c_str());
}

// WebKit reports a load replaced by another one as a failure with this code, so it has to be told
// apart from real errors.
bool is_cancellation(const GError* error) {
  return error && error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED;
}

}  // namespace

// The page is held by a shared_ptr before anything else happens, because PageBridge takes weak
// references to it. Building is a separate step that needs the finished object, whose address goes
// to the signal handlers.
std::shared_ptr<PageView> PageView::create(WindowSpec spec, WebKitWebContext* context, WebKitSettings* settings,
                                           MessageHandler on_message, CloseHandler on_close) {
  std::shared_ptr<PageView> page(new PageView(std::move(spec), std::move(on_message), std::move(on_close)));
  page->build(context, settings);
  return page;
}

PageView::PageView(WindowSpec spec, MessageHandler on_message, CloseHandler on_close)
    : spec_(std::move(spec)), on_message_(std::move(on_message)), on_close_(std::move(on_close)) {}

// Teardown follows a fixed order: signals, message channel, widgets, references, then the waiters.
// Callers still waiting for a load get an error; they are the ones whose callback takes a Status.
PageView::~PageView() {
  // Signal handlers point at this object: cut them before the widgets go.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(content_manager_, this);
  webkit_user_content_manager_unregister_script_message_handler(content_manager_, kBridgeHandlerName);
  // Destroying the window also takes the view out of it. The references taken in build() keep the
  // pointers valid until the unrefs below.
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(view_);
  g_object_unref(window_);
  g_object_unref(content_manager_);
  for (auto& waiter : load_waiters_) waiter(fail(fmt::format("the {} window was closed", spec_.label)));
}

// Takes one reference each to the window, the view and the content manager, which the destructor
// gives back.
void PageView::build(WebKitWebContext* context, WebKitSettings* settings) {
  window_ = GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  // Each view has its own content manager so a bridge message tells which
  // page sent it.
  content_manager_ = webkit_user_content_manager_new();
  // The web context can only be set while the view is being constructed, hence g_object_new with
  // properties.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                            "user-content-manager", content_manager_, nullptr));
  // A new widget has a floating reference; sinking it makes it this object's own, and the
  // container then adds another.
  view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(view));
  gtk_container_add(GTK_CONTAINER(window_), view);
  gtk_widget_show(view);
  apply_window_properties();
  connect_signals();
  // Comes after connect_signals(), so no message can arrive before on_script_message is listening.
  webkit_user_content_manager_register_script_message_handler(content_manager_, kBridgeHandlerName);
}

void PageView::apply_window_properties() {
  gtk_window_set_title(window_, spec_.title.c_str());
  gtk_window_set_default_size(window_, spec_.width, spec_.height);
  // One limit is enough to set the hint; the other then stays 0 and does not restrict the window.
  if (spec_.min_width > 0 || spec_.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width;
    geometry.min_height = spec_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(window_, spec_.resizable);
  if (!spec_.resizable) {
    // A fixed window takes the size its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(view_), spec_.width, spec_.height);
  }
  if (spec_.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  // The pages draw their own title bar.
  gtk_window_set_decorated(window_, FALSE);
  // The page's own background colour, so no white flashes before it paints.
  const GdkRGBA page_background{10 / 255.0, 11 / 255.0, 13 / 255.0, 1};
  webkit_web_view_set_background_color(view_, &page_background);
}

// Handlers connected this way run before the web view's own, so returning TRUE from a pointer
// handler keeps that event from the page.
void PageView::connect_signals() {
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  g_signal_connect(view_, "motion-notify-event", G_CALLBACK(on_motion), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // The part after "::" is the signal's detail: only messages posted to this handler name arrive.
  const std::string signal = std::string("script-message-received::") + kBridgeHandlerName;
  g_signal_connect(content_manager_, signal.c_str(), G_CALLBACK(on_script_message), this);
}

void PageView::load_page(const std::string& uri) {
  webkit_web_view_load_uri(view_, uri.c_str());
}

// WebKit gives a null address before the first load, which counts as not an application page.
bool PageView::shows_app_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && is_app_uri(uri);
}

// Calls `done` at once if the current load has finished, with its error if it failed. Otherwise
// `done` waits for the finish or for the destructor.
void PageView::when_loaded(std::function<void(Status)> done) {
  if (loaded_) {
    done(load_error_ ? Status(fail(*load_error_)) : Status());
    return;
  }
  load_waiters_.push_back(std::move(done));
}

// Waits for the next commit, even if a document is already in place.
void PageView::when_committed(std::function<void()> done) { commit_waiters_.push_back(std::move(done)); }

// However many callers wait, one "draw" handler serves them. It is connected after the default
// one, so callbacks run once the view has drawn itself.
void PageView::when_drawn(std::function<void()> done) {
  draw_waiters_.push_back(std::move(done));
  if (!draw_handler_) draw_handler_ = g_signal_connect_after(view_, "draw", G_CALLBACK(on_drawn), this);
}

gboolean PageView::on_drawn(GtkWidget*, cairo_t*, gpointer data) {
  PageView* self = self_of(data);
  g_signal_handler_disconnect(self->view_, self->draw_handler_);
  self->draw_handler_ = 0;
  // The list is emptied and the handler id cleared before the callbacks run, so one that calls
  // when_drawn() again is queued for the next draw with a new handler.
  auto waiters = std::move(self->draw_waiters_);
  self->draw_waiters_.clear();
  for (auto& waiter : waiters) waiter();
  return FALSE;
}

// No callback is passed, so the script's result and any exception it throws are not reported back.
// The length is explicit and the script is taken in full.
void PageView::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// With `take_focus` the window is raised and activated; without it, it is mapped while
// focus-on-map is off.
void PageView::show(bool take_focus) {
  if (take_focus) {
    gtk_window_present(window_);
    return;
  }
  // present() would ask the window manager to activate the window and pull
  // keyboard focus away from the application the user dictates into. The
  // flag is read when the window is mapped, which show() does at once.
  const gboolean focus_on_map = gtk_window_get_focus_on_map(window_);
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_widget_show(GTK_WIDGET(window_));
  // Put back so that the setting applies only to this one mapping.
  gtk_window_set_focus_on_map(window_, focus_on_map);
}

void PageView::hide() {
  gtk_widget_hide(GTK_WIDGET(window_));
}

void PageView::minimize() {
  gtk_window_iconify(window_);
}

void PageView::toggle_maximize() {
  if (!spec_.resizable) return;
  if (gtk_window_is_maximized(window_)) {
    gtk_window_unmaximize(window_);
  } else {
    gtk_window_maximize(window_);
  }
}

// Sends the window a delete event, so a close asked for by the page ends in on_delete like one
// from the window manager.
void PageView::close() {
  gtk_window_close(window_);
}

// The window manager takes over the drag and needs the button, root position and time of a real
// press, which on_button_press recorded.
Status PageView::start_move_drag() {
  if (!last_press_) return fail("the window cannot be moved: no mouse button was pressed on it");
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->x_root,
                             last_press_->y_root, last_press_->time);
  return {};
}

WindowState PageView::state() const { return window_state_of(window_, false); }

// Returning TRUE stops GTK's default handling, which would destroy the window.
gboolean PageView::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  PageView* self = self_of(data);
  // Windows are never destroyed before the shell: hiding keeps every
  // reference to them valid while the application winds down.
  self->hide();
  if (self->spec_.closing_quits && self->on_close_) self->on_close_();
  return TRUE;
}

// There is no native window before the widget is realized, and a maximized or fullscreen window
// has no borders to pull.
bool PageView::resizable_by_edges() const {
  if (!spec_.resizable) return false;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!native) return false;
  const auto state = gdk_window_get_state(native);
  return (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) == 0;
}

void PageView::update_edge_cursor(std::optional<GdkWindowEdge> edge) {
  // Motion events come in quick succession; without this test each one would build and set a
  // cursor again.
  if (edge == cursor_edge_) return;
  cursor_edge_ = edge;
  GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(view_));
  if (!native) return;
  if (!edge) {
    // Hand the cursor back to the page; it sets its own on the next move.
    gdk_window_set_cursor(native, nullptr);
    return;
  }
  auto cursor = adopt(gdk_cursor_new_from_name(gdk_window_get_display(native), cursor_name_for(*edge)));
  gdk_window_set_cursor(native, cursor.get());
}

// A press on the border starts a resize and is kept from the page. Elsewhere it is recorded and
// passed on, so the page can answer it by asking for a move.
gboolean PageView::on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer data) {
  PageView* self = self_of(data);
  // GDK reports a double click as an extra event of another type, which is let through untouched
  // along with the other buttons.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
  if (self->resizable_by_edges()) {
    const auto edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                              gtk_widget_get_allocated_height(widget));
    if (edge) {
      gtk_window_begin_resize_drag(self->window_, *edge, static_cast<gint>(event->button),
                                   static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
      return TRUE;
    }
  }
  // Kept for a move the page may ask for while handling this press.
  self->last_press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                            event->time};
  return FALSE;
}

gboolean PageView::on_motion(GtkWidget* widget, GdkEventMotion* event, gpointer data) {
  PageView* self = self_of(data);
  std::optional<GdkWindowEdge> edge;
  // While the primary button is held no edge is looked up, so a drag begun in the page, such as a
  // text selection, keeps getting events when it crosses the border.
  if (self->resizable_by_edges() && (event->state & GDK_BUTTON1_MASK) == 0) {
    edge = edge_at(event->x, event->y, gtk_widget_get_allocated_width(widget),
                   gtk_widget_get_allocated_height(widget));
  }
  self->update_edge_cursor(edge);
  // On the border the page must not see the pointer, or it would reset the
  // cursor to its own.
  return edge ? TRUE : FALSE;
}

// Every path decides and returns TRUE, so WebKit's default policy never applies. A navigation to
// an application page goes ahead; one to an https address is logged and ignored.
gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log_line(fmt::format("blocked navigation to {}", uri ? uri : "(no address)"));
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The application has exactly two windows; links to the web go through
      // the opener operation instead.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is ever downloaded into a page's place.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
  }
  // Reached only by a decision type the switch does not name; it is refused.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Keeps `loaded_`, `load_error_` and `generation_` in step with WebKit's load events, and runs the
// callbacks waiting for a commit or a finish.
void PageView::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  PageView* self = self_of(data);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      self->loaded_ = false;
      self->load_error_.reset();
      break;
    case WEBKIT_LOAD_COMMITTED: {
      // Raised before the waiters run, so a call they cause already belongs to the new document.
      // Answers still pending for the old one no longer match and are dropped.
      ++self->generation_;
      // Moved out first, so a callback that registers again joins the list for the next commit and
      // does not change the one being walked.
      auto waiters = std::move(self->commit_waiters_);
      self->commit_waiters_.clear();
      for (auto& waiter : waiters) waiter();
      break;
    }
    case WEBKIT_LOAD_FINISHED: {
      // An empty text was set by on_load_failed for a cancellation. `loaded_` stays false and the
      // waiters stay queued for the load that follows.
      if (self->load_error_ && self->load_error_->empty()) {
        // Cancelled in favour of another load, which reports in its turn.
        self->load_error_.reset();
        break;
      }
      // Set before the callbacks run, so a when_loaded() call made inside one is answered
      // immediately.
      self->loaded_ = true;
      auto waiters = std::move(self->load_waiters_);
      self->load_waiters_.clear();
      // Taken once before the loop, so all waiters get the same result even if one of them starts
      // a new load that clears `load_error_`.
      const Status status = self->load_error_ ? Status(fail(*self->load_error_)) : Status();
      for (auto& waiter : waiters) waiter(status);
      break;
    }
    default:
      break;
  }
}

// Only records the outcome. WebKit still sends the finished event after a failure, and
// on_load_changed reports to the waiters there.
gboolean PageView::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  PageView* self = self_of(data);
  // An empty text marks a cancelled load; it is not a failure of the page.
  self->load_error_ = is_cancellation(error) ? std::string()
                                             : fmt::format("{} could not be loaded: {}", uri ? uri : "the page",
                                                           error ? error->message : "unknown error");
  return FALSE;
}

// Reloads a page whose web process died, as long as attempts remain. An end requested through the
// API is neither logged nor followed by a reload.
void PageView::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                         gpointer data) {
  PageView* self = self_of(data);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  // Each reload spends one attempt. With one left, the first crash reloads the page and the second
  // is only logged, so a page that crashes on loading does not loop forever.
  if (self->crash_reloads_left_ <= 0) {
    log_line(fmt::format("the {} page stopped because {}", self->spec_.label, why));
    return;
  }
  --self->crash_reloads_left_;
  log_line(fmt::format("the {} page stopped because {}; reloading it", self->spec_.label, why));
  webkit_web_view_reload(view);
}

// Passes the message on as text: a posted string is taken as it is, and any other value is first
// written as JSON. A page may therefore post either a JSON string or the object itself.
void PageView::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  PageView* self = self_of(data);
  if (!self->shows_app_page()) return;  // only the application's own pages may call in
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  GCharPtr text(jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0));
  // A value that has no JSON form yields no text, so there is nothing to pass on.
  if (!text) return;
  self->on_message_(*self, std::string(text.get()));
}

}  // namespace murmurly::platform::gtk

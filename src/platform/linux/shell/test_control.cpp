/*
 * Answers JSON requests, one per line, on a Unix socket served from GLib's main loop. start()
 * opens the socket, and on_incoming() wraps each client in a Connection that shares the event log
 * with the TestControl. A Connection reads a line, dispatches it in handle() and reads the next
 * one only after send() has written the answer, so a client has one request in progress at a time.
 * Pending callbacks own the Connection; TestControl holds only weak references, which it uses to
 * cancel the clients on shutdown.
 */
#include "platform/linux/shell/test_control.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cairo.h>
#include <deque>
#include <fmt/format.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform::gtk {
namespace {

Json answer_ok(Json value) {
  Json answer = Json::object();
  answer["ok"] = true;
  answer["value"] = std::move(value);
  return answer;
}

Json answer_error(std::string text) {
  Json answer = Json::object();
  answer["ok"] = false;
  answer["error"] = std::move(text);
  return answer;
}

// A missing window is a normal result, {"exists":false}, not an error, so a test can ask before
// the window is there. `state` is not read in that case, which lets callers pass an empty one.
Json window_value(bool exists, const WindowState& state) {
  Json value = Json::object();
  value["exists"] = exists;
  if (!exists) return value;
  value["visible"] = state.visible;
  value["hasFocus"] = state.has_focus;
  value["keepAbove"] = state.keep_above;
  value["decorated"] = state.decorated;
  value["acceptFocus"] = state.accepts_focus;
  value["skipTaskbar"] = state.skips_taskbar;
  value["resizable"] = state.resizable;
  value["maximized"] = state.maximized;
  value["layerSurface"] = state.layer_surface;
  value["layerEdge"] = state.layer_edge;
  value["layerMargin"] = state.layer_margin;
  value["x11Id"] = state.x11_id;
  value["x"] = state.x;
  value["y"] = state.y;
  value["width"] = state.width;
  value["height"] = state.height;
  value["title"] = state.title;
  return value;
}

// Script arguments become the function's parameters. WebKit takes only
// numbers, texts and dictionaries; booleans, arrays and null travel as their
// JSON text.
GVariant* to_variant(const Json& value) {
  // The variants made here are floating references: the enclosing builder, or in the end the
  // WebKit call, takes ownership, so nothing here frees them.
  if (value.is_string()) return g_variant_new_string(value.get<std::string>().c_str());
  // Integers become doubles too, which hold whole numbers exactly only up to 2^53.
  if (value.is_number()) return g_variant_new_double(value.get<double>());
  if (value.is_object()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (const auto& [key, member] : value.items()) {
      g_variant_builder_add(&builder, "{sv}", key.c_str(), to_variant(member));
    }
    return g_variant_builder_end(&builder);
  }
  // For {"on":true} the script sees `on` as the text "true", not as a boolean, and has to parse it
  // itself.
  return g_variant_new_string(json::dump(value).c_str());
}

// A member of another type counts as missing: {"window":5} selects the fallback "main".
std::string text_member(const Json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Unlike text_member, this returns a member of whatever type, an explicit null included; callers
// check the type themselves.
Json member_or(const Json& object, const char* key, Json fallback) {
  auto it = object.find(key);
  return it != object.end() ? *it : fallback;
}

}  // namespace

// The last events delivered, numbered from 1 in order.
struct TestControl::EventLog {
  // Beyond this count the oldest events fall out: after 600 events, numbers 89 to 600 remain.
  static constexpr std::size_t kKept = 512;
  std::deque<Json> events;
  std::int64_t last = 0;

  void add(const std::string& name, const Json& payload) {
    Json event = Json::object();
    // The number keeps rising when old events are dropped, so none is used twice and a gap shows a
    // reader that it missed some.
    event["seq"] = ++last;
    event["name"] = name;
    event["payload"] = payload;
    events.push_back(std::move(event));
    if (events.size() > kKept) events.pop_front();
  }

  // Returns the kept events with a number above `seq`, plus the newest number to pass next time.
  // With five events recorded, after(3) gives 4 and 5 with "last" 5, and after(5) then gives an
  // empty list.
  Json after(std::int64_t seq) const {
    Json list = Json::array();
    for (const auto& event : events)
      if (event["seq"].get<std::int64_t>() > seq) list.push_back(event);
    Json value = Json::object();
    value["events"] = std::move(list);
    value["last"] = last;
    return value;
  }
};

// Serves one client. It lives as long as some pending operation holds a shared_ptr to it; when a
// callback ends without starting another operation, the last reference goes and the connection is
// released with it.
class TestControl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The signal only lends its connection to the handler, so a reference of our own is taken here.
  Connection(GSocketConnection* connection, Targets targets, std::shared_ptr<EventLog> events)
      : connection_(GObjectPtr<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection)))),
        targets_(std::move(targets)),
        events_(std::move(events)),
        cancellable_(adopt(g_cancellable_new())) {
    input_ = adopt(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
    g_data_input_stream_set_newline_type(input_.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
  }

  // The heap copy of the shared_ptr keeps this object alive until on_line() runs, which GIO
  // ensures even for a cancelled read. The stream allows one read at a time, so call this only
  // when none is pending.
  void read_next() {
    g_data_input_stream_read_line_async(input_.get(), G_PRIORITY_DEFAULT, cancellable_.get(), on_line,
                                        new std::shared_ptr<Connection>(shared_from_this()));
  }

  // The one cancellable is passed to reads, writes, scripts and page snapshots alike, so this ends
  // whichever of them is in progress.
  void cancel() { g_cancellable_cancel(cancellable_.get()); }

 private:
  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the copy made in read_next() and frees it on return, also on the early one. A
    // request that goes on has its own reference by then.
    std::unique_ptr<std::shared_ptr<Connection>> self(static_cast<std::shared_ptr<Connection>*>(data));
    gsize length = 0;
    GCharPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
    if (!line) return;  // closed by the client, or cancelled
    (*self)->handle(std::string(line.get(), length));
  }

  // Finishes a request: writes the answer as one line, then starts the next read. If the write
  // fails, as it does after cancel(), no read follows and the connection ends.
  void send(const Json& answer) {
    const std::string text = json::dump(answer) + "\n";
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    if (!g_output_stream_write_all(output, text.data(), text.size(), nullptr, cancellable_.get(), nullptr)) return;
    read_next();
  }

  // Each branch must lead to exactly one send(), at once or from a callback. Without one the
  // client waits forever and no further line is read; with two, a second read would start while
  // the first is pending.
  void handle(const std::string& line) {
    auto request = json::parse(line);
    // A malformed line costs only an error answer; the connection stays usable.
    if (!request || !request->is_object()) return send(answer_error("a request is one JSON object per line"));
    const std::string op = text_member(*request, "op", "");
    const std::string label = text_member(*request, "window", "main");
    // These operations concern the whole shell, so they come before the window lookup and ignore
    // "window".
    if (op == "emit") return emit(*request);
    if (op == "invoke") return invoke(*request);
    if (op == "timings") return send(answer_ok(targets_.timings ? targets_.timings() : Json(nullptr)));
    if (op == "events") {
      const Json after = member_or(*request, "after", 0);
      // An "after" that is missing or not an integer counts as 0, which returns all events still
      // kept.
      return send(answer_ok(events_->after(after.is_number_integer() ? after.get<std::int64_t>() : 0)));
    }
    // Must come before the page lookup, since the overlay is not a PageView. The "overlay"
    // operation needs no "window" member.
    if (label == "overlay" || op == "overlay") return handle_overlay(op, *request);
    auto page = targets_.pages(label);
    // Answered before the check for a missing page, so that it can report "exists" as false.
    if (op == "window") return send(answer_ok(page ? window_value(true, page->state()) : window_value(false, {})));
    if (!page) return send(answer_error(fmt::format("there is no window \"{}\"", label)));
    if (op == "eval") {
      auto args = request->find("args");
      return evaluate(*page, text_member(*request, "script", ""), args == request->end() ? Json::object() : *args);
    }
    if (op == "snapshot") return snapshot(*page, text_member(*request, "path", ""));
    if (op == "wait-loaded") {
      // No read is pending while the page loads, so the captured `self` is what keeps the
      // connection alive. A failed load is answered as an error.
      return page->when_loaded([self = shared_from_this()](Status loaded) {
        self->send(loaded ? answer_ok(nullptr) : answer_error(loaded.error()));
      });
    }
    send(answer_error(fmt::format("unknown op \"{}\"", op)));
  }

  // The overlay has no page: it is asked what it draws instead.
  void handle_overlay(const std::string& op, const Json& request) {
    // Asked anew for each request and not stored, as the overlay may not have been built yet.
    OverlayWindow* overlay = targets_.overlay ? targets_.overlay() : nullptr;
    // Comes before the null check because waiting for an overlay that is not there yet is its
    // purpose.
    if (op == "wait-loaded") return wait_for_overlay();
    if (op == "window") return send(answer_ok(overlay ? window_value(true, overlay->state()) : window_value(false, {})));
    if (!overlay) return send(answer_error("there is no overlay yet"));
    if (op == "overlay") return send(answer_ok(overlay->drawn()));
    if (op == "snapshot") {
      const std::string path = text_member(request, "path", "");
      if (path.empty() || path.front() != '/') return send(answer_error("`path` must be an absolute file path"));
      const Json composited = member_or(request, "composited", true);
      // Only a JSON false turns compositing off; a missing member or one of another type counts as
      // true.
      auto written = overlay->snapshot(path, !composited.is_boolean() || composited.get<bool>());
      return send(written ? answer_ok(path) : answer_error(written.error()));
    }
    send(answer_error(fmt::format("the overlay has no page: \"{}\" does not apply to it", op)));
  }

  // The overlay is built after the main window's first paint: until it is
  // there and laid out, asked again every 20 ms.
  void wait_for_overlay() {
    OverlayWindow* overlay = targets_.overlay ? targets_.overlay() : nullptr;
    if (overlay) {
      overlay->prepare();
      return send(answer_ok(nullptr));
    }
    // Each timer fires once: the retry sets a new one if the overlay is still missing. The timer
    // owns a shared_ptr to the connection, freed by the last function once the timer is removed.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 20,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Connection>*>(data))->wait_for_overlay();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Connection>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<Connection>*>(data); });
  }

  // A missing payload is sent as null. The answer says that the broadcast was made, not that a
  // page has handled it.
  void emit(const Json& request) {
    const std::string event = text_member(request, "event", "");
    if (event.empty()) return send(answer_error("`event` must name the event"));
    targets_.broadcast(event, member_or(request, "payload", Json(nullptr)));
    send(answer_ok(nullptr));
  }

  void invoke(const Json& request) {
    const std::string command = text_member(request, "command", "");
    const Json args = member_or(request, "args", Json::object());
    auto self = shared_from_this();
    // Two results are nested here: the outer "ok" says the command was found, the inner one
    // whether it succeeded. A failing command gives {"ok":true,"value":{"ok":false,"value":"the
    // error"}}.
    auto reply = [self](Result<Json> answer) {
      Json value = Json::object();
      value["ok"] = answer.has_value();
      value["value"] = answer ? std::move(*answer) : Json(answer.error());
      self->send(answer_ok(std::move(value)));
    };
    // A false return is answered here as an unknown command, so the target must not call `reply`
    // as well in that case.
    if (!targets_.invoke || !targets_.invoke(command, args, reply)) {
      send(answer_error(fmt::format("no command \"{}\"", command)));
    }
  }

  void evaluate(PageView& page, const std::string& script, const Json& args) {
    // WebKit expects a dictionary of named parameters, and to_variant() makes one only from an
    // object.
    if (!args.is_object()) return send(answer_error("`args` must be an object"));
    // The script is run as the body of an async function: it must `return` its value, and a
    // returned promise is awaited before the callback runs. The null world name selects the page's
    // own script world, so the script sees the page's globals.
    webkit_web_view_call_async_javascript_function(
        page.web_view(), script.data(), static_cast<gssize>(script.size()), to_variant(args), nullptr, nullptr,
        cancellable_.get(),
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Connection>> self(static_cast<std::shared_ptr<Connection>*>(data));
          GError* raw_error = nullptr;
          auto value = adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result,
                                                                                    &raw_error));
          GErrorPtr error(raw_error);
          if (!value) return (*self)->send(answer_error(error ? error->message : "the script failed"));
          // undefined has no JSON form, so it is answered as null, like null itself.
          if (jsc_value_is_undefined(value.get()) || jsc_value_is_null(value.get())) {
            return (*self)->send(answer_ok(nullptr));
          }
          GCharPtr text(jsc_value_to_json(value.get(), 0));
          auto parsed = text ? json::parse(text.get()) : Result<Json>(Json(nullptr));
          (*self)->send(parsed ? answer_ok(std::move(*parsed)) : answer_error(parsed.error()));
        },
        new std::shared_ptr<Connection>(shared_from_this()));
  }

  // Captures the visible part of the page and writes it as a PNG once WebKit delivers the image;
  // the answer's value is the path.
  void snapshot(PageView& page, const std::string& path) {
    if (path.empty() || path.front() != '/') return send(answer_error("`path` must be an absolute file path"));
    struct Request {
      std::shared_ptr<Connection> self;
      std::string path;
    };
    webkit_web_view_get_snapshot(
        page.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable_.get(),
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Request> request(static_cast<Request*>(data));
          GError* raw_error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &raw_error);
          GErrorPtr error(raw_error);
          if (!surface) return request->self->send(answer_error(error ? error->message : "no snapshot"));
          // The surface belongs to this callback. The status is kept so that the surface can be
          // freed before either outcome is answered.
          const cairo_status_t written = cairo_surface_write_to_png(surface, request->path.c_str());
          cairo_surface_destroy(surface);
          if (written != CAIRO_STATUS_SUCCESS) {
            return request->self->send(answer_error(
                fmt::format("cannot write {}: {}", request->path, cairo_status_to_string(written))));
          }
          request->self->send(answer_ok(request->path));
        },
        new Request{shared_from_this(), path});
  }

  GObjectPtr<GSocketConnection> connection_;
  Targets targets_;
  std::shared_ptr<EventLog> events_;
  GObjectPtr<GCancellable> cancellable_;
  GObjectPtr<GDataInputStream> input_;
};

// Opens nothing itself: service_ stays null until start() sets it.
TestControl::TestControl(std::string socket_path, Targets targets)
    : socket_path_(std::move(socket_path)), targets_(std::move(targets)), events_(std::make_shared<EventLog>()) {}

void TestControl::record_event(const std::string& name, const Json& payload) { events_->add(name, payload); }

Result<std::unique_ptr<TestControl>> TestControl::start(const std::string& socket_path, Targets targets) {
  struct stat existing {};
  // lstat looks at the path itself, so a symbolic link is refused even if it leads to a socket. A
  // leftover socket has to go because binding to an existing path fails.
  if (lstat(socket_path.c_str(), &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      return fail(fmt::format("test control: {} exists and is not a socket", socket_path));
    }
    unlink(socket_path.c_str());  // left behind by an earlier run
  }
  std::unique_ptr<TestControl> control(new TestControl(socket_path, std::move(targets)));
  control->service_ = g_socket_service_new();
  auto address = adopt(g_unix_socket_address_new(socket_path.c_str()));
  GError* raw_error = nullptr;
  // The socket is created with the mode the umask leaves: no moment in which
  // another user could connect.
  const mode_t previous_mask = umask(0177);
  const gboolean listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(control->service_), address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &raw_error);
  // The mask belongs to the whole process, so it is restored whether or not listening worked. With
  // 0177 set, 0777 loses those bits and leaves 0600.
  umask(previous_mask);
  GErrorPtr error(raw_error);
  if (!listening) {
    return fail(fmt::format("test control: cannot listen on {}: {}", socket_path, error ? error->message : "?"));
  }
  chmod(socket_path.c_str(), 0600);
  // The raw pointer stays valid when the unique_ptr is moved, as the object itself stays put; the
  // destructor disconnects the handler. Clients are accepted from the main loop, so none can
  // arrive before this line.
  g_signal_connect(control->service_, "incoming", G_CALLBACK(on_incoming), control.get());
  g_socket_service_start(control->service_);
  return control;
}

// The handler is disconnected first, so no new client reaches an object being destroyed. Cancelled
// connections may still run their callbacks later; they hold their own Targets and a share of the
// log and do not use this object.
TestControl::~TestControl() {
  g_signal_handlers_disconnect_by_data(service_, this);
  g_socket_service_stop(service_);
  g_socket_listener_close(G_SOCKET_LISTENER(service_));
  g_object_unref(service_);
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->cancel();
  }
  unlink(socket_path_.c_str());
}

gboolean TestControl::on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* self = static_cast<TestControl*>(data);
  auto client = std::make_shared<Connection>(connection, self->targets_, self->events_);
  // Entries of clients that have gone are dropped here, so the list does not grow with each
  // connection ever made.
  std::erase_if(self->connections_, [](const auto& weak) { return weak.expired(); });
  self->connections_.push_back(client);
  // The pending read takes over ownership: without it the connection would be destroyed when
  // `client` goes out of scope.
  client->read_next();
  return TRUE;
}

}  // namespace murmurly::platform::gtk

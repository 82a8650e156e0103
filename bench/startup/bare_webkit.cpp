// The floor of the start-up benchmark: the least any WebKitGTK program with the
// application's windows costs on this machine. The same windows: a visible,
// undecorated main window showing a trivial page from a custom scheme, and a
// hidden, transparent, always-on-top overlay that GTK draws (no web view, as
// the application's), and nothing else.
//
//   bare_webkit          WebKit's defaults (the default compositing policy)
//   bare_webkit --lean   accelerated compositing off, as the application has it
//
// When MURMURLY_TEST_CONTROL names a socket path, it answers the application's
// test control requests "wait-loaded", "eval" and "timings" there, so the
// benchmark measures both programs through the very same requests.
//
// Deliberately independent of the application's code: only GTK, WebKitGTK and
// a header-only JSON parser, so the floor carries no cost of ours.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace {

using Json = nlohmann::json;

constexpr const char* kControlVariable = "MURMURLY_TEST_CONTROL";
constexpr const char* kScheme = "floor";

// The page's background #0a0b0d is the colour that shape_main gives the empty view (10, 11, 13),
// so nothing changes colour when the page arrives.
constexpr std::string_view kMainPage = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Floor</title>
<style>html{background:#0a0b0d;color:#e6e7ea;font:15px/1.5 sans-serif}</style></head>
<body><h1>Floor</h1><p>A trivial page in the main window.</p></body></html>
)";

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// Gives up one reference, so a GObjectPtr must be built from a reference its holder owns. A
// borrowed object needs g_object_ref first, as Connection does with its socket.
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// ---------------------------------------------------------------- the pages

void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const std::string_view path = webkit_uri_scheme_request_get_path(request);
  const std::string_view* page = path == "/main" ? &kMainPage : nullptr;
  // A request has to be finished either way, or the load would stay pending. An unknown path ends
  // in an error, which remains ours to free.
  if (!page) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no page %s", std::string(path).c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads straight from kMainPage without a copy and without a function to free it,
  // which works because the constant lives as long as the process.
  GObjectPtr<GInputStream> stream(
      g_memory_input_stream_new_from_data(page->data(), static_cast<gssize>(page->size()), nullptr));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(page->size()), "text/html");
}

// Wall-clock milliseconds with their fraction: 1500 microseconds give 1.5. Being time since the
// epoch, the values can be compared with those taken in another process.
double epoch_ms() { return static_cast<double>(g_get_real_time()) / 1000.0; }

// When the stages of the start happened, as the application reports them.
struct StartTimes {
  double shell = 0;  // main() began
  double display = 0;
  double web_context = 0;
  double page_asked = 0;
  // This and page_loaded are filled in by on_load_changed from the main loop and read 0 until
  // then. The four stages above are set before gtk_main runs, so an answer to "timings" has them
  // in any case.
  double page_committed = 0;
  double page_loaded = 0;
};

// The signal handlers keep the address of a Page, so it must not move and must outlive its view's
// signals.
struct Page {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // True once a load has ended, whether well or badly; load_error tells the two apart.
  bool loaded = false;
  std::string load_error;  // empty: the load succeeded
  // Each is called once, at the end of the load, and then dropped.
  std::vector<std::function<void(const std::string& error)>> load_waiters;
  StartTimes* times = nullptr;  // the main page's
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* page = static_cast<Page*>(data);
  // A new load voids the previous outcome, so a "wait-loaded" that comes now waits again. Waiters
  // already queued stay and get the new result.
  if (event == WEBKIT_LOAD_STARTED) {
    page->loaded = false;
    page->load_error.clear();
  }
  if (event == WEBKIT_LOAD_COMMITTED && page->times) page->times->page_committed = epoch_ms();
  // WebKit reports FINISHED after a failure too, following "load-failed", so load_error is already
  // in place when the waiters are called below.
  if (event != WEBKIT_LOAD_FINISHED) return;
  if (page->times) page->times->page_loaded = epoch_ms();
  page->loaded = true;
  // The list is moved out before the calls, so a waiter added while they run lands in the emptied
  // member and not in the vector being walked.
  auto waiters = std::move(page->load_waiters);
  page->load_waiters.clear();
  for (auto& waiter : waiters) waiter(page->load_error);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
  auto* page = static_cast<Page*>(data);
  page->load_error =
      std::string(uri ? uri : "the page") + " could not be loaded: " + (error ? error->message : "unknown error");
  // FALSE lets WebKit's own handling of the failure go on; this handler just records the text for
  // the waiters.
  return FALSE;
}

// The context can be given to a view only at construction, hence g_object_new with properties
// instead of setters afterwards.
WebKitWebView* new_view(WebKitWebContext* context, WebKitSettings* settings) {
  // Without explicit settings WebKit applies its own defaults, which is what
  // the default floor measures.
  if (settings) {
    return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  }
  return WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
}

// Wraps the view in its window, which takes over the view's floating reference. The view is shown
// here because presenting the window later does not show its children. The signals are connected
// before main asks for the page, so no load event is missed.
void build_page(Page& page, const char* title, WebKitWebView* view) {
  page.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  page.view = view;
  gtk_window_set_title(page.window, title);
  gtk_window_set_decorated(page.window, FALSE);
  gtk_container_add(GTK_CONTAINER(page.window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &page);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &page);
}

// The application's main window: 1100x740, centred, resizable, undecorated.
void shape_main(Page& page) {
  gtk_window_set_default_size(page.window, 1100, 740);
  GdkGeometry geometry{};
  geometry.min_width = 880;
  geometry.min_height = 580;
  gtk_window_set_geometry_hints(page.window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(page.window, GTK_WIN_POS_CENTER);
  const GdkRGBA background{10 / 255.0, 11 / 255.0, 13 / 255.0, 1};
  webkit_web_view_set_background_color(page.view, &background);
  // Closing the main window ends gtk_main and with it the process; the hidden overlay does not
  // keep it running.
  g_signal_connect(page.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
}

// The application's overlay: 240x88, fixed, transparent, always on top, never
// focused, drawn by GTK (a rounded rectangle stands in for the pill).
GtkWindow* build_overlay() {
  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window, "Floor overlay");
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_skip_pager_hint(window, TRUE);
  gtk_window_set_accept_focus(window, FALSE);
  gtk_window_set_focus_on_map(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  GtkWidget* widget = GTK_WIDGET(window);
  // Null on a screen without an alpha visual, in which case the window keeps its default one. The
  // visual has to be chosen before the window is realized.
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
    gtk_widget_set_visual(widget, visual);
  }
  // Keeps GTK from painting the theme's background beneath the canvas, which would hide the
  // transparency.
  gtk_widget_set_app_paintable(widget, TRUE);
  GtkWidget* canvas = gtk_drawing_area_new();
  gtk_widget_set_size_request(canvas, 240, 88);
  gtk_container_add(GTK_CONTAINER(window), canvas);
  // The canvas is marked visible but the window is not, so the overlay exists without appearing on
  // the screen.
  gtk_widget_show(canvas);
  g_signal_connect(canvas, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     // SOURCE replaces the pixels, alpha included, so painting with alpha 0 really
                     // clears them. Under OVER the same paint would change nothing. The rectangle
                     // is then blended normally.
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, 0, 0, 0, 0);
                     cairo_paint(cr);
                     cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
                     cairo_set_source_rgba(cr, 16 / 255.0, 18 / 255.0, 22 / 255.0, 0.85);
                     // Centred in the 240x88 canvas: (240 - 152) / 2 = 44 and (88 - 60) / 2 = 14.
                     cairo_rectangle(cr, 44, 14, 152, 60);
                     cairo_fill(cr);
                     return TRUE;
                   }),
                   nullptr);
  return window;
}

// ------------------------------------------------------------ test control

Json answer_ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
// An answer carries "value" when "ok" is true and "error" when it is false, never both.
Json answer_error(std::string text) { return Json{{"ok", false}, {"error", std::move(text)}}; }

// The same conversion as the application's: numbers, texts and dictionaries
// pass as such, anything else as its JSON text.
GVariant* to_variant(const Json& value) {
  if (value.is_string()) return g_variant_new_string(value.get<std::string>().c_str());
  // Integers become doubles as well, which a script cannot tell apart, since its numbers are
  // doubles anyway.
  if (value.is_number()) return g_variant_new_double(value.get<double>());
  if (value.is_object()) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    // Members are converted recursively, and the builder takes over the floating reference of each
    // one.
    for (const auto& [key, member] : value.items()) {
      g_variant_builder_add(&builder, "{sv}", key.c_str(), to_variant(member));
    }
    return g_variant_builder_end(&builder);
  }
  // The array [1,2] arrives in the script as the text "[1,2]", and true as "true".
  return g_variant_new_string(value.dump().c_str());
}

// The fallback also covers a member of the wrong type: {"op":5} reads as an empty op and ends as
// an unknown one. `object` must be a JSON object, which handle checks first.
std::string text_member(const Json& object, const char* key, const char* fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// One client of the control socket. read_next waits for a line, on_line passes it to handle, each
// request leads to one send, and send asks for the next line, so requests are answered singly and
// in order. No list of connections exists: the pending callback or load waiter holds the shared
// pointer that keeps the object alive, and once none is left the object and its references go.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using PageLookup = std::function<Page*(std::string_view label)>;

  Connection(GSocketConnection* connection, PageLookup pages, const StartTimes* times)
      : connection_(G_SOCKET_CONNECTION(g_object_ref(connection))),
        input_(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))),
        pages_(std::move(pages)),
        times_(times) {
    g_data_input_stream_set_newline_type(input_.get(), G_DATA_STREAM_NEWLINE_TYPE_LF);
  }

  // Needs an owning shared_ptr, so it cannot be called from the constructor. It must not be called
  // while a read is pending either, since a GIO input stream allows one operation at a time.
  void read_next() {
    g_data_input_stream_read_line_async(input_.get(), G_PRIORITY_DEFAULT, nullptr, on_line,
                                        new std::shared_ptr<Connection>(shared_from_this()));
  }

 private:
  using Handle = std::shared_ptr<Connection>;

  static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the handle allocated in read_next. The connection outlives this call only if
    // handling the line leaves a new callback holding it.
    std::unique_ptr<Handle> self(static_cast<Handle*>(data));
    gsize length = 0;
    GCharPtr line(g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr));
    if (!line) return;  // the client hung up
    (*self)->handle(std::string_view(line.get(), length));
  }

  void send(const Json& answer) {
    const std::string text = answer.dump() + "\n";
    GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(connection_.get()));
    // A blocking write. When it fails no further read is started, so the connection ends here.
    if (!g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, nullptr)) return;
    read_next();
  }

  void handle(std::string_view line) {
    // Parsing without exceptions turns broken text into a discarded value, which is not an object,
    // so malformed JSON and a valid [1] get the same answer.
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) return send(answer_error("a request is one JSON object per line"));
    const std::string op = text_member(request, "op", "");
    const std::string label = text_member(request, "window", "main");
    // Answered before the window is looked up, so the label does not matter for this op.
    if (op == "timings") {
      return send(answer_ok(Json{{"shell", times_->shell},
                                 {"display", times_->display},
                                 {"webContext", times_->web_context},
                                 {"pageAsked", times_->page_asked},
                                 {"pageCommitted", times_->page_committed},
                                 {"pageLoaded", times_->page_loaded}}));
    }
    // The overlay is no page: ready as soon as it exists.
    if (label == "overlay" && op == "wait-loaded") return send(answer_ok(nullptr));
    // The lookup knows just "main", so any other label, including "overlay" with an op such as
    // "eval", is answered with an error.
    Page* page = pages_(label);
    if (!page) return send(answer_error("there is no window \"" + label + "\""));
    if (op == "wait-loaded") return wait_loaded(*page);
    if (op == "eval") {
      auto args = request.find("args");
      // Missing `args` count as an empty object; present ones of another type are refused in
      // evaluate.
      return evaluate(*page, text_member(request, "script", ""), args == request.end() ? Json::object() : *args);
    }
    send(answer_error("unknown op \"" + op + "\""));
  }

  void wait_loaded(Page& page) {
    // The captured pointer keeps the connection alive while the reply waits in the page's list. No
    // other request of this client is read until then.
    auto reply = [self = shared_from_this()](const std::string& error) {
      self->send(error.empty() ? answer_ok(nullptr) : answer_error(error));
    };
    // A load that already ended is answered at once, with its error if it failed; otherwise
    // on_load_changed calls the reply.
    if (page.loaded) return reply(page.load_error);
    page.load_waiters.push_back(std::move(reply));
  }

  // The script is the body of an async function and the keys of `args` are its parameters: "return
  // n + 1" with {"n": 2} is answered with the value 3.
  void evaluate(Page& page, const std::string& script, const Json& args) {
    if (!args.is_object()) return send(answer_error("`args` must be an object"));
    // The handle is passed as a raw pointer and is taken back, and so freed, in on_evaluated.
    webkit_web_view_call_async_javascript_function(page.view, script.data(), static_cast<gssize>(script.size()),
                                                   to_variant(args), nullptr, nullptr, nullptr, on_evaluated,
                                                   new Handle(shared_from_this()));
  }

  static void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Handle> self(static_cast<Handle*>(data));
    GError* error = nullptr;
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error));
    // There is no value when the script threw or could not run; the error's message becomes the
    // answer.
    if (!value) {
      (*self)->send(answer_error(error ? error->message : "the script failed"));
      if (error) g_error_free(error);
      return;
    }
    // Undefined has no JSON form, so it is answered as null, like null itself.
    if (jsc_value_is_undefined(value.get()) || jsc_value_is_null(value.get())) {
      return (*self)->send(answer_ok(nullptr));
    }
    GCharPtr text(jsc_value_to_json(value.get(), 0));
    Json parsed = text ? Json::parse(text.get(), nullptr, false) : Json();
    (*self)->send(parsed.is_discarded() ? answer_error("the script's value is not JSON") : answer_ok(parsed));
  }

  GObjectPtr<GSocketConnection> connection_;
  GObjectPtr<GDataInputStream> input_;
  PageLookup pages_;
  // Not owned: it points into the Floor in main, which lasts as long as the main loop that runs
  // these callbacks.
  const StartTimes* times_;
};

// The state shared by the page's signal handlers and the control connections. It lives in main's
// frame until gtk_main returns, and they hold plain pointers into it, so it must not be moved.
// They all run on the main loop, so it needs no lock.
struct Floor {
  Page main;
  GtkWindow* overlay = nullptr;
  StartTimes times;

  Page* page(std::string_view label) { return label == "main" ? &main : nullptr; }
};

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* floor = static_cast<Floor*>(data);
  // The temporary pointer is gone after this statement; the handle that read_next allocates keeps
  // the connection alive.
  std::make_shared<Connection>(connection, [floor](std::string_view label) { return floor->page(label); },
                               &floor->times)
      ->read_next();
  return TRUE;
}

bool start_control(const char* socket_path, Floor& floor) {
  struct stat existing {};
  // lstat looks at the path itself, so a symbolic link, even one to a socket, is refused as not
  // being a socket. A socket already there is removed, because binding to an existing path fails.
  if (lstat(socket_path, &existing) == 0) {
    if (!S_ISSOCK(existing.st_mode)) {
      std::fprintf(stderr, "bare_webkit: %s exists and is not a socket\n", socket_path);
      return false;
    }
    unlink(socket_path);
  }
  GSocketService* service = g_socket_service_new();
  GObjectPtr<GSocketAddress> address(g_unix_socket_address_new(socket_path));
  GError* error = nullptr;
  // The mask leaves 0777 & ~0177 = 0600, so the socket is created for its owner alone, with no
  // moment of wider access as a later chmod would have. The mask belongs to the whole process, so
  // it is restored right after the bind, on failure too.
  const mode_t previous_mask = umask(0177);
  const gboolean listening =
      g_socket_listener_add_address(G_SOCKET_LISTENER(service), address.get(), G_SOCKET_TYPE_STREAM,
                                    G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error);
  umask(previous_mask);
  if (!listening) {
    std::fprintf(stderr, "bare_webkit: cannot listen on %s: %s\n", socket_path, error ? error->message : "?");
    if (error) g_error_free(error);
    g_object_unref(service);
    return false;
  }
  // Clients are accepted by the main loop, so none is served before gtk_main runs.
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &floor);
  g_socket_service_start(service);
  return true;  // the service lives as long as the process
}

// Sets `lean` but never clears it, so the caller initializes it. The first unknown argument stops
// the parsing.
bool parse_arguments(int argc, char** argv, bool& lean) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--lean") == 0) {
      lean = true;
    } else {
      std::fprintf(stderr, "bare_webkit: unknown argument \"%s\"\nusage: bare_webkit [--lean]\n", argv[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

// Each time is stamped right after its stage, except page_asked, which is taken just before the
// load is requested. Exit status 2 means bad arguments; 1 means no display or no control socket.
int main(int argc, char** argv) {
  Floor floor;
  floor.times.shell = epoch_ms();
  bool lean = false;
  if (!parse_arguments(argc, argv, lean)) return 2;
  // Takes effect only before GTK opens the display, so it must precede gtk_init_check.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bare_webkit: cannot open display \"%s\"\n", g_getenv("DISPLAY") ? g_getenv("DISPLAY") : "");
    return 1;
  }
  floor.times.display = epoch_ms();

  WebKitWebContext* context = webkit_web_context_new();
  // Must come before the load, or WebKit would not know the scheme and serve_page would not be
  // asked.
  webkit_web_context_register_uri_scheme(context, kScheme, serve_page, nullptr, nullptr);
  WebKitSettings* settings = nullptr;
  if (lean) {
    settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  floor.times.web_context = epoch_ms();

  // Set before the load starts, since on_load_changed records the page's times only through this
  // pointer.
  floor.main.times = &floor.times;
  build_page(floor.main, "Floor", new_view(context, settings));
  shape_main(floor.main);
  floor.overlay = build_overlay();
  floor.times.page_asked = epoch_ms();
  // This only starts the load. Its events arrive once gtk_main runs, so the control socket set up
  // below is in place before the page can finish.
  webkit_web_view_load_uri(floor.main.view, "floor://page/main");
  gtk_window_present(floor.main.window);

  // An empty variable counts as unset. When it names a path, failing to listen there ends the
  // program.
  if (const char* socket_path = g_getenv(kControlVariable); socket_path && *socket_path) {
    if (!start_control(socket_path, floor)) return 1;
  }
  gtk_main();
  return 0;
}

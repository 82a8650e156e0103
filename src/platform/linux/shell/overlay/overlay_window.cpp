#include "platform/linux/shell/overlay/overlay_window.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/linux/shell/window/layer_surface.h"
#include "platform/linux/shell/window/x11_window.h"
#include "platform/linux/shell/overlay/overlay_placement.h"

namespace murmurly::platform::gtk {
namespace {

namespace look = overlay_look;

OverlayWindow* self_of(gpointer data) { return static_cast<OverlayWindow*>(data); }

std::int64_t now_us() { return g_get_monotonic_time(); }

double progress(std::int64_t since_us, std::int64_t now, int duration_ms) {
  return static_cast<double>(now - since_us) / (duration_ms * 1000.0);
}

look::Rgb mix(const look::Rgb& from, const look::Rgb& to, double amount) {
  return {from.red + (to.red - from.red) * amount, from.green + (to.green - from.green) * amount,
          from.blue + (to.blue - from.blue) * amount};
}

std::string hex_of(const look::Rgb& colour) {
  auto byte = [](double value) { return static_cast<int>(value * 255 + 0.5); };
  return fmt::format("#{:02x}{:02x}{:02x}", byte(colour.red), byte(colour.green), byte(colour.blue));
}

Json rect_value(const OverlayRect& rect) {
  Json value = Json::object();
  value["x"] = rect.x;
  value["y"] = rect.y;
  value["width"] = rect.width;
  value["height"] = rect.height;
  return value;
}

std::string text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto member = payload.find(key);
  return member != payload.end() && member->is_string() ? member->get<std::string>() : std::string();
}

}  // namespace

OverlayWindow::OverlayWindow(std::vector<std::span<const unsigned char>> fonts) : font_files_(std::move(fonts)) {
  const auto now = now_us();
  for (auto& tone : tones_) tone = {look::kLineStrong, look::kLineStrong, now};
  build();
}

OverlayWindow::~OverlayWindow() {
  stop_ticking();
  if (frame_callback_) gtk_widget_remove_tick_callback(canvas_, frame_callback_);
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(GTK_WIDGET(window_)), this);
  g_signal_handlers_disconnect_by_data(window_, this);
  g_signal_handlers_disconnect_by_data(canvas_, this);
  gtk_widget_destroy(GTK_WIDGET(window_));
  g_object_unref(window_);
}

void OverlayWindow::build() {
  window_ = GTK_WINDOW(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  // Before anything else: it must precede the window's first showing.
  layer_surface_ = make_overlay_surface(window_);
  gtk_window_set_title(window_, kOverlayTitle);
  gtk_window_set_decorated(window_, FALSE);
  gtk_window_set_resizable(window_, FALSE);
  gtk_window_set_keep_above(window_, TRUE);
  gtk_window_set_skip_taskbar_hint(window_, TRUE);
  gtk_window_set_skip_pager_hint(window_, TRUE);
  // It must leave the keyboard with the application being dictated into:
  // never focused, not when shown nor when clicked, and a notification is a
  // kind of window that window managers do not activate.
  gtk_window_set_accept_focus(window_, FALSE);
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  GtkWidget* widget = GTK_WIDGET(window_);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(widget))) {
    gtk_widget_set_visual(widget, visual);
  }
  gtk_widget_set_app_paintable(widget, TRUE);
  // Clicks go through to whatever is below: the overlay only shows.
  cairo_region_t* nowhere = cairo_region_create();
  gtk_widget_input_shape_combine_region(widget, nowhere);
  cairo_region_destroy(nowhere);

  canvas_ = gtk_drawing_area_new();
  gtk_widget_set_size_request(canvas_, size_.width, size_.height);
  gtk_container_add(GTK_CONTAINER(window_), canvas_);
  gtk_widget_show(canvas_);
  g_signal_connect(canvas_, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(window_, "realize", G_CALLBACK(on_realize), this);
  g_signal_connect(gtk_widget_get_screen(widget), "composited-changed", G_CALLBACK(on_composited_changed), this);
}

void OverlayWindow::prepare() {
  if (painter_) return;
  fonts_ = PrivateFonts::load(font_files_);
  for (const auto& problem : fonts_.problems()) std::fprintf(stderr, "[murmurly] %s\n", problem.c_str());
  font_map_ = adopt(pango_cairo_font_map_new());
  painter_ = std::make_unique<OverlayPainter>(font_map_.get());
  // Each state's line drawn once off screen: the glyphs are ready before
  // the first press.
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size_.width, size_.height);
  cairo_t* cr = cairo_create(scratch);
  for (const char* state : {"recording", "transcribing", "error", "idle"}) {
    painter_->lay_out(state, "");
    painter_->paint(cr, frame_at(now_us()), true, 1);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  lay_out();
  // On X11 the window exists before the first press, so that showing it is
  // one map request and not the making of a window.
  if (unmanaged_on_x11()) gtk_widget_realize(GTK_WIDGET(window_));
}

bool OverlayWindow::unmanaged_on_x11() const {
  return !layer_surface_ && on_x11_display(gtk_widget_get_display(GTK_WIDGET(window_)));
}

bool OverlayWindow::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

bool OverlayWindow::composited() const {
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkScreen* screen = gtk_widget_get_screen(widget);
  return gdk_screen_is_composited(screen) && gtk_widget_get_visual(widget) == gdk_screen_get_rgba_visual(screen);
}

void OverlayWindow::show(ScreenEdge edge) {
  prepare();
  edge_ = edge;
  if (layer_surface_) {
    anchor_overlay_surface(window_, edge);
  } else if (!visible()) {
    // Placed each time it appears, not while it shows: it stays put for a
    // whole dictation.
    placed_in_ = pointer_work_area(GTK_WIDGET(window_));
    if (placed_in_) {
      const auto spot = overlay_spot(*placed_in_, size_.width, size_.height, edge_);
      gtk_window_move(window_, spot.x, spot.y);
    }
  }
  // The flag is read when the window is mapped, which show() does at once.
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_widget_show(GTK_WIDGET(window_));
  // The map request leaves now, not when the main loop next flushes.
  gdk_display_flush(gtk_widget_get_display(GTK_WIDGET(window_)));
  animate();
}

void OverlayWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void OverlayWindow::handle_event(std::string_view name, const Json& payload) {
  if (name != kOverlayStateEvent && name != kLiveTextEvent) return;
  prepare();
  if (name == kOverlayStateEvent) {
    set_state(text_member(payload, "state"));
  } else {
    set_words(text_member(payload, "text"));
  }
}

void OverlayWindow::set_state(std::string state) {
  state_ = std::move(state);
  state_since_ms_ = static_cast<double>(g_get_real_time()) / 1000.0;
  // Only recording animates. The tick survives other states, so the next
  // recording continues from where the last one stopped.
  if (state_ == "recording") {
    start_ticking();
  } else {
    stop_ticking();
  }
  // A dictation that ends takes its words with it.
  if (!look::shows_words(state_)) {
    words_.clear();
    fresh_from_ = std::string::npos;
  }
  retone(now_us());
  lay_out();
  gtk_widget_queue_draw(canvas_);
}

void OverlayWindow::set_words(std::string text) {
  std::string words = look::one_line(text);
  if (words == words_) return;
  // What was already there stays; what was added fades in.
  fresh_from_ = !words_.empty() && words.starts_with(words_) ? words_.size() : 0;
  words_ = std::move(words);
  words_since_us_ = now_us();
  lay_out();
  gtk_widget_queue_draw(canvas_);
  animate();
}

void OverlayWindow::lay_out() {
  if (!painter_) return;
  painter_->lay_out(state_, look::shows_words(state_) ? words_ : std::string());
  resize_to(painter_->window_size());
  update_shape();
}

void OverlayWindow::resize_to(look::Size size) {
  if (size == size_) return;
  size_ = size;
  gtk_widget_set_size_request(canvas_, size.width, size.height);
  // A layer surface stays anchored to its edge by the compositor; a window
  // is moved so that it keeps the centre of its edge.
  if (!layer_surface_ && visible() && placed_in_) {
    const auto spot = overlay_spot(*placed_in_, size.width, size.height, edge_);
    gtk_window_move(window_, spot.x, spot.y);
  }
}

void OverlayWindow::update_shape() {
  GtkWidget* widget = GTK_WIDGET(window_);
  if (!painter_ || composited()) {
    gtk_widget_shape_combine_region(widget, nullptr);
    return;
  }
  // Without a compositor nothing blends the window's corners into the
  // screen: the window is cut to the pill.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, size_.width, size_.height);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  painter_->trace_panel(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(widget, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

void OverlayWindow::start_ticking() {
  if (!tick_source_) tick_source_ = g_timeout_add(look::kTickIntervalMs, on_tick, this);
}

void OverlayWindow::stop_ticking() {
  if (tick_source_) g_source_remove(tick_source_);
  tick_source_ = 0;
}

look::Rgb OverlayWindow::bar_colour(std::size_t index, std::int64_t now) const {
  const BarTone& tone = tones_[index];
  return mix(tone.from, tone.to, look::ease(progress(tone.since_us, now, look::kToneFadeMs)));
}

void OverlayWindow::retone(std::int64_t now) {
  for (std::size_t index = 0; index < tones_.size(); ++index) {
    const auto target = look::colour_of(look::bar_tone(state_, static_cast<int>(index), tick_));
    if (target == tones_[index].to) continue;
    // A hidden overlay has nothing to animate: it shows the new colour.
    tones_[index] = {visible() ? bar_colour(index, now) : target, target, now};
  }
  animate();
}

void OverlayWindow::animate() {
  if (frame_callback_ || !gtk_widget_get_mapped(canvas_)) return;
  frame_callback_ = gtk_widget_add_tick_callback(canvas_, on_frame, this, nullptr);
}

OverlayFrame OverlayWindow::frame_at(std::int64_t now) const {
  OverlayFrame frame;
  frame.state = state_;
  frame.tick = tick_;
  frame.state_since_ms = state_since_ms_;
  for (std::size_t index = 0; index < tones_.size(); ++index) frame.bar_colours[index] = bar_colour(index, now);
  if (painter_ && fresh_from_ != std::string::npos) {
    frame.fresh_from = painter_->shown_offset(fresh_from_);
    frame.fresh_opacity = look::ease_out(progress(words_since_us_, now, look::kWordsFadeMs));
  }
  return frame;
}

WindowState OverlayWindow::state() const { return window_state_of(window_, true); }

Json OverlayWindow::drawn() const {
  Json drawn = Json::object();
  drawn["prepared"] = painter_ != nullptr;
  drawn["state"] = state_;
  drawn["line"] = std::string(look::state_line(state_));
  drawn["tick"] = tick_;
  const auto now = now_us();
  Json heights = Json::array();
  Json tones = Json::array();
  Json colours = Json::array();
  for (int index = 0; index < look::kBarCount; ++index) {
    heights.push_back(look::bar_height(state_, index, tick_, state_since_ms_));
    tones.push_back(std::string(look::name_of(look::bar_tone(state_, index, tick_))));
    colours.push_back(hex_of(bar_colour(static_cast<std::size_t>(index), now)));
  }
  drawn["heights"] = std::move(heights);
  drawn["tones"] = std::move(tones);
  drawn["colours"] = std::move(colours);
  if (painter_) {
    const OverlayFrame frame = frame_at(now);
    Json bars = Json::array();
    for (int index = 0; index < look::kBarCount; ++index) bars.push_back(rect_value(painter_->bar(index, frame)));
    drawn["bars"] = std::move(bars);
    drawn["panel"] = rect_value(painter_->panel());
    drawn["stateLineBox"] = rect_value(painter_->state_line_box());
  }
  drawn["words"] = painter_ ? painter_->shown_words() : std::string();
  drawn["wordLines"] = painter_ ? painter_->word_lines() : 0;
  drawn["width"] = size_.width;
  drawn["height"] = size_.height;
  drawn["composited"] = composited();
  drawn["scale"] = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  drawn["font"] = painter_ ? painter_->state_font_family() : std::string();
  drawn["fonts"] = fonts_.count();
  return drawn;
}

Status OverlayWindow::snapshot(const std::string& path, bool as_composited) {
  prepare();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window_));
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size_.width * scale, size_.height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  painter_->paint(cr, frame_at(now_us()), as_composited, scale);
  cairo_destroy(cr);
  const cairo_status_t written = cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
  if (written != CAIRO_STATUS_SUCCESS) return fail(fmt::format("cannot write {}: {}", path, cairo_status_to_string(written)));
  return {};
}

gboolean OverlayWindow::on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  OverlayWindow* self = self_of(data);
  if (!self->painter_) return TRUE;
  self->painter_->paint(cr, self->frame_at(now_us()), self->composited(), gtk_widget_get_scale_factor(widget));
  return TRUE;
}

gboolean OverlayWindow::on_tick(gpointer data) {
  OverlayWindow* self = self_of(data);
  self->tick_ = look::next_tick(self->tick_);
  self->retone(now_us());
  gtk_widget_queue_draw(self->canvas_);
  return G_SOURCE_CONTINUE;
}

gboolean OverlayWindow::on_frame(GtkWidget* widget, GdkFrameClock*, gpointer data) {
  OverlayWindow* self = self_of(data);
  gtk_widget_queue_draw(widget);
  const auto now = now_us();
  bool moving = self->fresh_from_ != std::string::npos && progress(self->words_since_us_, now, look::kWordsFadeMs) < 1;
  for (const auto& tone : self->tones_) moving = moving || progress(tone.since_us, now, look::kToneFadeMs) < 1;
  if (moving) return G_SOURCE_CONTINUE;
  self->frame_callback_ = 0;
  return G_SOURCE_REMOVE;
}

void OverlayWindow::on_composited_changed(GdkScreen*, gpointer data) {
  OverlayWindow* self = self_of(data);
  self->update_shape();
  gtk_widget_queue_draw(self->canvas_);
}

void OverlayWindow::on_realize(GtkWidget* widget, gpointer data) {
  OverlayWindow* self = self_of(data);
  // Left unmanaged on X11, as tooltips and menus are: the window manager
  // neither focuses nor decorates it, and its map request does not wait for
  // the window manager's turn (about 20 ms of a press's way to the screen).
  if (self->unmanaged_on_x11()) gdk_window_set_override_redirect(gtk_widget_get_window(widget), TRUE);
  self->update_shape();
}

}  // namespace murmurly::platform::gtk

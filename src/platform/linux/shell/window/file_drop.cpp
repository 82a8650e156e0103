/*
 * Takes files dragged from other applications onto a widget and hands them to a callback, sorted
 * into local paths and other addresses. A drag passes through on_motion, which accepts it, then
 * on_drag_drop, which requests the data, then on_data, which finishes it. Each handler asks
 * is_ours first and leaves other drags to the widget's own handlers.
 */
#include "platform/linux/shell/window/file_drop.h"

#include <memory>

namespace murmurly::platform::gtk {
namespace {

constexpr const char* kUriList = "text/uri-list";

struct DropSite {
  std::function<void(DroppedFiles)> on_drop;
};

// A drag from another application that offers file addresses. Drags from
// the page itself have a source widget in this process.
bool is_ours(GdkDragContext* context) {
  if (gtk_drag_get_source_widget(context)) return false;
  const GdkAtom uri_list = gdk_atom_intern_static_string(kUriList);
  // The list belongs to the context and is not freed here. Atoms are unique for each name, so
  // comparing them is enough.
  for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next)
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list) return true;
  return false;
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_ours(context)) return FALSE;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  // TRUE ends the emission, so the handlers connected later do not see this drag.
  return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
  // This signal has no return value to end it with, so it is stopped by name; on_data does the
  // same.
  if (is_ours(context)) g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (!is_ours(context)) return FALSE;
  // The data comes later, through drag-data-received.
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string(kUriList), time);
  return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time,
             gpointer site) {
  if (!is_ours(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** uri = list; *uri; ++uri) uris.emplace_back(*uri);
    g_strfreev(list);
  }
  DroppedFiles files = dropped_files(uris);
  // Each drop must be finished, even one without usable files, or the source keeps waiting. It
  // comes before on_drop, which moves files away.
  gtk_drag_finish(context, !files.paths.empty(), FALSE, time);
  if (!files.paths.empty() || !files.others.empty()) static_cast<DropSite*>(site)->on_drop(std::move(files));
}

}  // namespace

DroppedFiles dropped_files(const std::vector<std::string>& uris) {
  DroppedFiles files;
  for (const auto& uri : uris) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    // file://server/share/talk.m4a names a file on another computer, not
    // /share/talk.m4a on this one.
    const bool here = !host || *host == '\0' || g_strcmp0(host, "localhost") == 0 ||
                      g_strcmp0(host, g_get_host_name()) == 0;
    if (path && here) {
      files.paths.emplace_back(path);
    } else {
      files.others.push_back(uri);
    }
    g_free(path);
    g_free(host);
  }
  return files;
}

// To be called once for a view: the key holds a single site, and setting it again frees the one
// that the earlier handlers still point to. The site is freed together with the view.
void accept_file_drops(GtkWidget* view, std::function<void(DroppedFiles)> on_drop) {
  auto* site = new DropSite{std::move(on_drop)};
  g_object_set_data_full(G_OBJECT(view), "murmurly-file-drop", site,
                         [](gpointer data) { delete static_cast<DropSite*>(data); });
  // Before the web view's own handlers, which run after the default ones.
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), site);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), site);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), site);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), site);
}

}  // namespace murmurly::platform::gtk

/*
 * Decodes each PNG in memory into a pixbuf and hands those that succeed to GTK as the default icon
 * list. Failures are reported on standard error and skipped.
 */
#include "platform/linux/shell/window/window_icon.h"

#include <cstdio>

#include <gtk/gtk.h>

#include "platform/linux/gobject_ptr.h"

namespace murmurly::platform::gtk {
namespace {

// The caller owns a reference to the returned pixbuf; null means there is no image.
GdkPixbuf* decode_png(std::span<const unsigned char> png) {
  auto loader = adopt(gdk_pixbuf_loader_new_with_type("png", nullptr));
  if (!loader) return nullptr;
  // One error serves both calls: after a failed write it is already set, so closing gets null and
  // the first cause is the one printed.
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error);
  // Closed on every path: GdkPixbuf complains about a loader dropped open.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &error : nullptr);
  if (!written || !closed) {
    std::fprintf(stderr, "[murmurly] application icon not decoded: %s\n", error ? error->message : "unknown error");
    g_clear_error(&error);
    return nullptr;
  }
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
  // The pixbuf belongs to the loader, so it needs a reference of its own to outlive it.
  return image ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
}

}  // namespace

void set_application_icon(std::span<const std::span<const unsigned char>> png_images) {
  GList* images = nullptr;
  for (const auto& png : png_images) {
    if (GdkPixbuf* image = decode_png(png)) images = g_list_append(images, image);
  }
  // With nothing decoded, the current default icons stay in place.
  if (!images) return;
  gtk_window_set_default_icon_list(images);  // takes its own references
  g_list_free_full(images, g_object_unref);
}

}  // namespace murmurly::platform::gtk

#pragma once
// Files dropped on a window from another application (a file manager): the
// shell takes the drop as text/uri-list, wherever the pointer is over the
// page, and hands on the local paths. The page never sees the drop or reads
// the file. Drags that begin inside the page itself stay the web view's.
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace murmurly::platform::gtk {

struct DroppedFiles {
  std::vector<std::string> paths;  // local files, in the order dropped
  std::vector<std::string> others;  // addresses that name no local file
};

// Main thread only; `on_drop` is called there, once per drop.
void accept_file_drops(GtkWidget* view, std::function<void(DroppedFiles)> on_drop);

// The local paths among a text/uri-list's addresses.
DroppedFiles dropped_files(const std::vector<std::string>& uris);

}  // namespace murmurly::platform::gtk

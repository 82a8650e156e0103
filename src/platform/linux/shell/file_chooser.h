#pragma once
// The desktop's own file chooser for the pages: GtkFileChooserNative shows
// GTK's dialog, or the file-chooser portal's where the application runs
// sandboxed, and gives back a path the process can open either way.
#include <string>

#include <gtk/gtk.h>

#include "platform/shell.h"

namespace murmurly::platform::gtk {

// Asks for one model file to open, over `parent`. Answers once, on the main
// thread: the chosen file's path, or null when the chooser was dismissed.
// Main thread only; returns at once.
void choose_model_file(GtkWindow* parent, const std::string& title, ShellConfig::Reply reply);

// The same for an audio or video file to transcribe.
void choose_media_file(GtkWindow* parent, const std::string& title, ShellConfig::Reply reply);

}  // namespace murmurly::platform::gtk

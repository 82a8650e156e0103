#include "platform/linux/shell/file_chooser.h"

#include <memory>
#include <utility>
#include <vector>

namespace murmurly::platform::gtk {
namespace {

// What a shown chooser needs until it answers.
struct PendingChoice {
  GtkFileChooserNative* chooser;
  ShellConfig::Reply reply;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChoice> choice(static_cast<PendingChoice*>(data));
  Result<Json> answer = Json(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    // A local path also for a sandboxed application: the portal hands out
    // the file through its document store.
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path) {
      answer = Json(std::string(path));
      g_free(path);
    } else {
      answer = fail("the chosen file is not on this computer; copy it here first");
    }
  }
  choice->reply(std::move(answer));
  // The signal's emission holds its own reference until the handler returns.
  g_object_unref(choice->chooser);
}

struct Filter {
  const char* name;
  std::vector<const char*> patterns;
};

void add_filter(GtkFileChooser* chooser, const Filter& wanted) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, wanted.name);
  for (const char* pattern : wanted.patterns) gtk_file_filter_add_pattern(filter, pattern);
  gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
}

void choose_file(GtkWindow* parent, const std::string& title, const char* accept_label,
                 const std::vector<Filter>& filters, ShellConfig::Reply reply) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, accept_label, "_Cancel");
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
  for (const auto& filter : filters) add_filter(GTK_FILE_CHOOSER(chooser), filter);
  add_filter(GTK_FILE_CHOOSER(chooser), {"All files", {"*"}});
  auto* choice = new PendingChoice{chooser, std::move(reply)};
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), choice);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void choose_model_file(GtkWindow* parent, const std::string& title, ShellConfig::Reply reply) {
  choose_file(parent, title, "_Import", {{"Whisper model files (*.bin)", {"*.bin"}}}, std::move(reply));
}

void choose_media_file(GtkWindow* parent, const std::string& title, ShellConfig::Reply reply) {
  // Patterns rather than types: the portal's chooser matches them the same
  // way everywhere. Upper-case names too, as cameras write them.
  choose_file(parent, title, "_Transcribe",
              {{"Audio and video files",
                {"*.wav", "*.flac", "*.mp3", "*.ogg", "*.oga", "*.opus", "*.m4a", "*.aac", "*.webm", "*.mp4",
                 "*.mkv", "*.mov", "*.WAV", "*.FLAC", "*.MP3", "*.OGG", "*.OPUS", "*.M4A", "*.AAC", "*.WEBM",
                 "*.MP4", "*.MKV", "*.MOV"}}},
              std::move(reply));
}

}  // namespace murmurly::platform::gtk

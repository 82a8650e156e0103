// A stand-in for the application the user dictates into: one window with a
// focused text view. Its whole text is written to the file named on the
// command line whenever it changes, and once when the window gets the
// keyboard focus, so a test knows when typing can start.
//
//   murmurly-typing-target <file>
#include <gtk/gtk.h>
#include <stdio.h>
#include <unistd.h>

static const char* output_path;
static guint pending_save;

// Written to a temporary file and renamed, so a reader never sees half a
// text; without syncing to disk, which would make every key press slow.
static void save_text(GtkTextBuffer* buffer) {
  GtkTextIter start;
  GtkTextIter end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, TRUE);
  gchar* temporary = g_strconcat(output_path, ".part", NULL);
  FILE* file = fopen(temporary, "wb");
  int saved = file != NULL;
  if (file) {
    saved = fputs(text, file) >= 0;
    saved = fclose(file) == 0 && saved;
  }
  if (!saved || rename(temporary, output_path) != 0) perror("typing target");
  g_free(temporary);
  g_free(text);
}

static gboolean save_when_idle(gpointer buffer) {
  pending_save = 0;
  save_text(GTK_TEXT_BUFFER(buffer));
  return G_SOURCE_REMOVE;
}

// A burst of key presses is saved once, after the last of them.
static void on_changed(GtkTextBuffer* buffer, gpointer unused) {
  (void)unused;
  if (!pending_save) pending_save = g_idle_add(save_when_idle, buffer);
}

static gboolean on_focus_in(GtkWidget* window, GdkEvent* event, gpointer buffer) {
  (void)window;
  (void)event;
  save_text(GTK_TEXT_BUFFER(buffer));
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  output_path = argv[1];

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The process id in the title lets a test find this very window.
  gchar* title = g_strdup_printf("Murmurly typing target %d", (int)getpid());
  gtk_window_set_title(GTK_WINDOW(window), title);
  g_free(title);
  gtk_window_set_default_size(GTK_WINDOW(window), 480, 320);
  GtkWidget* view = gtk_text_view_new();
  // Wrapped and scrolled: a window that grew with a long run of typed text
  // would pass the largest size a window may have and slow every key down.
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_CHAR);
  GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));

  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), buffer);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  return 0;
}

// Another application's copy, for the clipboard tests: it puts files on the
// X11 clipboard under the types given, as any GTK application copying does
// (GTK answers TARGETS, MULTIPLE and large data in INCR chunks itself), and
// serves them until another program takes the clipboard.
//
//   murmurly-clipboard-peer [--primary=<file>] [--on-key] <type>=<file>...
//
// Prints "owned" once the clipboard (and the primary selection, with the
// text of --primary) is its own, and "lost" when another program takes the
// clipboard, then ends (unless it holds the primary selection too). With
// --on-key it opens a window titled "Murmurly clipboard peer", prints
// "ready" and copies at the first key pressed in it, as a user's Ctrl+C
// does: a Wayland compositor lets a window copy only in answer to input.
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

typedef struct {
  GdkAtom type;
  GBytes* bytes;
} Item;

static GArray* items;
static GArray* targets;
static GBytes* primary_text;

static void give(GtkClipboard* clipboard, GtkSelectionData* data, guint index, gpointer unused) {
  (void)clipboard;
  (void)unused;
  const Item* item = &g_array_index(items, Item, index);
  gsize size = 0;
  const guchar* bytes = g_bytes_get_data(item->bytes, &size);
  gtk_selection_data_set(data, item->type, 8, bytes, (gint)size);
}

static void give_primary(GtkClipboard* clipboard, GtkSelectionData* data, guint info, gpointer unused) {
  (void)clipboard;
  (void)info;
  (void)unused;
  gsize size = 0;
  const gchar* text = g_bytes_get_data(primary_text, &size);
  gtk_selection_data_set_text(data, text, (gint)size);
}

static void lost(GtkClipboard* clipboard, gpointer unused) {
  (void)clipboard;
  (void)unused;
  puts("lost");
  fflush(stdout);
  // The primary selection it also holds stays its own.
  if (!primary_text) gtk_main_quit();
}

static void nothing(GtkClipboard* clipboard, gpointer unused) {
  (void)clipboard;
  (void)unused;
}

static GBytes* file_bytes(const char* path) {
  gchar* contents = NULL;
  gsize size = 0;
  GError* error = NULL;
  if (!g_file_get_contents(path, &contents, &size, &error)) {
    fprintf(stderr, "clipboard peer: %s\n", error->message);
    exit(2);
  }
  return g_bytes_new_take(contents, size);
}

static int copy(void) {
  if (primary_text) {
    GtkTargetList* list = gtk_target_list_new(NULL, 0);
    gtk_target_list_add_text_targets(list, 0);
    gint count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &count);
    if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_PRIMARY), entries, (guint)count, give_primary,
                                     nothing, NULL)) {
      fputs("clipboard peer: the primary selection could not be taken\n", stderr);
      return 1;
    }
  }
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), (GtkTargetEntry*)targets->data,
                                   targets->len, give, lost, NULL)) {
    fputs("clipboard peer: the clipboard could not be taken\n", stderr);
    return 1;
  }
  puts("owned");
  fflush(stdout);
  return 0;
}

static gboolean on_key(GtkWidget* window, GdkEvent* event, gpointer unused) {
  (void)window;
  (void)event;
  (void)unused;
  static gboolean copied = FALSE;
  if (!copied && copy() != 0) exit(1);
  copied = TRUE;
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  items = g_array_new(FALSE, FALSE, sizeof(Item));
  targets = g_array_new(FALSE, FALSE, sizeof(GtkTargetEntry));
  gboolean copy_on_key = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--on-key") == 0) {
      copy_on_key = TRUE;
      continue;
    }
    if (g_str_has_prefix(argv[i], "--primary=")) {
      primary_text = file_bytes(argv[i] + strlen("--primary="));
      continue;
    }
    // The last "=": types may hold one ("text/plain;charset=utf-8").
    char* separator = strrchr(argv[i], '=');
    if (!separator) {
      fprintf(stderr, "usage: %s [--primary=<file>] [--on-key] <type>=<file>...\n", argv[0]);
      return 2;
    }
    *separator = '\0';
    Item item = {gdk_atom_intern(argv[i], FALSE), file_bytes(separator + 1)};
    GtkTargetEntry target = {argv[i], 0, items->len};
    g_array_append_val(items, item);
    g_array_append_val(targets, target);
  }
  if (copy_on_key) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Murmurly clipboard peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), NULL);
    gtk_widget_show_all(window);
    puts("ready");
    fflush(stdout);
  } else if (copy() != 0) {
    return 1;
  }
  gtk_main();
  return 0;
}

#include "platform/linux/shell/main_thread.h"

#include <glib.h>

namespace murmurly::platform::gtk {

void MainThread::run(std::function<void()> task) const {
  if (is_current()) {
    task();
    return;
  }
  post(std::move(task));
}

void MainThread::post(std::function<void()> task) {
  // g_main_context_invoke() would run the task on the calling thread whenever
  // the context happens to be free (before run() or after it returned), which
  // would touch GTK off the main thread; an idle source always waits for the loop.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace murmurly::platform::gtk

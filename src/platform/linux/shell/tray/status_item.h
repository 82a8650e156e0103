#pragma once
// The application's icon in the desktop's tray: a StatusNotifierItem with its
// menu (com.canonical.dbusmenu), registered with the desktop's
// StatusNotifierWatcher whenever one runs. The icon and the tooltip show the
// dictation state; the menu starts or stops a dictation, opens the main
// window and quits. It also tells whether a tray shows items at all (a host is
// registered with the watcher): without one, the window cannot go to the tray.
// Lives on the main thread.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "common/result.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/shell/tray/tray_icons.h"

namespace murmurly::platform::gtk {

class StatusItem {
 public:
  struct Handlers {
    std::function<void()> toggle_dictation;
    std::function<void()> open_window;
    std::function<void()> quit;
    // A tray host appeared (true) or went away (false).
    std::function<void(bool present)> host_changed;
  };

  static Result<std::unique_ptr<StatusItem>> open(GDBusConnection* connection, Handlers handlers,
                                                  std::vector<std::span<const unsigned char>> icon_images);
  ~StatusItem();
  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  // "idle", "recording", "transcribing" or "error".
  void set_state(std::string_view state);
  bool host_present() const { return host_present_; }

 private:
  StatusItem(GDBusConnection* connection, Handlers handlers, std::vector<std::span<const unsigned char>> icon_images);

  // The item's side.
  static void on_item_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_item_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, gpointer self);
  static void on_menu_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_menu_property(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError** error, gpointer self);
  GVariant* pixmaps_value() const;
  GVariant* tooltip_value() const;
  GVariant* menu_entry(int id) const;
  GVariant* menu_layout(int parent) const;
  void menu_clicked(int id);

  // The watcher's side.
  void watcher_appeared(const char* owner);
  void watcher_vanished();
  void register_with_watcher();
  void ask_host_registered();
  void set_host_present(bool present);

  GObjectPtr<GDBusConnection> connection_;
  Handlers handlers_;
  std::vector<std::span<const unsigned char>> icon_images_;
  std::string state_ = "idle";
  std::string bus_name_;
  bool name_owned_ = false;
  std::string watcher_owner_;
  bool host_present_ = false;
  guint32 menu_revision_ = 1;
  guint item_registration_ = 0;
  guint menu_registration_ = 0;
  guint name_id_ = 0;
  guint watch_id_ = 0;
  guint host_signals_ = 0;
  // Answers to asynchronous calls hold this, so none arrives after the item is gone.
  GObjectPtr<GCancellable> cancellable_;
};

}  // namespace murmurly::platform::gtk

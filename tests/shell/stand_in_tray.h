#pragma once
// The stand-in panel (tests/support/stand_in_tray.cpp) on the test session's
// bus: a StatusNotifierWatcher with or without a tray host, a notification
// service, and the tray's side of a registered item (its properties, its
// menu's entries and clicks on them).
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gio/gio.h>

#include "app_process.h"
#include "common/result.h"

namespace murmurly::testing {

class StandInTray {
 public:
  // Waits until no earlier stand-in holds the names, starts one and waits
  // until it owns them.
  static Result<std::unique_ptr<StandInTray>> start(const std::filesystem::path& program,
                                                    const std::filesystem::path& log, bool with_host);
  ~StandInTray();
  StandInTray(const StandInTray&) = delete;
  StandInTray& operator=(const StandInTray&) = delete;

  Status set_host(bool present);
  Result<std::vector<std::string>> items();
  Result<std::vector<std::string>> menu_labels();
  Status click(const std::string& label);
  // The item's tooltip as the tray shows it: "<title>: <description>".
  Result<std::string> tooltip();
  // How many pictures the icon has, and the first one's size.
  Result<std::pair<std::size_t, int>> icon_pixmaps();
  // (summary, body) of each notification so far.
  Result<std::vector<std::pair<std::string, std::string>>> notifications();

 private:
  StandInTray(AppProcess process, GDBusConnection* bus) : process_(std::move(process)), bus_(bus) {}
  Result<GVariant*> call(const char* method, GVariant* arguments, const char* reply_type);

  AppProcess process_;
  GDBusConnection* bus_;
};

}  // namespace murmurly::testing

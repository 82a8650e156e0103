#pragma once
// Runs what the pages ask through the bridge: core commands through the
// configured handler, shell operations on the window of the asking page, and
// delivers each answer to the document that asked, on the main thread.
#include <memory>
#include <string>

#include "platform/linux/shell/main_thread.h"
#include "platform/linux/shell/page/page_view.h"
#include "platform/shell.h"

namespace murmurly::platform::gtk {

class PageBridge {
 public:
  PageBridge(const ShellConfig& config, MainThread main_thread);

  // Handles one message posted by `page`. Main thread only.
  void handle(PageView& page, const std::string& text);

 private:
  ShellConfig::Reply reply_to(PageView& page, const Json& id) const;
  void run_command(PageView& page, const std::string& name, Json args, const Json& id);
  void run_shell_operation(PageView& page, const std::string& name, const Json& args, const Json& id);

  std::function<bool(std::string_view, Json, ShellConfig::Reply)> on_invoke_;
  std::function<std::string(std::string_view)> unknown_command_text_;
  MainThread main_thread_;
};

}  // namespace murmurly::platform::gtk

#pragma once
// The desktop shell: the event loop, the two windows with their web pages, the
// page bridge (invoke/listen) and the shell operations pages use (window
// controls, URL opener). One backend per operating system implements it.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/windows.h"

namespace murmurly::platform {

struct PageAsset {
  std::string_view path;  // "index.html", "assets/main-1234.js"
  std::string_view mime;
  std::span<const unsigned char> bytes;
};

struct ShellConfig {
  // Resolves a path of the application's own origin to its embedded bytes.
  std::function<const PageAsset*(std::string_view path)> find_asset;

  // A page called invoke(command, args). `reply` must be called exactly once,
  // from any thread. Returning false declines an unknown command; the shell
  // then answers with `unknown_command_text`.
  using Reply = std::function<void(Result<Json>)>;
  std::function<bool(std::string_view command, Json args, Reply reply)> on_invoke;
  std::function<std::string(std::string_view command)> unknown_command_text;

  // Called once on the main thread when the main window's page has loaded
  // (or failed to): work the window's first paint need not wait for starts
  // here.
  std::function<void()> on_main_page_loaded;

  // Local storage and other web data live below this directory.
  std::string web_data_dir;

  // The application's icon as PNG images of several sizes; the desktop picks
  // the size it shows. Empty: the toolkit's default icon.
  std::vector<std::span<const unsigned char>> icon_images;
};

class Shell : public WindowHost {
 public:
  // Runs the event loop on the calling thread until the main window closes.
  virtual Status run() = 0;
  // Delivers an event to every page; safe from any thread.
  virtual void broadcast(const std::string& event, const Json& payload) = 0;
  // Ends the event loop, so that run() returns; safe from any thread.
  virtual void quit() = 0;
};

// Process-wide settings the web engine reads from the environment. Call it
// first thing in main, before any other thread exists: changing the
// environment is not safe beside threads that read it.
void prepare_shell_process();

// Fails with a readable text when there is no display to open windows on.
Result<std::unique_ptr<Shell>> create_shell(ShellConfig config);

}  // namespace murmurly::platform

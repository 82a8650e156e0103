#pragma once
// The desktop shell: the event loop, the main window with its web page, the
// overlay (drawn by the shell, following the events "overlay-state" and
// "live-text"), the page bridge (invoke/listen) and the shell operations
// pages use (window controls, URL opener). One backend per operating system
// implements it.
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
  // (or failed to), or a little after the start when it has not by then:
  // work the window's first paint need not wait for starts here, and it
  // never waits for the page.
  std::function<void()> after_first_paint;

  // Other programs' requests through the application's door on the session
  // bus (key bindings of the desktop, status bars, murmurly-ctl). Showing the
  // main window and quitting the shell answers itself.
  enum class RemoteAction { press, release, toggle, cancel };
  std::function<void(RemoteAction action, Reply reply)> on_remote_action;

  // Files dropped on the main window from another application, as local
  // paths (the page never sees them), and the addresses among them that name
  // no file on this computer. Called on the main thread.
  std::function<void(std::vector<std::string> paths, std::vector<std::string> others)> on_files_dropped;

  // Local storage and other web data live below this directory.
  std::string web_data_dir;

  // The application's icon as PNG images of several sizes; the desktop picks
  // the size it shows. Empty: the toolkit's default icon.
  std::vector<std::span<const unsigned char>> icon_images;

  // The font files the overlay draws with (the pages' Inter, as WOFF2 or
  // TrueType), made known to this process alone. Empty: the desktop's
  // sans-serif.
  std::vector<std::span<const unsigned char>> overlay_fonts;

  // Started by the session at login: the main window stays hidden when the
  // desktop's tray shows the application within a few seconds (panels often
  // start after the applications), and shows otherwise. When the
  // application already runs, such a start leaves it as it is.
  bool start_hidden = false;

  // Where the shell keeps what it remembers between runs (that the user has
  // been told the application stays in the tray). Empty: nothing is kept.
  std::string config_dir;
};

class Shell : public WindowHost {
 public:
  // Runs the event loop on the calling thread until the application quits:
  // the main window is closed with no tray to keep the application in, or
  // the tray's menu, the bus door or murmurly-ctl ask it to.
  virtual Status run() = 0;
  // Delivers an event to the main window's page and the overlay; safe from
  // any thread.
  virtual void broadcast(const std::string& event, const Json& payload) = 0;
  // Ends the event loop, so that run() returns; safe from any thread.
  virtual void quit() = 0;
  // The dictation state ("idle", "recording", "transcribing", "error") as
  // other programs see it; safe from any thread.
  virtual void show_dictation_state(std::string_view state) = 0;
};

// Process-wide settings the web engine reads from the environment. Call it
// first thing in main, before any other thread exists: changing the
// environment is not safe beside threads that read it.
void prepare_shell_process();

// Fails with a readable text when there is no display to open windows on.
// Returns nullptr, having opened no window, when the application already runs
// in this desktop session: that instance has been asked to show its main
// window instead.
Result<std::unique_ptr<Shell>> create_shell(ShellConfig config);

}  // namespace murmurly::platform

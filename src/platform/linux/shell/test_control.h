#pragma once
// Remote control of the running shell for automated tests. Started only when
// MURMURLY_TEST_CONTROL names a Unix socket path; the socket is private to the
// user (mode 0600). Each line on it is one JSON request, answered by one line:
//   {"op":"eval","window":"main","script":"return document.title","args":{...}}
//   {"op":"snapshot","window":"main","path":"/abs/file.png"}
//   {"op":"snapshot","window":"overlay","path":"/abs/file.png","composited":true}
//   {"op":"window","window":"overlay"}
//   {"op":"wait-loaded","window":"main"}   (the overlay: once it is prepared)
//   {"op":"overlay"}                        what the overlay draws now
//   {"op":"emit","event":"live-text","payload":{...}}  an event, as the core sends it
//   {"op":"invoke","command":"get_settings","args":{...}}  a core command, as a page calls it
//   {"op":"timings"}                        when the stages of the start happened
//   {"op":"events","after":0}               the events delivered since number `after`
// Answers are {"ok":true,"value":...} or {"ok":false,"error":"..."}; an
// invoked command's answer is the value {"ok":..., "value":...}.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "common/result.h"
#include "platform/linux/shell/overlay_window.h"
#include "platform/linux/shell/page_view.h"
#include "platform/shell.h"

namespace murmurly::platform::gtk {

inline constexpr const char* kTestControlVariable = "MURMURLY_TEST_CONTROL";

class TestControl {
 public:
  // What the requests reach; each is called on the main thread.
  struct Targets {
    std::function<std::shared_ptr<PageView>(std::string_view label)> pages;
    std::function<OverlayWindow*()> overlay;
    std::function<void(const std::string& event, const Json& payload)> broadcast;
    // As ShellConfig::on_invoke; the reply comes back on the main thread.
    std::function<bool(std::string_view command, Json args, ShellConfig::Reply reply)> invoke;
    std::function<Json()> timings;
  };

  static Result<std::unique_ptr<TestControl>> start(const std::string& socket_path, Targets targets);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  // Keeps an event the shell delivered, for the "events" request: tests see
  // what the pages and the overlay were sent without a page to listen in.
  void record_event(const std::string& name, const Json& payload);

  class Connection;
  struct EventLog;

 private:
  TestControl(std::string socket_path, Targets targets);
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  std::string socket_path_;
  Targets targets_;
  std::shared_ptr<EventLog> events_;
  GSocketService* service_ = nullptr;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace murmurly::platform::gtk

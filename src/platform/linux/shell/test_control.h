#pragma once
// Remote control of the running shell for automated tests. Started only when
// MURMURLY_TEST_CONTROL names a Unix socket path; the socket is private to the
// user (mode 0600). Each line on it is one JSON request, answered by one line:
//   {"op":"eval","window":"main","script":"return document.title","args":{...}}
//   {"op":"snapshot","window":"main","path":"/abs/file.png"}
//   {"op":"window","window":"overlay"}
//   {"op":"wait-loaded","window":"main"}
// Answers are {"ok":true,"value":...} or {"ok":false,"error":"..."}.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "common/result.h"
#include "platform/linux/shell/page_view.h"

namespace murmurly::platform::gtk {

inline constexpr const char* kTestControlVariable = "MURMURLY_TEST_CONTROL";

class TestControl {
 public:
  using PageLookup = std::function<std::shared_ptr<PageView>(std::string_view label)>;

  static Result<std::unique_ptr<TestControl>> start(const std::string& socket_path, PageLookup pages);
  ~TestControl();
  TestControl(const TestControl&) = delete;
  TestControl& operator=(const TestControl&) = delete;

  class Connection;

 private:
  TestControl(std::string socket_path, PageLookup pages);
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self);

  std::string socket_path_;
  PageLookup pages_;
  GSocketService* service_ = nullptr;
  std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace murmurly::platform::gtk

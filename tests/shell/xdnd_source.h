#pragma once
// The source side of an X drag and drop (the XDND protocol, version 5), as a
// file manager plays it: it offers text/uri-list to a window that declares
// XdndAware, moves over a point of it, drops, hands over the addresses when
// the window asks for them, and waits for the window to say it has finished.
// Every step waits on the window's answer, never on time passing.
#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"
#include "x11_probe.h"

struct _XDisplay;

namespace murmurly::testing {

struct DropOutcome {
  bool accepted = false;  // the window's XdndStatus took the drag
  bool finished = false;  // it sent XdndFinished
  bool succeeded = false;  // ...saying the drop was performed
  bool data_asked = false;  // it asked for the text/uri-list
};

class XdndSource {
 public:
  static Result<XdndSource> open();
  XdndSource(XdndSource&& other) noexcept;
  XdndSource& operator=(XdndSource&&) = delete;
  XdndSource(const XdndSource&) = delete;
  ~XdndSource();

  // Drags `uris` over (`root_x`, `root_y`) of `target` (the application's
  // own top-level window, which carries XdndAware) and drops them there.
  // Fails when the window does not speak XDND or stops answering.
  Result<DropOutcome> drop(XWindowId target, int root_x, int root_y, const std::vector<std::string>& uris,
                           std::chrono::milliseconds patience = std::chrono::seconds(20));

 private:
  XdndSource(_XDisplay* display, XWindowId window) : display_(display), window_(window) {}

  _XDisplay* display_ = nullptr;
  XWindowId window_ = 0;
};

}  // namespace murmurly::testing

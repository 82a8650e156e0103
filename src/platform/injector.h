#pragma once
// Types text into whichever application has keyboard focus, as if it came
// from the keyboard.
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::platform {

// The ways of typing, in the order a Wayland session prefers them.
inline constexpr const char* kVirtualKeyboardBackend = "virtual-keyboard";
inline constexpr const char* kRemoteDesktopBackend = "remote-desktop-portal";
inline constexpr const char* kXTestBackend = "xtest";

// How text reaches other applications here, for the user to see.
struct TypingStatus {
  // One of the backends above; empty where nothing can type here.
  std::string backend;
  // The desktop refused to let this program type: typing fails at once,
  // without asking again, until ask_permission().
  bool refused = false;
  // Why typing does not work (or works only in some windows); empty when
  // nothing is known against it.
  std::string error;

  bool operator==(const TypingStatus&) const = default;
};

class TextInjector {
 public:
  virtual ~TextInjector() = default;

  // Called once with the whole text before its first burst, so that a
  // backend can prepare for all of its characters at once.
  virtual Status begin_text(std::string_view /*utf8*/) { return {}; }

  // Types one burst of well-formed UTF-8 text: any script and emoji,
  // whatever the keyboard layout; "\n" as Return and "\t" as Tab. Returns
  // once the keys have been sent.
  virtual Status type_text(std::string_view utf8) = 0;

  // Called after the last burst of a text, also after a failed one: whatever
  // typing changed on the system (e.g. the keyboard mapping) is put back.
  virtual Status end_text() { return {}; }

  // The backend in use, chosen once for the process's life on first use.
  virtual TypingStatus typing_status() { return {}; }

  // Where the desktop asks the user before a program may type: forgets a
  // refusal and asks now. Fails with the reason when it is refused again.
  virtual Status ask_permission() { return {}; }
};

}  // namespace murmurly::platform

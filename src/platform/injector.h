#pragma once
// Types text into whichever application has keyboard focus, as if it came
// from the keyboard.
#include <chrono>
#include <optional>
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
  // How the last text went in, "type" or "paste"; empty before the first.
  std::string insert;
  // Whether the last paste put the clipboard's earlier content back; none
  // when nothing was pasted yet.
  std::optional<bool> clipboard_restored;

  bool operator==(const TypingStatus&) const = default;
};

// The keys that paste in the focused application: Ctrl+V, or Ctrl+Shift+V
// (terminals).
enum class PasteKeys { ctrl_v, ctrl_shift_v };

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

  // Whether typing reaches every character whatever the user's keyboard
  // layout, for the text about to be typed (the way depends on where the
  // focus is). False where the desktop types only what its layout has.
  virtual bool types_any_character() { return true; }

  // Puts the whole text in through the clipboard instead of typing it: the
  // clipboard's content is kept, the text offered in its place, `keys`
  // pressed through the same keyboard as typing, and the earlier content put
  // back once the application has read the text (or after a while without a
  // read). Fails, having changed nothing, where there is no clipboard to
  // paste through.
  virtual Status paste_text(std::string_view utf8, PasteKeys keys) {
    (void)utf8;
    (void)keys;
    return fail("cannot paste the text: this desktop offers no clipboard to paste through");
  }

  // Presses and releases the paste keys through this way of typing, with
  // the modifiers the keys need and nothing else held afterwards.
  virtual Status press_paste_keys(PasteKeys keys) {
    (void)keys;
    return fail("cannot paste the text: this way of typing cannot press the paste keys");
  }

  // The backend in use, chosen once for the process's life on first use.
  virtual TypingStatus typing_status() { return {}; }

  // Where the desktop asks the user before a program may type: forgets a
  // refusal and asks now. Fails with the reason when it is refused again.
  virtual Status ask_permission() { return {}; }

  // The process is ending: from `deadline` on no key goes down, so a text
  // still being typed then stops, with every key it pressed released.
  // Backends that type at once have nothing to stop.
  virtual void stop_by(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
};

}  // namespace murmurly::platform

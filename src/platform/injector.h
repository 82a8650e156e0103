#pragma once
// Types text into whichever application has keyboard focus, as if it came
// from the keyboard.
#include <string_view>

#include "common/result.h"

namespace murmurly::platform {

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
};

}  // namespace murmurly::platform

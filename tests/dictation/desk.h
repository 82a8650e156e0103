#pragma once
// The user's side of a dictation on the test desktop: the voice (espeak-ng
// played into the virtual microphone), next to the keyboard and the
// application being dictated into (fixtures/desktop_input.h).
#include <string>

#include "common/result.h"
#include "fixtures/desktop_input.h"

namespace murmurly::testing {

// Speaks `text` into the virtual microphone; returns when it has been heard.
Status speak(const std::string& text);

}  // namespace murmurly::testing

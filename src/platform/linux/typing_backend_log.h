#pragma once
// The one line on standard error that says how this process types, written
// when the way is chosen.
#include "platform/injector.h"

namespace murmurly::platform {

void log_typing_backend(const TypingStatus& status);

}  // namespace murmurly::platform

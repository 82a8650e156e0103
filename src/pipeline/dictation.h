#pragma once
// Dictation by key: presses and releases of the global shortcut, or of a key
// the desktop has bound to the application, turned into captures. Every call
// returns at once; the actions run one after another in the order they came,
// so a stop that follows its start at once waits for the microphone to open
// instead of overtaking the start and leaving the microphone on. Recognition
// runs beside the queue: a new dictation can begin while the previous one is
// still being recognised.
#include <string_view>

#include "runtime/app_handle.h"

namespace murmurly::dictation {

// In mode "ptt" a press starts and a release stops; in mode "toggle" a press
// starts or stops and a release does nothing; any other mode does nothing.
void press(AppHandle& app, std::string_view mode);
void release(AppHandle& app, std::string_view mode);

// Stops a running capture, otherwise starts one, whatever the mode.
void toggle(AppHandle& app);

// Throws the running capture away, if there is one, once the key actions
// queued before have run; returns when it is done.
void cancel(AppHandle& app);

// The dictation state as one word ("idle", "recording", "transcribing", "error").
std::string state(AppHandle& app);

}  // namespace murmurly::dictation

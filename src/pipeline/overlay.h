#pragma once
// The core side of the overlay window: show it for a dictation state, hide it
// for "idle", and tell its page the state.
#include <string_view>

#include "runtime/app_handle.h"

namespace murmurly::overlay {

inline constexpr const char* kWindowLabel = "overlay";
inline constexpr const char* kStateEvent = "overlay-state";

// Exactly "idle" hides the window, any other text shows it (without taking
// focus); the "overlay-state" event is sent in every case.
void set_state(AppHandle& app, std::string_view state);

// Hides the overlay at start-up; sends no event.
void hide_on_start(AppHandle& app);

// Shows or hides the window alone; the page keeps its last state.
void set_visible(AppHandle& app, bool visible);

}  // namespace murmurly::overlay

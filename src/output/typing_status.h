#pragma once
// How text is typed into other applications here, for the pages: the
// commands get_typing_status and ask_typing_permission, and the
// "typing-status" event, raised whenever a typing attempt or a new question
// to the desktop has changed it.
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/injector.h"
#include "runtime/app_handle.h"
#include "runtime/command_handler.h"

namespace murmurly::injection {

inline constexpr const char* kTypingStatusEvent = "typing-status";

// Chooses the backend on first use. Without one, the backend is empty and
// the error says so.
platform::TypingStatus typing_status(AppHandle& app);

// Asks the desktop again for the permission to type (where it asks at all);
// fails with the reason when the desktop refuses again.
Result<platform::TypingStatus> ask_typing_permission(AppHandle& app);

// Raises "typing-status" when the status is no longer `before`.
void publish_if_changed(AppHandle& app, const platform::TypingStatus& before);

std::vector<CommandSpec> typing_commands();

}  // namespace murmurly::injection

namespace murmurly {

template <>
struct JsonCodec<platform::TypingStatus> {
  static Json write(const platform::TypingStatus& status);
};

}  // namespace murmurly

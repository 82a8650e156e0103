#pragma once
// Names on the test session's bus: the application owns one while it runs.
#include <chrono>
#include <string_view>

#include "common/result.h"

namespace murmurly::testing {

inline constexpr const char* kAppBusName = "dev.murmurly.app";

// Whether some process owns `name` on the session bus now.
Result<bool> bus_name_owned(std::string_view name);

// Waits until nobody owns `name`: an instance started by an earlier test may
// still be on its way out, and a new start would only hand over to it.
Status wait_until_unowned(std::string_view name, std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace murmurly::testing

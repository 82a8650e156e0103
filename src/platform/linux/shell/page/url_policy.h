#pragma once
// Which addresses the shell lets out of the application: pages may only ask
// the default browser to open web addresses over TLS, never local files,
// other schemes or the application's own pages.
#include <string>
#include <string_view>

#include "common/result.h"

namespace murmurly::platform::gtk {

// The address as it will be handed to the browser, or why it is refused.
Result<std::string> checked_browser_url(std::string_view url);

}  // namespace murmurly::platform::gtk

// The shortcut text from the settings or the set_binding command: refused
// with one of the two documented reasons, or parsed into a shortcut whose
// canonical spelling parses back to the same shortcut.
#include "fuzz_check.h"
#include "hotkey/shortcut.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto shortcut = hotkey::parse_shortcut(fuzz::as_text(data, size));
  if (!shortcut) {
    const std::string& error = shortcut.error();
    FUZZ_REQUIRE(error.starts_with("unsupported key: ") || error == "hotkey is missing a key");
    return 0;
  }
  std::string spelled = hotkey::describe(*shortcut);
  auto reparsed = hotkey::parse_shortcut(spelled);
  FUZZ_REQUIRE(reparsed.has_value() && *reparsed == *shortcut);
  return 0;
}

// The settings record as the pages send it (update_settings) and as the
// database gives it back: any text is refused with a reason or read into a
// record that is written and read again unchanged.
#include "common/json.h"
#include "fuzz_check.h"
#include "store/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed) {
    FUZZ_REQUIRE(!parsed.error().empty());
    return 0;
  }
  auto settings = JsonCodec<Settings>::read(*parsed);
  if (!settings) {
    FUZZ_REQUIRE(!settings.error().empty());
    return 0;
  }
  auto again = json::parse(json::dump(to_json(*settings)));
  FUZZ_REQUIRE(again.has_value());
  auto reread = JsonCodec<Settings>::read(*again);
  FUZZ_REQUIRE(reread.has_value() && *reread == *settings);
  return 0;
}

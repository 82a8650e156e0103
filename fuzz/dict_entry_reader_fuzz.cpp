// A dictionary rule as the pages send it (upsert_entry): any text is refused
// with a reason or read into a rule that is written and read again unchanged.
// Objects assembled in memory with a repeated key must be refused too.
#include "common/json.h"
#include "fuzz_check.h"
#include "store/dictionary_store.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto parsed = json::parse(fuzz::as_text(data, size));
  if (!parsed) {
    FUZZ_REQUIRE(!parsed.error().empty());
    return 0;
  }
  auto entry = JsonCodec<DictEntry>::read(*parsed);
  if (!entry) {
    FUZZ_REQUIRE(!entry.error().empty());
    return 0;
  }
  auto again = json::parse(json::dump(to_json(*entry)));
  FUZZ_REQUIRE(again.has_value());
  auto reread = JsonCodec<DictEntry>::read(*again);
  FUZZ_REQUIRE(reread.has_value() && *reread == *entry);

  // The same object with a key appended a second time behind the map's back,
  // as code building a value in memory could do.
  Json doubled = *parsed;
  auto& members = static_cast<std::vector<Json::object_t::value_type>&>(doubled.get_ref<Json::object_t&>());
  members.emplace_back("spoken", "again");
  FUZZ_REQUIRE(!JsonCodec<DictEntry>::read(doubled).has_value());
  return 0;
}

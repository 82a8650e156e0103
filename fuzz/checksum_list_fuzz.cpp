// The list of digests MURMURLY_MODEL_CHECKSUMS names, in the format of
// sha1sum: any text is refused with a reason or read into digests of 40
// lower-case hexadecimal digits by model name, and the list written back in
// the same format reads as the same digests.
#include <string>

#include "fuzz_check.h"
#include "models/checksums.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto digests = models::parse_checksum_list(fuzz::as_text(data, size), "fuzz");
  if (!digests) {
    FUZZ_REQUIRE(digests.error().starts_with("cannot read the checksum file fuzz: line "));
    return 0;
  }
  std::string written;
  for (const auto& [name, digest] : *digests) {
    FUZZ_REQUIRE(!name.empty() && name.find('/') == std::string::npos && name.find('\n') == std::string::npos);
    FUZZ_REQUIRE(digest.size() == 40);
    for (char c : digest) FUZZ_REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    written += digest + "  " + name + ".bin\n";
  }
  auto again = models::parse_checksum_list(written, "fuzz");
  FUZZ_REQUIRE(again.has_value() && *again == *digests);
  return 0;
}

// The download's resume record ("{name}.bin.part.meta"), as a partial
// download left it or as anything else may have written it: any text is
// refused or read into a record whose validators can go back to the server
// in a header as they are, and which is written and read again unchanged.
#include "fuzz_check.h"
#include "models/resume_record.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto record = models::parse_resume_record(fuzz::as_text(data, size));
  if (!record) return 0;
  if (auto validator = record->validator()) FUZZ_REQUIRE(models::is_header_value(*validator));
  if (record->etag) FUZZ_REQUIRE(models::is_header_value(*record->etag));
  if (record->last_modified) FUZZ_REQUIRE(models::is_header_value(*record->last_modified));
  auto again = models::parse_resume_record(models::resume_record_text(*record));
  FUZZ_REQUIRE(again.has_value() && *again == *record);
  return 0;
}

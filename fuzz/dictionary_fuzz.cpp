// Rewriting a transcription through the user's rules, with random texts and
// rules (ill-formed UTF-8 included): the result is always well-formed UTF-8,
// and a text that no enabled rule occurs in comes out unchanged (after the
// repair of ill-formed bytes). "Occurs" is decided here independently of the
// code under test: by plain search, or by search in the lowercase forms
// computed through ICU's UnicodeString rather than its UTF-8 case mapper.
#include <fuzzer/FuzzedDataProvider.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "output/dictionary.h"

namespace {

using namespace murmurly;

std::string lowercase(const std::string& well_formed) {
  std::string out;
  icu::UnicodeString::fromUTF8(well_formed).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool occurs(const std::string& text, const DictEntry& rule) {
  if (!rule.enabled || rule.spoken.empty()) return false;
  const std::string spoken = text::to_utf8_lossy(rule.spoken);
  if (rule.case_sensitive) return text.find(spoken) != std::string::npos;
  return lowercase(text).find(lowercase(spoken)) != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<DictEntry> rules(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& rule : rules) {
    rule.case_sensitive = in.ConsumeBool();
    rule.enabled = in.ConsumeProbability<float>() < 0.9f;
    rule.spoken = in.ConsumeRandomLengthString(24);
    rule.replacement = in.ConsumeRandomLengthString(24);
  }
  const std::string text = in.ConsumeRemainingBytesAsString();

  const std::string out = dictionary::apply(text, rules);
  FUZZ_REQUIRE(text::is_valid_utf8(out));

  const std::string repaired = text::to_utf8_lossy(text);
  bool any_occurs = false;
  for (const auto& rule : rules) any_occurs = any_occurs || occurs(repaired, rule);
  if (!any_occurs) FUZZ_REQUIRE(out == repaired);
  return 0;
}

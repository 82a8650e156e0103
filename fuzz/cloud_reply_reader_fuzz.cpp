// The body of the cloud service's answer to a transcription: any bytes are
// refused with a reason or read into a reply whose fields survive a rewrite.
#include "common/json.h"
#include "common/text.h"
#include "engines/cloud_engine.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  auto reply = engine_cloud::read_response(fuzz::as_text(data, size));
  if (!reply) {
    FUZZ_REQUIRE(!reply.error().empty());
    return 0;
  }
  // The text goes on to the dictionary, the history and the keyboard.
  FUZZ_REQUIRE(text::is_valid_utf8(reply->text));
  Json rewritten = Json::object();
  rewritten["text"] = reply->text;
  rewritten["language"] = to_json(reply->language);
  rewritten["duration_ms"] = reply->duration_ms ? Json(*reply->duration_ms) : Json(nullptr);
  auto reread = engine_cloud::read_response(json::dump(rewritten));
  FUZZ_REQUIRE(reread.has_value());
  FUZZ_REQUIRE(reread->text == reply->text && reread->language == reply->language &&
               reread->duration_ms == reply->duration_ms);
  return 0;
}

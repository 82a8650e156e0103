/*
 * Turns a resume record into JSON text and back, giving no record at all when a required field is
 * missing or a text could not be sent as a header value.
 */
#include "models/resume_record.h"

#include <algorithm>

#include "common/json.h"

namespace murmurly::models {

// Bytes of 0x80 and above fail whether char is signed or not; an empty value passes.
bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& record = *parsed;
  bool sendable = true;
  // A missing or non-string field reads as absent, while an unsendable one clears the flag and
  // rejects the whole record.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return std::nullopt;
    auto value = it->get<std::string>();
    sendable = sendable && is_header_value(value);
    return value;
  };
  auto url = text_of("url");
  auto etag = text_of("etag");
  auto last_modified = text_of("lastModified");
  auto total = record.find("total");
  // A total of -1 or 12.5 is not an unsigned number, so it gives no record.
  if (!url || !sendable || total == record.end() || !total->is_number_unsigned()) return std::nullopt;
  return ResumeRecord{*url, std::move(etag), std::move(last_modified), total->get<std::uint64_t>()};
}

std::string resume_record_text(const ResumeRecord& record) {
  Json out = Json::object();
  out["url"] = record.url;
  out["etag"] = to_json(record.etag);
  out["lastModified"] = to_json(record.last_modified);
  out["total"] = record.total;
  return json::dump(out);
}

}  // namespace murmurly::models

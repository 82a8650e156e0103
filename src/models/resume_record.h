#pragma once
// What a partial download was cut from, kept beside it in
// "{name}.bin.part.meta": the address, the server's validators and the whole
// length. Whether the server still serves the same file is for it to say,
// given the validator, which goes back to it in an If-Range header.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmurly::models {

struct ResumeRecord {
  std::string url;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::uint64_t total = 0;

  // The strong ETag, else the Last-Modified date; a weak ETag vouches only
  // for equivalent content, never for the same bytes.
  std::optional<std::string> validator() const {
    if (etag && !etag->starts_with("W/")) return etag;
    return last_modified;
  }

  bool operator==(const ResumeRecord&) const = default;
};

// The record in a file's text, or nothing for anything else: text that is not
// the record, or a record whose validators could not be sent back as a
// header value (a line break in them would add headers of its own). Without a
// record the download starts from zero, nothing worse.
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// The text parse_resume_record reads back as the same record.
std::string resume_record_text(const ResumeRecord& record);

// Whether `value` can be sent as an HTTP header's value as it is: printable
// ASCII, spaces and tabs.
bool is_header_value(std::string_view value);

}  // namespace murmurly::models

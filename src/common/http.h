#pragma once
// HTTP(S) requests over libcurl: whole-body GET, multipart POST and streamed
// GET. Redirects are followed; no time limit unless the request sets one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace murmurly::http {

struct Request {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::chrono::milliseconds> timeout;  // whole exchange; none by default
  // Largest body chunk a stream handler receives at once; 0 keeps the client's
  // default (16 KiB). Larger chunks mean fewer handler calls on fast links.
  std::size_t receive_buffer = 0;
};

struct Part {
  std::string name;
  std::string data;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
};

struct Response {
  long status = 0;
  std::string body;
};

struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
};

// Called once with the final response head, then once per body chunk as the
// client delivers it. An error from either stops the transfer and is returned.
struct StreamHandlers {
  std::function<Status(const Head&)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
};

// "200 OK", "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

// Failures to connect or send give "error sending request for url (URL)".
Result<Response> get(const Request& request);
Result<Response> post_multipart(const Request& request, const std::vector<Part>& parts);

// A body that ends early, or breaks off, fails with the client's text.
Status stream_get(const Request& request, const StreamHandlers& handlers);

}  // namespace murmurly::http

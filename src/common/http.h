#pragma once
// HTTP(S) requests over libcurl: whole-body GET, multipart POST and streamed
// GET. Redirects are followed; no time limit unless the request sets one.
// Only the final response counts: the heads of interim (1xx) and redirect
// responses are never seen by callers, and its status is acted on as soon as
// its head is in, before any of its body. The program adds no header of its
// own (no User-Agent, no Expect) beyond those a request names.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace murmurly::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string url;
  Headers headers = {};
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;  // whole exchange; none by default
  // Largest body chunk a stream handler receives at once; 0 keeps the client's
  // default (16 KiB). Larger chunks mean fewer handler calls on fast links.
  std::size_t receive_buffer = 0;
  // get/post_multipart: whether the body of a reply outside 200..299 is read.
  // Unread, the reply comes back with its status as soon as its head is in.
  bool read_error_body = true;
  // Gives up once nothing at all has arrived for this long (connecting,
  // waiting for the head, or mid-body); none by default.
  std::optional<std::chrono::milliseconds> stall_limit = std::nullopt;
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

// The head of the final response.
struct Head {
  long status = 0;
  // From Content-Length; none for a body delimited otherwise (chunked, or up
  // to the end of the connection).
  std::optional<std::uint64_t> content_length;
  Headers headers;  // in the order received, names as sent

  // The value of the first header with this name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

// Called once with the final response head, then once per body chunk as the
// client delivers it. An error from either stops the transfer and is returned.
struct StreamHandlers {
  std::function<Status(const Head&)> on_head;
  std::function<Status(std::string_view chunk)> on_chunk;
};

// Why a streamed transfer failed, for callers that try again.
enum class FailureKind {
  other,            // a handler's error, a refused connection, TLS, a bad address, ...
  connection_lost,  // reset or closed before the reply was whole
  stalled,          // nothing arrived for the request's stall limit
};

struct StreamFailure {
  std::string text;
  FailureKind kind = FailureKind::other;
};

// "200 OK", "404 Not Found": the status code and its standard reason phrase.
std::string status_text(long status);

// Failures before the final head is in (no connection, no reply, a reply cut
// off inside its head) give "error sending request for url (URL)". A body of
// a reply outside 200..299 that cannot be read is taken as empty.
Result<Response> get(const Request& request);
Result<Response> post_multipart(const Request& request, const std::vector<Part>& parts);
// As post_multipart, telling callers that try again why no reply came.
std::expected<Response, StreamFailure> post_multipart_for_retry(const Request& request,
                                                                const std::vector<Part>& parts);

// A body that ends early, or breaks off, fails with the client's text.
std::expected<void, StreamFailure> stream_get(const Request& request, const StreamHandlers& handlers);

}  // namespace murmurly::http

/*
 * Runs a request as one blocking libcurl transfer whose callbacks share a Transfer. prepare sets
 * the common options, then perform runs the handle; meanwhile on_header, on_body and on_progress
 * pass data to the handlers and note in the Transfer why they stopped it, which perform turns into
 * a result. Whole-body requests go through collect, which supplies handlers that gather the body,
 * while stream_get uses the caller's. The handlers must be set before perform, and the Transfer
 * must not move once prepared, since libcurl holds its address.
 */
#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace murmurly::http {

namespace {

using Clock = std::chrono::steady_clock;

// One redirect more makes libcurl fail. No final head has come by then, so the caller gets the
// sending error.
constexpr long kMaxRedirects = 10;

void global_init_once() {
  // Requests may start on several threads; the first one initialises libcurl and the others wait
  // for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char can hold, hence the
           // casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// The whole text must be a decimal number that fits 64 bits; "", "-1" and "12a" give none.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "HTTP/1.1 200 OK", "HTTP/2 404": the code, or 0.
long status_of(std::string_view status_line) {
  auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  // In "HTTP/1.1 200 OK" the space is at 8, so this takes "200". HTTP/2 lines have no reason
  // phrase, and the code is then simply the end of the line.
  auto code = status_line.substr(space + 1, 3);
  long value = 0;
  auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), value);
  return error == std::errc() && end == code.data() + code.size() ? value : 0;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

std::string sending_error(const std::string& url) { return fmt::format("error sending request for url ({})", url); }

// Seconds as a person writes them: "30", "0.5".
std::string seconds_text(std::chrono::milliseconds span) {
  // 30000 ms gives "30" and 1500 ms gives "1.5", as {:g} drops trailing zeros.
  return fmt::format("{:g}", static_cast<double>(span.count()) / 1000.0);
}

// One transfer: the handle, its headers and the state its callbacks share.
struct Transfer {
  Easy easy;
  HeaderList headers;
  char error[CURL_ERROR_SIZE] = {};
  const Request* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  Head incoming;  // the head being received; each status line starts a new one
  bool head_delivered = false;
  bool stop_after_head = false;  // a handler wanted the head only
  std::string handler_error;     // set when a handler stopped the transfer
  // Starts at creation, so time spent connecting already counts towards the stall limit.
  Clock::time_point last_arrival = Clock::now();
  curl_off_t seen_down = 0;
  curl_off_t seen_up = 0;
  bool stalled = false;

  // Interim replies (1xx) and redirects the client follows are not the answer.
  bool incoming_is_final() const {
    if (incoming.status >= 100 && incoming.status <= 199) return false;
    // A 3xx reply without Location, such as 304, leads nowhere and is therefore the answer itself.
    if (incoming.status >= 300 && incoming.status <= 399 && incoming.header("Location")) return false;
    return true;
  }

  Status deliver_head() {
    // From here on on_header ignores lines and on_body starts passing chunks on.
    head_delivered = true;
    // With a transfer encoding the body marks its own end, so a Content-Length says nothing
    // reliable about it.
    if (!incoming.header("Transfer-Encoding"))
      if (auto length = incoming.header("Content-Length")) incoming.content_length = parse_length(trimmed(*length));
    return handlers->on_head ? handlers->on_head(incoming) : Status{};
  }

  // False stops the transfer.
  bool take_header_line(std::string_view line) {
    // Also strips the line ending, so the blank line that closes a head becomes empty.
    line = trimmed(line);
    if (line.starts_with("HTTP/")) {
      // Drops the headers of an earlier interim or redirect reply; a leftover Location would make
      // a later 3xx look like a redirect.
      incoming = Head{};
      incoming.status = status_of(line);
    } else if (line.empty()) {
      // Not the answer yet: carry on and wait for the next status line.
      if (!incoming_is_final()) return true;
      if (auto delivered = deliver_head(); !delivered) {
        handler_error = delivered.error();
        return false;
      }
      // Read after the handler has run, since collect's on_head sets the flag during that call.
      return !stop_after_head;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      incoming.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                    std::string(trimmed(line.substr(colon + 1))));
    }
    return true;
  }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->last_arrival = Clock::now();
  // After the final head only trailers come: nothing anyone acts on.
  if (t->head_delivered) return bytes;
  // Any count other than the one offered makes libcurl abort the transfer.
  return t->take_header_line(std::string_view(data, bytes)) ? bytes : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  t->last_arrival = Clock::now();
  // Bytes nobody wants are reported as taken, otherwise libcurl would abort. This covers the body
  // of a redirect that is being followed.
  if (!t->head_delivered || !t->handlers->on_chunk) return bytes;
  if (auto status = t->handlers->on_chunk(std::string_view(data, bytes)); !status) {
    t->handler_error = status.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// Called at least about once a second, also while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  // Upload counts as movement too, so a long upload is not a stall while bytes are going out.
  if (down != t->seen_down || up != t->seen_up) {
    t->seen_down = down;
    t->seen_up = up;
    t->last_arrival = now;
  }
  // stall_limit can be dereferenced because prepare installs this callback only when it is set.
  if (now - t->last_arrival < *t->request->stall_limit) return 0;
  t->stalled = true;
  // Non-zero aborts the transfer; the flag lets perform tell this from other aborts.
  return 1;
}

Status append_header(Transfer& t, const std::string& line) {
  curl_slist* grown = curl_slist_append(t.headers.get(), line.c_str());
  if (!grown) return fail("failed to build the request headers");
  // Appending to a non-empty list returns the same head pointer, so ownership is released first;
  // reset alone would free the list it is about to hold. On failure the old list stays owned by
  // the Transfer.
  t.headers.release();
  t.headers.reset(grown);
  return {};
}

// Stores the address of the request, so request and Transfer must both live until perform returns.
// An error here means that nothing has been sent.
Status prepare(Transfer& t, const Request& request) {
  global_init_once();
  t.request = &request;
  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail("failed to create the HTTP client");
  CURL* c = t.easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Both settings are needed: this one covers the given address, the next one keeps a redirect
  // from leading to another scheme such as file.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  // A proxy's answer to CONNECT is no reply of the server's.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.receive_buffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  if (request.stall_limit) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  for (const auto& [name, value] : request.headers) TRY(append_header(t, name + ": " + value));
  // libcurl would add "Expect: 100-continue" to large uploads on its own.
  TRY(append_header(t, "Expect:"));
  // Set after the last append, because the first append is what creates the list head.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  return {};
}

// Sorts failures for callers that try again. A broken connection gets its own kind; the request's
// overall timeout, like a refused connection, falls under other.
FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_RECV_ERROR:     // reset
    case CURLE_SEND_ERROR:     // reset while sending
    case CURLE_GOT_NOTHING:    // closed before any reply
    case CURLE_PARTIAL_FILE:   // closed before the announced end
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return FailureKind::connection_lost;
    default:
      return FailureKind::other;
  }
}

std::expected<void, StreamFailure> perform(Transfer& t) {
  CURLcode code = curl_easy_perform(t.easy.get());
  // The program's own reasons are tested before the code, because a stop by a callback reaches
  // libcurl as a general write or abort error.
  if (!t.handler_error.empty()) return std::unexpected(StreamFailure{t.handler_error, FailureKind::other});
  // The stop was wanted, so the error code it causes counts as success.
  if (t.stop_after_head) return {};
  if (t.stalled) {
    return std::unexpected(StreamFailure{
        fmt::format("no data from the server for {} s", seconds_text(*t.request->stall_limit)), FailureKind::stalled});
  }
  if (code == CURLE_OK && t.head_delivered) return {};
  // Until the final head is in, whatever went wrong went wrong with the request.
  if (!t.head_delivered) return std::unexpected(StreamFailure{sending_error(t.request->url), kind_of(code)});
  // libcurl doesn't fill the buffer for every failure; the general text for the code stands in
  // then.
  std::string detail = t.error[0] ? t.error : curl_easy_strerror(code);
  return std::unexpected(StreamFailure{fmt::format("error decoding response body: {}", detail), kind_of(code)});
}

// Gathers a whole reply by acting as its own stream handler. The lambdas refer to locals of this
// function, so the Transfer is good for this one run only.
std::expected<Response, StreamFailure> collect(Transfer& t) {
  Response response;
  StreamHandlers collect_body{
      [&](const Head& head) -> Status {
        response.status = head.status;
        // For a 404 with read_error_body off, the transfer ends at the head and the body stays
        // empty.
        t.stop_after_head = !is_success(head.status) && !t.request->read_error_body;
        return {};
      },
      [&](std::string_view chunk) -> Status {
        response.body.append(chunk);
        return {};
      }};
  t.handlers = &collect_body;
  auto done = perform(t);
  if (done) return response;
  // The status is the answer; a body that explains it is a courtesy.
  if (t.head_delivered && !is_success(response.status)) {
    // A 503 whose body breaks off comes back as 503 with an empty body, not half a text; a 200
    // that breaks off is a failure.
    response.body.clear();
    return response;
  }
  return std::unexpected(std::move(done.error()));
}

// Drops the failure kind for callers that only need the text.
Result<Response> whole(std::expected<Response, StreamFailure> response) {
  if (!response) return fail(std::move(response.error().text));
  return std::move(*response);
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

std::string status_text(long status) {
  static const std::map<long, const char*> reasons = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"}, {202, "Accepted"},
      {203, "Non Authoritative Information"}, {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
      {424, "Failed Dependency"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
      {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"}, {500, "Internal Server Error"}, {501, "Not Implemented"},
      {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"}, {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"},
      {508, "Loop Detected"}, {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  auto it = reasons.find(status);
  // An unlisted code is shown as a bare number, padded to three digits: 299 gives "299" and 0
  // gives "000".
  return it == reasons.end() ? fmt::format("{:03}", status) : fmt::format("{:03} {}", status, it->second);
}

// A reply such as 404 or 500 is a result here, not a failure; callers must look at the status.
Result<Response> get(const Request& request) {
  Transfer t;
  TRY(prepare(t, request));
  return whole(collect(t));
}

Result<Response> post_multipart(const Request& request, const std::vector<Part>& parts) {
  return whole(post_multipart_for_retry(request, parts));
}

std::expected<Response, StreamFailure> post_multipart_for_retry(const Request& request,
                                                                const std::vector<Part>& parts) {
  Transfer t;
  // The kind stays at its default, other, since no connection was attempted.
  if (auto prepared = prepare(t, request); !prepared) return std::unexpected(StreamFailure{prepared.error()});
  // libcurl keeps only the pointer given to CURLOPT_MIMEPOST, so the form must live until collect
  // returns.
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(t.easy.get()));
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    // The explicit size lets binary data with zero bytes, such as a WAV file, go out whole.
    curl_mime_data(p, part.data.data(), part.data.size());
    // A file name marks the part as an uploaded file; without one it is an ordinary form field.
    if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
    if (part.content_type) curl_mime_type(p, part.content_type->c_str());
  }
  curl_easy_setopt(t.easy.get(), CURLOPT_MIMEPOST, mime.get());
  return collect(t);
}

std::expected<void, StreamFailure> stream_get(const Request& request, const StreamHandlers& handlers) {
  Transfer t;
  if (auto prepared = prepare(t, request); !prepared) return std::unexpected(StreamFailure{prepared.error()});
  // The callbacks use this pointer without a null check, so it must be set before perform. The
  // handlers are borrowed, not copied.
  t.handlers = &handlers;
  return perform(t);
}

}  // namespace murmurly::http

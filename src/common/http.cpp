#include "common/http.h"

#include <curl/curl.h>

#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace murmurly::http {

namespace {

constexpr long kMaxRedirects = 10;

void global_init_once() {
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

// One transfer: the handle, its headers and the state its callbacks share.
struct Transfer {
  Easy easy;
  HeaderList headers;
  char error[CURL_ERROR_SIZE] = {};
  const StreamHandlers* handlers = nullptr;
  bool head_delivered = false;
  std::string handler_error;  // set when a handler stopped the transfer

  Status deliver_head() {
    if (head_delivered) return {};
    head_delivered = true;
    Head head;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &head.status);
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) head.content_length = static_cast<std::uint64_t>(length);
    return handlers->on_head ? handlers->on_head(head) : Status{};
  }
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t bytes = size * count;
  auto status = t->deliver_head();
  if (status && t->handlers->on_chunk) status = t->handlers->on_chunk(std::string_view(data, bytes));
  if (!status) {
    t->handler_error = status.error();
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

Result<Transfer*> prepare(Transfer& t, const Request& request) {
  global_init_once();
  t.easy.reset(curl_easy_init());
  if (!t.easy) return fail("failed to create the HTTP client");
  CURL* c = t.easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "murmurly/" MURMURLY_VERSION);
  if (request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  if (request.receive_buffer) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(t.headers.get(), line.c_str());
    if (!grown) return fail("failed to build the request headers");
    t.headers.release();
    t.headers.reset(grown);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  return &t;
}

bool failed_before_response(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SEND_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return false;
  }
}

Status perform(Transfer& t, const Request& request) {
  CURLcode code = curl_easy_perform(t.easy.get());
  if (!t.handler_error.empty()) return fail(t.handler_error);
  if (code == CURLE_OK) return t.deliver_head();
  std::string detail = t.error[0] ? t.error : curl_easy_strerror(code);
  if (failed_before_response(code) || (!t.head_delivered && code == CURLE_OPERATION_TIMEDOUT))
    return fail(fmt::format("error sending request for url ({})", request.url));
  return fail(fmt::format("error decoding response body: {}", detail));
}

Result<Response> collect(Transfer& t, const Request& request) {
  Response response;
  StreamHandlers collect_body{
      [&](const Head& head) -> Status {
        response.status = head.status;
        return {};
      },
      [&](std::string_view chunk) -> Status {
        response.body.append(chunk);
        return {};
      }};
  t.handlers = &collect_body;
  TRY(perform(t, request));
  return response;
}

}  // namespace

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
  return it == reasons.end() ? fmt::format("{:03}", status) : fmt::format("{:03} {}", status, it->second);
}

Result<Response> get(const Request& request) {
  Transfer t;
  TRY(prepare(t, request));
  return collect(t, request);
}

Result<Response> post_multipart(const Request& request, const std::vector<Part>& parts) {
  Transfer t;
  TRY(prepare(t, request));
  std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(t.easy.get()));
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    curl_mime_name(p, part.name.c_str());
    curl_mime_data(p, part.data.data(), part.data.size());
    if (part.file_name) curl_mime_filename(p, part.file_name->c_str());
    if (part.content_type) curl_mime_type(p, part.content_type->c_str());
  }
  curl_easy_setopt(t.easy.get(), CURLOPT_MIMEPOST, mime.get());
  return collect(t, request);
}

Status stream_get(const Request& request, const StreamHandlers& handlers) {
  Transfer t;
  TRY(prepare(t, request));
  t.handlers = &handlers;
  return perform(t, request);
}

}  // namespace murmurly::http

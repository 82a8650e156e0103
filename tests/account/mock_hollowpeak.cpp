/*
 * Answers HTTP requests from a table of prepared replies, keyed by request target. Tests fill the
 * table, the server calls handle for a request, and one mutex guards the table and the released
 * flag between them. A stalled reply waits in handle until release sets that flag. Separately,
 * form_parts takes a recorded multipart request apart so a test can compare its fields.
 */
#include "account/mock_hollowpeak.h"

#include <gtest/gtest.h>

namespace murmurly::testing {

MockHollowpeak::MockHollowpeak() : server_([this](const HttpRequest& r, HttpConnection& c) { handle(r, c); }) {}

// Wakes handlers still waiting in handle before server_ and the state they use are destroyed.
MockHollowpeak::~MockHollowpeak() { release(); }

void MockHollowpeak::answer(const std::string& path, Reply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = {std::move(reply)};
}

void MockHollowpeak::answer_in_turn(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(replies);
}

void MockHollowpeak::release() {
  {
    std::lock_guard lock(mutex_);
    // Stays set: a stalled reply requested after this is answered at once.
    released_ = true;
  }
  released_cv_.notify_all();
}

void MockHollowpeak::handle(const HttpRequest& request, HttpConnection& connection) {
  Reply reply{404, "no such route"};
  {
    std::unique_lock lock(mutex_);
    if (auto it = replies_.find(request.target); it != replies_.end() && !it->second.empty()) {
      // A copy, because the wait below gives up the mutex and answer may replace the list
      // meanwhile.
      reply = it->second.front();
      // With replies 503 and 200, three requests get 503, 200, 200.
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    }
    if (reply.stall) released_cv_.wait(lock, [this] { return released_; });
  }
  connection.respond(reply.status, reply.body, "application/json");
}

namespace {

std::optional<std::string> parameter(const std::string& header, const std::string& key) {
  // The leading "; " keeps a search for name from matching inside filename.
  std::string marker = "; " + key + "=\"";
  auto start = header.find(marker);
  if (start == std::string::npos) return std::nullopt;
  start += marker.size();
  return header.substr(start, header.find('"', start) - start);
}

}  // namespace

std::vector<FormPart> form_parts(const HttpRequest& request) {
  std::vector<FormPart> parts;
  std::string type = request.header("Content-Type");
  auto boundary_at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || boundary_at == std::string::npos) {
    ADD_FAILURE() << "not a multipart form: " << type;
    return parts;
  }
  // 9 is the length of "boundary="; everything after it is taken, so the boundary must come last
  // in the header and unquoted.
  const std::string delimiter = "--" + type.substr(boundary_at + 9);
  const std::string& body = request.body;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    std::size_t head_start = at + delimiter.size();
    if (body.compare(head_start, 2, "--") == 0) return parts;  // closing delimiter
    head_start += 2;                                           // CRLF after the delimiter
    std::size_t head_end = body.find("\r\n\r\n", head_start);
    std::size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    FormPart part;
    std::string head = body.substr(head_start, head_end - head_start);
    for (std::size_t line_start = 0; line_start <= head.size();) {
      // The last line has no CRLF; min turns npos into the head's end, and the next line_start
      // then ends the loop.
      std::size_t line_end = std::min(head.find("\r\n", line_start), head.size());
      std::string line = head.substr(line_start, line_end - line_start);
      if (line.starts_with("Content-Disposition:")) {
        part.name = parameter(line, "name").value_or("");
        part.file_name = parameter(line, "filename");
      } else if (line.starts_with("Content-Type:")) {
        part.content_type = line.substr(line.find_first_not_of(' ', 13));
      }
      line_start = line_end + 2;
    }
    // Skips the 4 bytes of the blank line and stops before the CRLF that belongs to the delimiter,
    // so an empty part has length 0.
    part.data = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    at = next + 2;
  }
  ADD_FAILURE() << "multipart body without its closing delimiter";
  return parts;
}

}  // namespace murmurly::testing

#pragma once
// A stand-in for the Hollowpeak service on 127.0.0.1: answers each API path
// as the test set it up, records every request, and can hold an answer back
// to play a service that accepted the connection and went silent.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/http_server.h"

namespace murmurly::testing {

struct Reply {
  int status = 200;
  std::string body;
  bool stall = false;  // answer only once the mock is released or destroyed
};

struct FormPart {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;

  bool operator==(const FormPart&) const = default;
};

class MockHollowpeak {
 public:
  MockHollowpeak();
  ~MockHollowpeak();

  // Paths without an answer get 404.
  void answer(const std::string& path, Reply reply);
  // The replies in turn, one per request; the last one stays.
  void answer_in_turn(const std::string& path, std::vector<Reply> replies);
  void release();

  std::string base_url() const { return server_.base_url(); }
  std::vector<HttpRequest> requests() const { return server_.requests(); }

 private:
  void handle(const HttpRequest& request, HttpConnection& connection);

  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, std::vector<Reply>> replies_;
  HttpServer server_;  // last: stopped before the state its handlers use
};

// The parts of a multipart/form-data body, in order; fails the current test
// (and returns what it has) when the body is malformed.
std::vector<FormPart> form_parts(const HttpRequest& request);

}  // namespace murmurly::testing

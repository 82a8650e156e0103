// The HTTP client against a real loopback server.
#include <gtest/gtest.h>

#include "common/http.h"
#include "fixtures/http_server.h"

namespace murmurly {
namespace {

using testing::HttpConnection;
using testing::HttpRequest;
using testing::HttpServer;

void routes(const HttpRequest& req, HttpConnection& conn) {
  if (req.target == "/ok") return conn.respond(200, "hello");
  if (req.target == "/moved") return conn.respond(302, "", "text/plain", {{"Location", "/ok"}});
  if (req.target == "/short") {
    conn.send_head(200, {{"Content-Length", "100"}});
    conn.send(std::string(40, 'x'));
    return;  // the connection closes 60 bytes early
  }
  if (req.target == "/unsized") {
    conn.send_head(200, {});
    conn.send(std::string(3000, 'y'));
    return;
  }
  if (req.target == "/upload") return conn.respond(201, req.body, "text/plain");
  conn.respond(404, "nothing here");
}

TEST(Http, StatusTextsUseTheStandardReasonPhrase) {
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  EXPECT_EQ(http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(http::status_text(500), "500 Internal Server Error");
  EXPECT_EQ(http::status_text(299), "299");
}

TEST(Http, GetFollowsRedirectsAndReportsStatus) {
  HttpServer server(routes);
  auto ok = http::get({server.base_url() + "/moved", {}, {}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  auto missing = http::get({server.base_url() + "/missing", {}, {}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
}

TEST(Http, ConnectionFailureNamesTheUrl) {
  int port;
  {
    HttpServer closed(routes);
    port = closed.port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ok";
  auto r = http::get({url, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "error sending request for url (" + url + ")");
}

TEST(Http, StreamDeliversHeadThenChunksAndFailsOnShortBody) {
  HttpServer server(routes);
  std::optional<std::uint64_t> length;
  std::string body;
  http::StreamHandlers collect{[&](const http::Head& head) -> Status {
                                 length = head.content_length;
                                 return {};
                               },
                               [&](std::string_view chunk) -> Status {
                                 body.append(chunk);
                                 return {};
                               }};
  ASSERT_TRUE(http::stream_get({server.base_url() + "/unsized", {}, {}}, collect));
  EXPECT_EQ(length, std::nullopt);
  EXPECT_EQ(body, std::string(3000, 'y'));

  body.clear();
  auto short_body = http::stream_get({server.base_url() + "/short", {}, {}}, collect);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(body.size(), 40u);
}

TEST(Http, HandlerErrorStopsTheTransferWithItsText) {
  HttpServer server(routes);
  http::StreamHandlers refuse{nullptr, [](std::string_view) -> Status { return fail("cancelled"); }};
  auto r = http::stream_get({server.base_url() + "/unsized", {}, {}}, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "cancelled");
}

TEST(Http, MultipartPartsArriveInOrderWithHeaders) {
  HttpServer server(routes);
  std::string binary("RIFF\0\x01\xff", 7);
  auto r = http::post_multipart({server.base_url() + "/upload", {{"Authorization", "Bearer k"}}, {}},
                                {{"audio", binary, "audio.wav", "audio/wav"}, {"source", "murmurly", {}, {}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Authorization"), "Bearer k");
  auto audio = req.body.find("name=\"audio\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + binary);
  auto source = req.body.find("name=\"source\"\r\n\r\nmurmurly");
  EXPECT_NE(audio, std::string::npos);
  EXPECT_NE(source, std::string::npos);
  EXPECT_LT(audio, source);
}

}  // namespace
}  // namespace murmurly

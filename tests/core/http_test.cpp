// The HTTP client against a real loopback server, alone and as the account
// check, the cloud transcription and a model download read its replies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include "account/auth.h"
#include "account/memory_keystore.h"
#include "app/startup.h"
#include "common/http.h"
#include "engines/cloud_engine.h"
#include "fixtures/http_server.h"
#include "fixtures/model_digests.h"
#include "fixtures/temp_dir.h"
#include "models/checksums.h"
#include "models/catalog.h"
#include "models/download.h"

namespace murmurly {
namespace {

using namespace std::chrono_literals;
using testing::HttpConnection;
using testing::HttpRequest;
using testing::HttpServer;

// Runs the HTTP client against a server on the loopback interface, first directly and then through
// the three program parts that read replies. A test hands the server a function that writes the
// answer to each request, either whole with respond() or piece by piece with send_head() and
// send(), so that broken replies can be produced too. The function's return ends the connection,
// which is how bodies are cut short. Later tests share a fixture that points the program at the
// test server through environment variables, so the server must be running before they are set.
void routes(const HttpRequest& req, HttpConnection& conn) {
  if (req.target == "/ok") return conn.respond(200, "hello");
  if (req.target == "/moved") return conn.respond(302, "", "text/plain", {{"Location", "/ok"}});
  if (req.target == "/short") {
    conn.send_head(200, {{"Content-Length", "100"}});
    conn.send(std::string(40, 'x'));
    return;  // the connection closes 60 bytes early
  }
  if (req.target == "/unsized") {
    // Without a Content-Length, the end of the connection marks the end of the body, so this reply
    // is complete, unlike the one above.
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
  // A code without a standard phrase gives the bare number, with no trailing space.
  EXPECT_EQ(http::status_text(299), "299");
}

TEST(Http, GetFollowsRedirectsAndReportsStatus) {
  HttpServer server(routes);
  auto ok = http::get({server.base_url() + "/moved", {}, {}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  auto missing = http::get({server.base_url() + "/missing", {}, {}});
  // A 404 is still a successful exchange. The result holds an error only when no complete reply
  // was received, so callers must look at the status themselves.
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nothing here");
}

TEST(Http, ConnectionFailureNamesTheUrl) {
  // Starting a server and destroying it yields a port number on which nothing listens any more, so
  // the connection is refused.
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
  // Optional, because a reply may state no length. The head handler overwrites it on each
  // transfer, while body only grows and has to be cleared between the two.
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
  // The head promises 100 bytes and 40 arrive. The chunks are handed over as they come, so the
  // handler has already taken those 40 when the failure is reported.
  auto short_body = http::stream_get({server.base_url() + "/short", {}, {}}, collect);
  ASSERT_FALSE(short_body);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(body.size(), 40u);
}

TEST(Http, HandlerErrorStopsTheTransferWithItsText) {
  HttpServer server(routes);
  // The head handler may be null when the caller needs only the body. The error from the chunk
  // handler comes back with its text unchanged, with no prefix about the transfer.
  http::StreamHandlers refuse{nullptr, [](std::string_view) -> Status { return fail("cancelled"); }};
  auto r = http::stream_get({server.base_url() + "/unsized", {}, {}}, refuse);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "cancelled");
  EXPECT_EQ(r.error().kind, http::FailureKind::other);
}

TEST(Http, MultipartPartsArriveInOrderWithHeaders) {
  HttpServer server(routes);
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end: 4 letters and 3 more bytes make 7.
  std::string binary("RIFF\0\x01\xff", 7);
  auto r = http::post_multipart({server.base_url() + "/upload", {{"Authorization", "Bearer k"}}, {}},
                                {{"audio", binary, "audio.wav", "audio/wav"}, {"source", "murmurly", {}, {}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 201);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("Authorization"), "Bearer k");
  // The search text ends with the binary data itself, so it is found only if the zero byte and the
  // 0xff byte arrive unchanged directly after the part's headers.
  auto audio = req.body.find("name=\"audio\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\n" + binary);
  auto source = req.body.find("name=\"source\"\r\n\r\nmurmurly");
  EXPECT_NE(audio, std::string::npos);
  EXPECT_NE(source, std::string::npos);
  // Both searches give npos on failure, so the order means something only together with the two
  // checks above.
  EXPECT_LT(audio, source);
}

TEST(Http, StreamSeesOnlyTheFinalHeadNotInterimOrRedirectHeads) {
  // Any target but /file is redirected to /file, so one request passes through three heads: the
  // 302, the interim 100 and the final 200. The first two carry headers that the last lacks, which
  // shows up any mixing.
  HttpServer server([](const HttpRequest& req, HttpConnection& conn) {
    if (req.target == "/file") {
      conn.send("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n");
      // No length is sent here, so a content_length in the head seen by the handler could only
      // come from the redirect.
      conn.send_head(200, {{"ETag", "\"final\""}});
      conn.send("body up to the end of the connection");
      return;
    }
    conn.respond(302, "see /file", "text/plain", {{"Location", "/file"}, {"ETag", "\"redirect\""}});
  });
  http::Head seen;
  std::string body;
  http::StreamHandlers handlers{[&](const http::Head& head) -> Status {
                                  seen = head;
                                  return {};
                                },
                                [&](std::string_view chunk) -> Status {
                                  body.append(chunk);
                                  return {};
                                }};
  auto done = http::stream_get({server.base_url() + "/moved"}, handlers);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(seen.status, 200);
  // Asked for in lower case though sent as ETag: header names are matched without regard to case.
  EXPECT_EQ(seen.header("etag"), "\"final\"");
  EXPECT_EQ(seen.header("X-Interim"), std::nullopt);
  EXPECT_EQ(seen.header("Location"), std::nullopt);
  EXPECT_EQ(seen.content_length, std::nullopt) << "the redirect's own length is not the file's";
  EXPECT_EQ(body, "body up to the end of the connection");
}

TEST(Http, BrokenTransfersSayWhyForThoseWhoTryAgain) {
  struct Case {
    const char* what;
    std::function<void(HttpConnection&)> answer;
    http::FailureKind kind;
    std::string text;  // "{url}" stands for the address asked for
  };
  // The kind separates a lost connection from a silent one, while the text also tells how far the
  // exchange got: before a head arrived it names the address, afterwards it speaks of the body.
  const Case cases[] = {
      {"reset mid-body",
       [](HttpConnection& c) {
         c.send_head(200, {{"Content-Length", "100"}});
         c.send(std::string(10, 'x'));
         // Gives the client time to read the head and the first bytes. A reset can discard data
         // not yet read, and the failure would then be one before the head.
         std::this_thread::sleep_for(20ms);
         c.reset();
       },
       http::FailureKind::connection_lost, "error decoding response body: Recv failure: Connection reset by peer"},
      {"closed mid-body",
       [](HttpConnection& c) {
         c.send_head(200, {{"Content-Length", "100"}});
         // 10 of the 100 promised bytes are sent, which leaves the 90 named in the expected text.
         c.send(std::string(10, 'x'));
       },
       http::FailureKind::connection_lost, "error decoding response body: transfer closed with 90 bytes remaining to read"},
      {"closed without a reply", [](HttpConnection&) {}, http::FailureKind::connection_lost,
       "error sending request for url ({url})"},
      {"silent after the head",
       [](HttpConnection& c) {
         c.send_head(200, {{"Content-Length", "100"}});
         c.stall();
       },
       http::FailureKind::stalled, "no data from the server for 0.3 s"},
      {"silent before the head", [](HttpConnection& c) { c.stall(); }, http::FailureKind::stalled,
       "no data from the server for 0.3 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer server([&](const HttpRequest&, HttpConnection& conn) { c.answer(conn); });
    const std::string url = server.base_url() + "/file";
    http::StreamHandlers ignore{nullptr, [](std::string_view) -> Status { return {}; }};
    // The limit of 300 ms is what appears as "0.3 s" in the expected text.
    auto done = http::stream_get({.url = url, .stall_limit = 300ms}, ignore);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind, c.kind);
    std::string text = c.text;
    // The server's port is known only now, so the address is filled in here; 5 is the length of
    // the placeholder.
    if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
    EXPECT_EQ(done.error().text, text);
  }
}

// ---------------------------------------------------------------------------
// One server behaviour per row, and the text each reader of the reply gives:
// the account check, a cloud transcription and a model download.

constexpr const char* kBody = R"({"text":"hello","email":"ada@example.com"})";

// Gives every reader the same server and inputs each of them accepts. The settings go through the
// process environment, so they are removed after each test to keep them from tests that run later
// in the same process.
class ReplyReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The model's expected checksum is that of kBody, so the one reply body serves as account
    // data, transcription and intact model file.
    testing::write_checksums(checksums, {{"ggml-tiny.en", kBody}});
    ::setenv(models::kChecksumsVariable, checksums.c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"HOLLOWPEAK_API_BASE", models::kBaseUrlVariable, models::kChecksumsVariable})
      ::unsetenv(name);
  }
  static void point_at(const std::string& base) {
    ::setenv("HOLLOWPEAK_API_BASE", base.c_str(), 1);
    ::setenv(models::kBaseUrlVariable, base.c_str(), 1);
  }

  // "" when the reply was accepted, else the error text.
  template <class T>
  static std::string outcome(const Result<T>& result) {
    return result ? "" : result.error();
  }
  std::string check_account() { return outcome(auth::verify_with("hp-key", 5s)); }
  std::string transcribe() { return outcome(engine_cloud::transcribe(&keys, wav, "auto")); }
  // Each call uses a new home directory, so no model file from an earlier call can stand in for a
  // download. With no retry delays a failure is reported after the first attempt, and the 2 s
  // stall limit appears in the expected text.
  std::string download() {
    testing::TempDir home;
    CoreState core;
    AppHandle app{core.db, core.transcribe, core.events, core.blocking, home.path(), {}};
    return outcome(models::download_model(app, "ggml-tiny.en", {.stall = 2s, .retry_delays = {}}));
  }

  testing::TempDir dir;
  // Built from dir, so it must stay declared after it.
  std::filesystem::path checksums = dir.path() / "SHA1SUMS";
  testing::MemoryKeyStore keys{std::string("hp-key")};
  // 2 << 20 is 2,097,152 bytes.
  std::vector<std::uint8_t> wav = std::vector<std::uint8_t>(2 << 20, 0x55);  // big enough for Expect
};

TEST_F(ReplyReaders, EachServerBehaviourGivesItsText) {
  struct Case {
    const char* what;
    std::function<void(const HttpRequest&, HttpConnection&)> answer;
    // "" accepted; nullopt not asked (this reader waits without a limit of
    // its own); "{url}" stands for the address asked for.
    std::optional<std::string> account;
    std::optional<std::string> cloud;
    std::string download;
  };
  const std::string sending = "error sending request for url ({url})";
  const std::string cut_short = "error decoding response body: transfer closed with 90 bytes remaining to read";
  // Sends a head that promises 100 bytes and 10 bytes of body, then lets the caller decide what
  // follows. The inner function copies both arguments because it runs after head_then has
  // returned. With an empty continuation the connection closes 90 bytes short.
  auto head_then = [](int status, std::function<void(HttpConnection&)> then) {
    return [status, then](const HttpRequest&, HttpConnection& c) {
      c.send_head(status, {{"Content-Length", "100"}});
      c.send(std::string(10, '{'));
      then(c);
    };
  };
  // The texts are for the account check, the transcription and the download, in that order. For an
  // error status the status wins over a broken body; only the transcription adds the body, which
  // is left empty when it was cut short.
  const Case cases[] = {
      {"answers at once", [](const HttpRequest&, HttpConnection& c) { c.respond(200, kBody); }, "", "", ""},
      {"an interim 100 first",
       [](const HttpRequest&, HttpConnection& c) {
         c.send("HTTP/1.1 100 Continue\r\n\r\n");
         c.respond(200, kBody);
       },
       "", "", ""},
      {"a redirect with a body and validator of its own",
       [](const HttpRequest& r, HttpConnection& c) {
         // The original path is kept behind /final, so the second request is told apart by its
         // prefix: /v1/auth/me becomes /final/v1/auth/me.
         if (r.target.starts_with("/final")) return c.respond(200, kBody);
         c.respond(302, "moved", "text/plain", {{"Location", "/final" + r.target}, {"ETag", "\"moved\""}});
       },
       "", "", ""},
      {"401 whose body is cut short", head_then(401, [](HttpConnection&) {}),
       "Auth check failed: HTTP 401 Unauthorized", "Cloud transcribe failed: HTTP 401 Unauthorized: ",
       "download failed: HTTP 401 Unauthorized"},
      {"401 whose body never comes", head_then(401, [](HttpConnection& c) { c.stall(); }),
       "Auth check failed: HTTP 401 Unauthorized", std::nullopt, "download failed: HTTP 401 Unauthorized"},
      {"500 with a body", [](const HttpRequest&, HttpConnection& c) { c.respond(500, "oops"); },
       "Auth check failed: HTTP 500 Internal Server Error", "Cloud transcribe failed: HTTP 500 Internal Server Error: oops",
       "download failed: HTTP 500 Internal Server Error"},
      {"closes without replying", [](const HttpRequest&, HttpConnection&) {}, sending, sending, sending},
      {"resets without replying", [](const HttpRequest&, HttpConnection& c) { c.reset(); }, sending, sending, sending},
      {"cut off inside the head",
       [](const HttpRequest&, HttpConnection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Le"); }, sending, sending,
       sending},
      {"200 whose body is cut short", head_then(200, [](HttpConnection&) {}), cut_short, cut_short, cut_short},
      {"200 whose body stops coming", head_then(200, [](HttpConnection& c) { c.stall(); }), std::nullopt,
       std::nullopt, "download failed: no data from the server for 2 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpServer server(c.answer);
    point_at(server.base_url());
    auto expect = [&](const std::string& seen, const std::string& wanted, const char* path) {
      std::string text = wanted;
      // All three readers share one base address and differ in the path, so the path completes the
      // expected text.
      if (auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, server.base_url() + path);
      EXPECT_EQ(seen, text) << path;
    };
    // A reader without an expected text is not called at all, since its call might not return.
    if (c.account) expect(check_account(), *c.account, "/v1/auth/me");
    if (c.cloud) expect(transcribe(), *c.cloud, "/v1/voice/transcribe");
    expect(download(), c.download, "/ggml-tiny.en.bin");
  }
}

// Only the headers the exchange needs; none the program adds of its own
// (no User-Agent, and no Expect on a large upload).
TEST_F(ReplyReaders, RequestsCarryNoHeaderOfTheProgramsOwn) {
  HttpServer server([](const HttpRequest&, HttpConnection& c) { c.respond(200, kBody); });
  point_at(server.base_url());
  // The order of these three calls fixes the indexes used below.
  ASSERT_EQ(check_account(), "");
  ASSERT_EQ(transcribe(), "");
  ASSERT_EQ(download(), "");
  auto names = [](const HttpRequest& request) {
    std::set<std::string> lower;
    for (const auto& [name, value] : request.headers) {
      std::string n = name;
      // The cast to unsigned char is needed because tolower is undefined for negative values other
      // than EOF.
      for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lower.insert(n);
    }
    return lower;
  };
  auto requests = server.requests();
  // Exactly three, so each reader made a single request.
  ASSERT_EQ(requests.size(), 3u);
  // Whole sets are compared, so an extra header fails the test just as a missing one does.
  EXPECT_EQ(names(requests[0]), (std::set<std::string>{"host", "accept", "authorization"}));
  EXPECT_EQ(names(requests[1]), (std::set<std::string>{"host", "accept", "authorization", "content-length",
                                                       "content-type"}));
  // The download carries no authorization header: the account key is not sent along with it.
  EXPECT_EQ(names(requests[2]), (std::set<std::string>{"host", "accept"}));
}

}  // namespace
}  // namespace murmurly

// Page -> core calls, core -> page events and shell operations, through the
// real web views.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "harness_test.h"
#include "x11_probe.h"

namespace murmurly::testing {
namespace {

using namespace std::chrono_literals;

// Tests on this fixture talk to the harness program, whose small core implements the commands
// named below.
class ShellBridge : public SharedHarnessTest {};

// One command call and the answer the page must get. args and value are JSON texts, parsed when
// the test runs.
struct CallCase {
  const char* name;
  const char* command;
  const char* args;
  bool ok;
  const char* value;  // JSON of the one expected answer
};

class BridgeCalls : public ShellBridge, public ::testing::WithParamInterface<CallCase> {};

// The "exactly once" part is checked inside RunningApp::call, which fails unless one answer was
// collected for the id.
TEST_P(BridgeCalls, AnswerEachCallExactlyOnce) {
  const CallCase& call = GetParam();
  auto answer = app().invoke("main", call.command, Json::parse(call.args));
  ASSERT_TRUE(answer) << answer.error();
  // The fallback is the opposite of what is expected, so an answer without an "ok" field fails
  // too.
  EXPECT_EQ(answer->value("ok", !call.ok), call.ok) << *answer;
  EXPECT_EQ((*answer)["value"], Json::parse(call.value)) << *answer;
}

// HandlerThatNeverAnswers covers a core that drops its reply: the page must still get an error
// instead of waiting forever. In SecondAnswerDropped the core replies "first" and then "second",
// and just the first may arrive. For UnknownCommand the core returns false and the text comes from
// the harness's unknown_command_text.
INSTANTIATE_TEST_SUITE_P(
    Commands, BridgeCalls,
    ::testing::Values(
        CallCase{"ResultOfTheCommand", "echo", R"({"text":"héllo \"quoted\"","n":[1,2.5,null],"nested":{"a":true}})",
                 true, R"({"text":"héllo \"quoted\"","n":[1,2.5,null],"nested":{"a":true}})"},
        CallCase{"AnsweredFromAnotherThread", "echo_later", R"({"delayMs":300,"x":"y"})", true,
                 R"({"delayMs":300,"x":"y"})"},
        CallCase{"ErrorTextUnchanged", "fail", R"({"text":"database not initialized"})", false,
                 R"("database not initialized")"},
        CallCase{"UnknownCommand", "Get_Settings", "{}", false, R"("command Get_Settings not found")"},
        CallCase{"HandlerThatNeverAnswers", "never_answer", "{}", false, R"("the command ended without an answer")"},
        CallCase{"SecondAnswerDropped", "answer_twice", "{}", true, R"("first")"}),
    [](const auto& test) { return std::string(test.param.name); });

struct OperationCase {
  const char* name;
  const char* operation;
  const char* args;
  const char* error;
};

class BridgeOperations : public ShellBridge, public ::testing::WithParamInterface<OperationCase> {};

// A refusal is an ordinary answer with ok false and the reason as its value, so the call itself
// must succeed before the fields are looked at.
TEST_P(BridgeOperations, RefuseWhatTheyCannotDo) {
  auto answer = app().shell_operation("main", GetParam().operation, Json::parse(GetParam().args));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("ok", true), false);
  EXPECT_EQ((*answer)["value"], Json(GetParam().error));
}

// The Script case needs the raw string delimiter j because its text contains a closing parenthesis
// followed by a quote, which would end a plain raw string early.
INSTANTIATE_TEST_SUITE_P(
    Operations, BridgeOperations,
    ::testing::Values(
        OperationCase{"Unknown", "window.fly", "{}", "unknown shell operation \"window.fly\""},
        OperationCase{"FileAddress", "opener.openUrl", R"({"url":"file:///etc/passwd"})",
                      "cannot open \"file:///etc/passwd\" in the browser: only https: addresses can be opened"},
        OperationCase{"PlainHttp", "opener.openUrl", R"({"url":"http://hollowpeak.dev/"})",
                      "cannot open \"http://hollowpeak.dev/\" in the browser: only https: addresses can be opened"},
        OperationCase{"Script", "opener.openUrl", R"j({"url":"javascript:alert(1)"})j",
                      "cannot open \"javascript:alert(1)\" in the browser: only https: addresses can be opened"},
        OperationCase{"NoAddress", "opener.openUrl", "{}", "opener.openUrl: missing field `url`"},
        OperationCase{"AddressNotText", "opener.openUrl", R"({"url":5})",
                      "opener.openUrl: invalid type: integer `5`, expected a string"},
        OperationCase{"ChooserWithoutTitle", "dialog.chooseModelFile", "{}",
                      "dialog.chooseModelFile: missing field `title`"}),
    [](const auto& test) { return std::string(test.param.name); });

// Seven messages go out but five answers are expected: the first is not JSON and the second has no
// id, so there is nothing to address an answer to. The others fail for a cmd that is not text,
// args that are not an object, neither cmd nor shell, and both at once; the last is valid, but
// posted as an object instead of a text.
TEST_F(ShellBridge, MalformedMessagesAreAnsweredWhenTheyCanBeAndNeverHurt) {
  const Json messages = Json::array({
      "not json at all",
      R"({"cmd":"echo","args":{}})",
      R"({"id":1000000101,"cmd":5})",
      R"({"id":1000000102,"cmd":"echo","args":[1]})",
      R"({"id":1000000103})",
      R"({"id":1000000104,"cmd":"echo","shell":"window.close"})",
      Json{{"id", 1000000105}, {"cmd", "echo"}, {"args", Json{{"posted", "as an object"}}}},
  });
  const Json ids = Json::array({1000000101, 1000000102, 1000000103, 1000000104, 1000000105});
  auto answers = app().post("main", messages, ids);
  ASSERT_TRUE(answers) << answers.error();
  ASSERT_EQ(answers->size(), 5u) << *answers;
  for (const auto& answer : *answers) {
    // Answers are told apart by id, so the test does not depend on the order they come back in.
    if (answer["id"] == 1000000105) {
      EXPECT_EQ(answer["ok"], true) << answer;
      EXPECT_EQ(answer["value"], Json({{"posted", "as an object"}}));
      continue;
    }
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_TRUE(answer["value"].get<std::string>().starts_with("malformed bridge message: ")) << answer;
  }
  // A normal call afterwards shows that the bad messages did not stop the bridge.
  auto later = app().invoke("main", "echo", Json{{"still", "working"}});
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ((*later)["value"], Json({{"still", "working"}}));
}

// Events from the core's threads reach the main page unchanged and the
// overlay follows its own two; the test control sees what was delivered.
TEST_F(ShellBridge, EventsFromAnyThreadReachThePageAndTheOverlayUnchanged) {
  // The recorder has to be in place before the first broadcast, or the event would pass unseen.
  ok_or_fail(app().probe("main", "record_events"));
  // Marks the position in the event log, so that the later query returns just what this test
  // sends.
  auto before = app().control().events_after(0);
  ASSERT_TRUE(before) << before.error();
  // U+2028, both kinds of quotes and a closing script tag are characters that break a payload
  // pasted unescaped into JavaScript or HTML.
  const Json payload = {{"state", "complete"}, {"text", "héllo\u2028wörld \"quoted\" </script> 'single'"},
                        {"error", nullptr}};
  Json answer = ok_or_fail(app().invoke("main", "broadcast", Json{{"event", "capture"}, {"payload", payload}}));
  EXPECT_EQ(answer.value("ok", false), true) << answer;
  Json events = ok_or_fail(app().probe("main", "recorded_events", Json{{"count", 1}, {"waitMs", 5000}}));
  EXPECT_EQ(events, Json::array({Json{{"name", "capture"}, {"payload", payload}}}));

  for (const auto& [event, sent] : {std::pair{"overlay-state", Json{{"state", "transcribing"}}},
                                    std::pair{"live-text", Json{{"text", "héllo\nwörld"}}}}) {
    answer = ok_or_fail(app().invoke("main", "broadcast", Json{{"event", event}, {"payload", sent}}));
    EXPECT_EQ(answer.value("ok", false), true) << answer;
  }
  Json drawn;
  // The overlay is polled until state and words both match in the same reading. The line break
  // sent in live-text is drawn as a space, while the delivered payload below still has it.
  EXPECT_TRUE(X11Probe::eventually([&] {
    drawn = ok_or_fail(app().overlay());
    return drawn.value("state", "") == "transcribing" && drawn.value("words", "") == "héllo wörld";
  })) << drawn;

  auto delivered = app().control().events_after(before->last);
  ASSERT_TRUE(delivered) << delivered.error();
  // The order is fixed because the harness answers each broadcast call after sending its event,
  // and the test waits for that answer before the next call: capture is 0, overlay-state 1 and
  // live-text 2.
  ASSERT_EQ(delivered->list.size(), 3u) << delivered->list;
  EXPECT_EQ(delivered->list[0]["name"], "capture");
  EXPECT_EQ(delivered->list[0]["payload"], payload);
  EXPECT_EQ(delivered->list[2]["payload"], Json({{"text", "héllo\nwörld"}}));
}

TEST_F(ShellBridge, AnswerForAPageThatReloadedIsDropped) {
  // The answer is due 600 ms after the call, by which time the page that asked has been replaced.
  ok_or_fail(app().probe("main", "invoke_then_reload", Json{{"cmd", "echo_later"}, {"args", {{"delayMs", 600}}}}));
  ASSERT_TRUE(app().control().wait_loaded("main"));
  // Twice the delay of the pending call, so the late answer has been sent before the new page is
  // asked what it received.
  std::this_thread::sleep_for(1200ms);
  // The new document starts its ids at 1 again: had the old answer reached
  // it, it would be recorded as an answer to a call it never made.
  EXPECT_EQ(ok_or_fail(app().probe("main", "stray_answers")), Json::array());
  auto answer = app().invoke("main", "echo", Json{{"after", "reload"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["value"], Json({{"after", "reload"}}));
}

// Launching is left to the test, because the browser has to be registered in the home before the
// program starts.
class ShellOpener : public HarnessTest {};

TEST_F(ShellOpener, HandsWebAddressesToTheDefaultBrowser) {
  // A stand-in browser registered in the private home writes down what it was
  // asked to open.
  const auto opened = home().root() / "opened.txt";
  std::filesystem::create_directories(home().data_home() / "applications");
  // In the Exec line "browser" becomes $0 of the shell and the address, put in for %u, becomes $1.
  // printf %s adds no newline, so the file can be compared with the address exactly. The temporary
  // stream closes the file at the end of the statement, before launch.
  std::ofstream(home().data_home() / "applications" / "murmurly-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\n"
      << "Exec=sh -c 'printf %s \"$1\" > " << opened.string() << "' browser %u\n"
      << "MimeType=x-scheme-handler/https;\n";
  // Makes the entry above the default handler for https addresses within this home.
  std::ofstream(home().config_home() / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=murmurly-test-browser.desktop\n";
  launch();

  const std::string url = "https://hollowpeak.dev/login?from=murmurly";
  auto answer = app().shell_operation("main", "opener.openUrl", Json{{"url", url}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->value("ok", false), true) << *answer;
  EXPECT_TRUE(X11Probe::eventually([&] { return std::filesystem::exists(opened); }));
  // The shell creates the file for the redirection before printf fills it, so its existence alone
  // does not mean that the address is in it yet.
  std::this_thread::sleep_for(200ms);
  std::ifstream in(opened);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), url);
}

}  // namespace
}  // namespace murmurly::testing

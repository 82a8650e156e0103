/*
 * Checks both directions of the bridge between page and shell as plain text, without a page.
 * Incoming messages are parsed into a request with id, kind, name and arguments, or into an error
 * whose id is set when the page can still be answered. Outgoing answers and events are compared as
 * the exact script text that carries them.
 */
#include "platform/linux/shell/page/bridge_protocol.h"

#include <gtest/gtest.h>

namespace murmurly::platform::gtk {
namespace {

TEST(BridgeMessage, ReadsCommandsAndShellOperations) {
  auto command = parse_bridge_message(R"({"id":7,"cmd":"list_history","args":{"limit":5}})");
  ASSERT_TRUE(command) << command.error().text;
  EXPECT_EQ(command->id, Json(7));
  EXPECT_EQ(command->kind, BridgeRequest::Kind::command);
  EXPECT_EQ(command->name, "list_history");
  EXPECT_EQ(command->args, Json::parse(R"({"limit":5})"));

  auto operation = parse_bridge_message(R"({"id":8.5,"shell":"window.minimize"})");
  ASSERT_TRUE(operation) << operation.error().text;
  // An id may be any JSON number, fractions included, and comes back unchanged so that the page
  // can match the answer to its call.
  EXPECT_EQ(operation->id, Json(8.5));
  EXPECT_EQ(operation->kind, BridgeRequest::Kind::shell_operation);
  EXPECT_EQ(operation->name, "window.minimize");
  EXPECT_EQ(operation->args, Json::object()) << "absent arguments are an empty object";

  auto null_args = parse_bridge_message(R"({"id":9,"cmd":"summary","args":null})");
  ASSERT_TRUE(null_args);
  EXPECT_EQ(null_args->args, Json::object());
}

// A message that must be refused, with a part of the reason expected. Matching a part leaves the
// rest of the wording free to change.
struct Rejected {
  const char* message;
  bool answerable;  // carries an id the page can be answered on
  const char* text_part;
};

class BridgeRejects : public ::testing::TestWithParam<Rejected> {};

TEST_P(BridgeRejects, WithAReasonAndOnlyAnswersUsableIds) {
  auto parsed = parse_bridge_message(GetParam().message);
  ASSERT_FALSE(parsed) << GetParam().message;
  // The id is kept in the error only if it was readable. A message with a good id but a bad
  // command can be answered; one whose id is a string, null, absent or given twice cannot.
  EXPECT_EQ(parsed.error().id.has_value(), GetParam().answerable);
  EXPECT_NE(parsed.error().text.find(GetParam().text_part), std::string::npos) << parsed.error().text;
  EXPECT_TRUE(parsed.error().text.starts_with("malformed bridge message: ")) << parsed.error().text;
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BridgeRejects,
    ::testing::Values(Rejected{"not json", false, "parse error"}, Rejected{"[1,2]", false, "JSON object"},
                      Rejected{R"({"cmd":"get_settings"})", false, "`id`"},
                      Rejected{R"({"id":"7","cmd":"get_settings"})", false, "`id`"},
                      Rejected{R"({"id":null,"cmd":"get_settings"})", false, "`id`"},
                      Rejected{R"({"id":1})", true, "exactly one of"},
                      Rejected{R"({"id":1,"cmd":"a","shell":"b"})", true, "exactly one of"},
                      Rejected{R"({"id":1,"cmd":5})", true, "`cmd` is integer `5`"},
                      Rejected{R"({"id":1,"cmd":"x","args":[1]})", true, "`args`"},
                      Rejected{R"({"id":1,"cmd":"x","args":"{}"})", true, "`args`"},
                      Rejected{R"({"id":1,"id":2,"cmd":"x"})", false, "duplicate"}));

TEST(BridgeScripts, CarryValuesAsJavaScriptLiterals) {
  // The script tests for the bridge object before calling it, so in a page without the bridge it
  // does nothing instead of throwing.
  EXPECT_EQ(resolve_script(Json(3), true, Json::parse(R"({"a":[1,"x"]})")),
            R"(window.__murmurlyBridge&&window.__murmurlyBridge.resolve(3,true,{"a":[1,"x"]});)");
  EXPECT_EQ(resolve_script(Json(4), false, Json("database not initialized")),
            R"(window.__murmurlyBridge&&window.__murmurlyBridge.resolve(4,false,"database not initialized");)");
  // The double quote in the payload stays escaped, since it would end the literal, while the
  // single quote and the closing tag pass through as they are.
  EXPECT_EQ(emit_script("overlay-state", Json::parse(R"({"state":"</script>\"'"})")),
            R"(window.__murmurlyBridge&&window.__murmurlyBridge.emit("overlay-state",{"state":"</script>\"'"});)");
}

TEST(BridgeScripts, EscapeLineSeparatorsAndInvalidText) {
  // U+2028 and U+2029 end a string literal in older JavaScript engines.
  const std::string script = emit_script("capture", Json::parse("{\"text\":\"a\u2028b\u2029c\"}"));
  // In this raw string the backslash sequences are ordinary characters, so the search is for the
  // written escapes, whereas the payload held the separators themselves.
  EXPECT_NE(script.find(R"("a\u2028b\u2029c")"), std::string::npos) << script;
  // Invalid UTF-8 from a transcription must not break the script.
  const std::string broken = emit_script("capture", Json{{"text", std::string("a\xff")}});
  // The three bytes are U+FFFD, the replacement character, in UTF-8; it takes the place of the
  // single invalid byte 0xff.
  EXPECT_NE(broken.find("a\xEF\xBF\xBD"), std::string::npos) << broken;
}

}  // namespace
}  // namespace murmurly::platform::gtk

#pragma once
// Texts of every kind a dictation can give, typed one after another into a
// window that shows them: the same check for every typing backend.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/desktop_input.h"
#include "output/injection.h"
#include "platform/injector.h"

namespace murmurly::testing {

inline void expect_every_script_arrives(platform::TextInjector& typist, const TypingWindow& target) {
  struct Case {
    const char* name;
    const char* text;
    const char* shown;
  };
  const Case cases[] = {
      {"ASCII", "Hello, world! 1+1=2 (ok) ~/path_#$%&*", nullptr},
      {"accents", "Grüße, Ça va? naïve façade — œuvre ½ °C ß", nullptr},
      {"CJK", "日本語のテキスト、中文，한국어", nullptr},
      {"emoji", "😀 👍🏽 🇩🇪 👩‍💻", nullptr},
      {"tabs and line breaks", "a\tb\nc\r\nd\re\n", "a\tb\nc\nd\ne\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    auto typed = injection::inject(&typist, c.text);
    ASSERT_TRUE(typed) << c.name << ": " << typed.error();
    expected += c.shown ? c.shown : c.text;
    EXPECT_TRUE(target.shows(expected)) << c.name << ": the window shows \"" << target.text() << "\"";
  }
}

}  // namespace murmurly::testing

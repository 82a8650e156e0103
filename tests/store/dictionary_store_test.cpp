// The user dictionary: strict reading of a rule from the pages, insert or
// replace by id, and the two orders the rules come back in.
#include <gtest/gtest.h>

#include <chrono>

#include "common/clock.h"
#include "output/dictionary.h"
#include "store/dictionary_store.h"
#include "store_harness.h"

namespace murmurly {
namespace {

using testing::StoreHarness;

// The id and the time are empty, as for a rule the store has not seen yet. The text is also
// spliced into command arguments below, so its key order and values appear in their expected
// replies.
constexpr const char* kFullEntry =
    R"({"id":"","spoken":"gee","replacement":"Git","caseSensitive":false,"enabled":true,"updatedAt":""})";

// TRY returns early with the parser's error, so a text refused by the parser and one refused by
// the codec both come back as an error of the same Result.
Result<DictEntry> read_entry(std::string_view text) {
  auto value = TRY(json::parse(text));
  return JsonCodec<DictEntry>::read(value);
}

std::vector<std::string> spoken_of(const std::vector<DictEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.spoken);
  return out;
}

// The id is left empty, so every upsert of a fresh rule() adds a row, even when the spoken text is
// already there.
DictEntry rule(std::string spoken, std::string replacement = "x", bool enabled = true) {
  return {.id = "", .spoken = std::move(spoken), .replacement = std::move(replacement), .case_sensitive = false,
          .enabled = enabled, .updated_at = ""};
}

TEST(DictEntryJson, AllSixKeysRequiredInAnyOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"documented order", kFullEntry, nullptr},
      {"any order, unknown keys ignored",
       R"({"updatedAt":"then","extra":[1],"enabled":false,"caseSensitive":true,"replacement":"R","spoken":"S","id":"i"})",
       nullptr},
      {"id missing",
       R"({"spoken":"s","replacement":"r","caseSensitive":false,"enabled":true,"updatedAt":""})",
       "missing field `id`"},
      {"spoken missing", R"({"id":"","replacement":"r","caseSensitive":false,"enabled":true,"updatedAt":""})",
       "missing field `spoken`"},
      {"replacement missing", R"({"id":"","spoken":"s","caseSensitive":false,"enabled":true,"updatedAt":""})",
       "missing field `replacement`"},
      {"caseSensitive missing", R"({"id":"","spoken":"s","replacement":"r","enabled":true,"updatedAt":""})",
       "missing field `caseSensitive`"},
      {"enabled missing", R"({"id":"","spoken":"s","replacement":"r","caseSensitive":false,"updatedAt":""})",
       "missing field `enabled`"},
      {"updatedAt missing", R"({"id":"","spoken":"s","replacement":"r","caseSensitive":false,"enabled":true})",
       "missing field `updatedAt`"},
      {"updatedAt null",
       R"({"id":"","spoken":"s","replacement":"r","caseSensitive":false,"enabled":true,"updatedAt":null})",
       "invalid type: null, expected a string"},
      {"flag as number", R"({"id":"","spoken":"s","replacement":"r","caseSensitive":0,"enabled":true,"updatedAt":""})",
       "invalid type: integer `0`, expected a boolean"},
      {"key twice",
       R"({"id":"","spoken":"s","spoken":"t","replacement":"r","caseSensitive":false,"enabled":true,"updatedAt":""})",
       "duplicate field `spoken`"},
      {"not an object", R"("gee")", R"(invalid type: string "gee", expected struct DictEntry)"},
  };
  // Error texts are compared whole, so changing the wording of a message means changing this table
  // as well.
  for (const auto& c : cases) {
    auto entry = read_entry(c.text);
    if (c.error) {
      ASSERT_FALSE(entry) << c.name;
      EXPECT_EQ(entry.error(), c.error) << c.name;
    } else {
      EXPECT_TRUE(entry) << c.name << ": " << entry.error();
    }
  }
  // Index 1 is the reordered text and has to stay there. Each key has its own value in it, and the
  // two flags differ, so a value read into the wrong member shows.
  EXPECT_EQ(*read_entry(cases[1].text), (DictEntry{"i", "S", "R", true, false, "then"}));
}

TEST(DictEntryJson, RepeatedKeyInABuiltValueIsRefused) {
  // Values built in memory never went through the parser's own check.
  Json value = *json::parse(kFullEntry);
  // Appends straight to the object's underlying sequence. Assigning through the key would
  // overwrite the existing flag and leave only one.
  value.get_ref<Json::object_t&>().push_back({"enabled", false});
  auto entry = JsonCodec<DictEntry>::read(value);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(), "duplicate field `enabled`");
}

TEST(DictionaryCommands, RefusedArgumentStoresNothing) {
  StoreHarness h;
  auto result = h.call("upsert_entry",
                       R"({"entry":{"id":"","spoken":"s","replacement":"r","caseSensitive":false,"enabled":true}})");
  ASSERT_FALSE(result);
  // The codec's own message comes last, after the names of the argument and the command.
  EXPECT_EQ(result.error(), "invalid args `entry` for command `upsert_entry`: missing field `updatedAt`");
  // The argument is read in full before anything is written, so a refusal leaves no half-filled
  // rule behind.
  EXPECT_EQ(json::dump(*h.call("list_entries")), "[]");
}

TEST(DictionaryCommands, UpsertWithEmptyIdCreatesAFreshRule) {
  StoreHarness h;
  // The time of the update cannot be known in advance, so the clock is read on both sides of the
  // call and the stored time must lie between. The times are compared as text, which works because
  // they share one UTC format.
  const std::string before = utc_now_rfc3339();
  auto stored = h.call("upsert_entry", std::string(R"({"entry":)") + kFullEntry + "}");
  const std::string after = utc_now_rfc3339();
  ASSERT_TRUE(stored) << stored.error();
  const std::string id = (*stored)["id"].get<std::string>();
  const std::string updated = (*stored)["updatedAt"].get<std::string>();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_LE(before, updated);
  EXPECT_LE(updated, after);
  // The expected text is built around the returned id and time; everything else, key order
  // included, must match exactly.
  EXPECT_EQ(json::dump(*stored), R"({"id":")" + id +
                                     R"(","spoken":"gee","replacement":"Git","caseSensitive":false,"enabled":true,)"
                                     R"("updatedAt":")" + updated + R"("})");
  // The reply to the upsert is the stored rule itself, identical to what a later listing returns.
  EXPECT_EQ(json::dump(*h.call("list_entries")), "[" + json::dump(*stored) + "]");
}

// Three rules are stored and the middle one is written twice more under its own id: first
// disabled, then enabled with a new replacement. A rule in the middle shows a change of place in
// either direction.
TEST(DictionaryCommands, UpsertWithAKnownIdReplacesTheRuleInItsPlace) {
  StoreHarness h;
  auto first = *upsert_entry(h.pool(), rule("first"));
  auto second = *upsert_entry(h.pool(), rule("second"));
  auto third = *upsert_entry(h.pool(), rule("third"));

  DictEntry disabled = second;
  disabled.enabled = false;
  disabled.updated_at = "stale";
  auto stored = upsert_entry(h.pool(), disabled);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, second.id);
  EXPECT_GT(stored->updated_at, second.updated_at);
  // Disabling hides the rule from the enabled list only; the full list still holds all three.
  EXPECT_EQ(spoken_of(*enabled_entries(h.pool())), (std::vector<std::string>{"first", "third"}));
  EXPECT_EQ(list_entries(h.pool())->size(), 3u);

  disabled.enabled = true;
  disabled.replacement = "changed";
  ASSERT_TRUE(upsert_entry(h.pool(), disabled));
  auto enabled = *enabled_entries(h.pool());
  // The rule comes back between its neighbours. A replacement done as delete and insert would have
  // put it last, as the deleted rule in EnabledRulesComeInFirstInsertionOrder is.
  EXPECT_EQ(spoken_of(enabled), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(enabled[1].replacement, "changed");
  // Whole entries are compared, times included, so the neighbours were not rewritten along the
  // way.
  EXPECT_EQ(enabled[0], first);
  EXPECT_EQ(enabled[2], third);
}

TEST(DictionaryCommands, ChosenIdsAreKeptAsGiven) {
  StoreHarness h;
  // Only an empty id asks for a new one. Three spaces are an id like any other: neither trimmed
  // nor taken as empty.
  for (const char* id : {"my-own-id", "   "}) {
    DictEntry e = rule("s");
    e.id = id;
    auto stored = h.call("upsert_entry", json::dump(Json{{"entry", to_json(e)}}));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ((*stored)["id"], id);
  }
  EXPECT_EQ(list_entries(h.pool())->size(), 2u);
}

// Bytes are compared, with no regard to language or case: capitals (A is 0x41, Z is 0x5A) come
// before small letters (from 0x61), and é, which starts with 0xC3 in UTF-8, comes after z. A text
// that is the beginning of another comes first, so apple precedes apples.
TEST(DictionaryCommands, ListIsInByteOrderOfSpoken) {
  StoreHarness h;
  for (const char* spoken : {"apples", "Zed", "éclair", "apple", "Apple", "zed"}) ASSERT_TRUE(upsert_entry(h.pool(), rule(spoken)));
  auto listed = h.call("list_entries");
  ASSERT_TRUE(listed);
  std::vector<std::string> order;
  for (const auto& e : *listed) order.push_back(e["spoken"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"Apple", "Zed", "apple", "apples", "zed", "éclair"}));
}

TEST(DictionaryCommands, EnabledRulesComeInFirstInsertionOrder) {
  StoreHarness h;
  EXPECT_TRUE(enabled_entries(h.pool())->empty());
  // This rule is stored first but disabled. It keeps its place at the front, which shows at the
  // end of the test when it is enabled.
  ASSERT_TRUE(upsert_entry(h.pool(), rule("off", "x", false)));
  EXPECT_TRUE(enabled_entries(h.pool())->empty());

  auto zeta = *upsert_entry(h.pool(), rule("zeta"));
  ASSERT_TRUE(upsert_entry(h.pool(), rule("alpha")));
  ASSERT_TRUE(upsert_entry(h.pool(), rule("mid")));
  EXPECT_EQ(spoken_of(*enabled_entries(h.pool())), (std::vector<std::string>{"zeta", "alpha", "mid"}));

  // Deleted and added again: the rule goes to the end.
  EXPECT_EQ(*h.call("delete_entry", json::dump(Json{{"id", zeta.id}})), Json(nullptr));
  // The rule goes back with the id it had before. Its place comes from the new insertion, not from
  // the id.
  ASSERT_TRUE(upsert_entry(h.pool(), zeta));
  EXPECT_EQ(spoken_of(*enabled_entries(h.pool())), (std::vector<std::string>{"alpha", "mid", "zeta"}));
  // Deleting an id that was not stored is a success with a null result, so deleting twice does no
  // harm.
  EXPECT_EQ(*h.call("delete_entry", R"({"id":"never-stored"})"), Json(nullptr));

  // A flag another program stored as 2 is enabled both when listing and when applying.
  h.exec("UPDATE dictionary SET enabled = 2 WHERE spoken = 'off'");
  // The rule leads the list because it was inserted first; the later UPDATE did not move it.
  EXPECT_EQ(spoken_of(*enabled_entries(h.pool())), (std::vector<std::string>{"off", "alpha", "mid", "zeta"}));
}

// Rules run one after another, each on the text the one before left. The first turns KUBECTL,
// matched without regard to case, into kube control; the second finds no kubectl any more; the
// third turns control into ctl. Another order would give another text.
TEST(DictionaryCommands, RulesWithTheSameSpokenAreAllAppliedInInsertionOrder) {
  StoreHarness h;
  ASSERT_TRUE(upsert_entry(h.pool(), rule("kubectl", "kube control")));
  ASSERT_TRUE(upsert_entry(h.pool(), rule("kubectl", "never used")));
  ASSERT_TRUE(upsert_entry(h.pool(), rule("control", "ctl")));
  // The spoken text is not a key: both kubectl rules are kept.
  EXPECT_EQ(list_entries(h.pool())->size(), 3u);
  EXPECT_EQ(dictionary::apply("run KUBECTL now", *enabled_entries(h.pool())), "run kube ctl now");
}

TEST(DictionaryCommands, HostileTextsAreStoredAndReturnedUnchanged) {
  StoreHarness h;
  // Quotes, comment signs, placeholders and zero bytes are the things that would break a statement
  // built by joining text. The explicit length of 11 keeps both zero bytes; without it the string
  // would end at the first.
  const std::string nasty[] = {
      "'; DROP TABLE dictionary; --",
      "\"); DELETE FROM history; SELECT (\"",
      std::string("nul\0in\0side", 11),
      "?1 ?2 ?3 :a @b $c",
      "%' OR '%'='",
  };
  for (const auto& s : nasty) {
    // The same text goes into the id as well, so it is tried as a lookup key in the delete below
    // and not only as a stored value.
    DictEntry e{.id = s, .spoken = s, .replacement = s, .case_sensitive = true, .enabled = true, .updated_at = s};
    auto stored = h.call("upsert_entry", json::dump(Json{{"entry", to_json(e)}}));
    ASSERT_TRUE(stored) << stored.error();
    auto listed = list_entries(h.pool());
    ASSERT_TRUE(listed);
    // Each round deletes its own row, so exactly one row here also shows that the previous rounds
    // left nothing behind.
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, s);
    EXPECT_EQ((*listed)[0].spoken, s);
    EXPECT_EQ((*listed)[0].replacement, s);
    EXPECT_EQ(json::dump((*stored)["id"]), json::dump(Json(s)));
    EXPECT_EQ(*h.call("delete_entry", json::dump(Json{{"id", s}})), Json(nullptr));
    EXPECT_TRUE(list_entries(h.pool())->empty());
  }
}

TEST(DictionaryCommands, FailWhileTheDatabaseIsNotOpen) {
  testing::TempDir dir;
  // The state is built but its database is not opened, which is all this test needs.
  CoreState core;
  AppHandle app{core.db, core.transcribe, core.events, core.blocking, dir.path(), {}};
  // One object serves every command: it holds both an id and an entry, and unknown keys are
  // ignored. A command that needs another argument must have it added here, or it would fail on
  // the argument and not on the database.
  const Json args = *json::parse(std::string(R"({"id":"x","entry":)") + kFullEntry + "}");
  // Walks the command table itself, so a command added there is covered without a change here.
  for (const auto& command : dictionary_commands()) {
    auto result = command.run(app, args);
    ASSERT_FALSE(result) << command.name;
    EXPECT_EQ(result.error(), "database not initialized") << command.name;
  }
}

}  // namespace
}  // namespace murmurly

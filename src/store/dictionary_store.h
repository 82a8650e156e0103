#pragma once
// The user's dictionary: rules replacing a spoken phrase by the user's text.
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "store/sqlite.h"

namespace murmurly {

struct DictEntry {
  std::string id;
  std::string spoken;
  std::string replacement;
  bool case_sensitive = false;
  bool enabled = true;
  std::string updated_at;

  bool operator==(const DictEntry&) const = default;
};

template <>
struct JsonCodec<DictEntry> {
  // Strict: all six keys required with their types, in any order; a key given
  // twice is refused; unknown keys are ignored.
  static Result<DictEntry> read(const Json& value);
  static Json write(const DictEntry& entry);
};

// All rules, by `spoken` in byte order of its UTF-8 text.
Result<std::vector<DictEntry>> list_entries(sql::Pool& pool);

// Stores `entry` (a fresh id when its id is empty, the current time as
// `updatedAt`) over any rule with the same id; returns it as stored.
Result<DictEntry> upsert_entry(sql::Pool& pool, DictEntry entry);

// Succeeds whether or not the rule existed.
Status delete_entry(sql::Pool& pool, const std::string& id);

// The enabled rules in the order they were first stored: the order in which
// they rewrite a dictation.
Result<std::vector<DictEntry>> enabled_entries(sql::Pool& pool);

struct CommandSpec;
std::vector<CommandSpec> dictionary_commands();

}  // namespace murmurly

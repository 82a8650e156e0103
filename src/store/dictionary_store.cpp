#include "store/dictionary_store.h"

#include <set>

#include <fmt/format.h>

#include "common/clock.h"
#include "common/uuid.h"

namespace murmurly {

namespace {

// The text parser already refuses repeated keys; a value assembled in memory
// can still carry one, and must not pass with an arbitrary one of them.
Status refuse_repeated_keys(const Json& object) {
  std::set<std::string_view> seen;
  for (const auto& [key, value] : object.items()) {
    if (!seen.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
  }
  return {};
}

constexpr const char* kEntryColumns = "SELECT id, spoken, replacement, case_sensitive, enabled, updated_at\n";

Result<std::vector<DictEntry>> read_entries(sql::Statement& stmt) {
  std::vector<DictEntry> entries;
  while (TRY(stmt.step())) {
    entries.push_back({
        .id = stmt.text(0),
        .spoken = stmt.text(1),
        .replacement = stmt.text(2),
        .case_sensitive = stmt.integer(3) != 0,
        .enabled = stmt.integer(4) != 0,
        .updated_at = stmt.text(5),
    });
  }
  return entries;
}

Result<std::vector<DictEntry>> query_entries(sql::Pool& pool, std::string_view from_clause) {
  auto conn = TRY(pool.acquire());
  auto stmt = TRY(conn->prepare(std::string(kEntryColumns).append(from_clause)));
  return read_entries(stmt);
}

}  // namespace

Result<DictEntry> JsonCodec<DictEntry>::read(const Json& value) {
  auto in = TRY(json::ObjectReader::open(value, "DictEntry"));
  TRY(refuse_repeated_keys(value));
  DictEntry e;
  e.id = TRY(in.text("id"));
  e.spoken = TRY(in.text("spoken"));
  e.replacement = TRY(in.text("replacement"));
  e.case_sensitive = TRY(in.boolean("caseSensitive"));
  e.enabled = TRY(in.boolean("enabled"));
  e.updated_at = TRY(in.text("updatedAt"));
  return e;
}

Json JsonCodec<DictEntry>::write(const DictEntry& e) {
  Json out = Json::object();
  out["id"] = e.id;
  out["spoken"] = e.spoken;
  out["replacement"] = e.replacement;
  out["caseSensitive"] = e.case_sensitive;
  out["enabled"] = e.enabled;
  out["updatedAt"] = e.updated_at;
  return out;
}

Result<std::vector<DictEntry>> list_entries(sql::Pool& pool) {
  return query_entries(pool, "FROM dictionary ORDER BY spoken ASC");
}

Result<DictEntry> upsert_entry(sql::Pool& pool, DictEntry entry) {
  auto conn = TRY(pool.acquire());
  if (entry.id.empty()) entry.id = TRY(random_uuid());
  entry.updated_at = utc_now_rfc3339();
  TRY(sql::execute(*conn,
                   "INSERT INTO dictionary (id, spoken, replacement, case_sensitive, enabled, updated_at)\n"
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                   "ON CONFLICT(id) DO UPDATE SET\n"
                   "spoken = excluded.spoken,\n"
                   "replacement = excluded.replacement,\n"
                   "case_sensitive = excluded.case_sensitive,\n"
                   "enabled = excluded.enabled,\n"
                   "updated_at = excluded.updated_at",
                   entry.id, entry.spoken, entry.replacement, std::int64_t{entry.case_sensitive ? 1 : 0},
                   std::int64_t{entry.enabled ? 1 : 0}, entry.updated_at));
  return entry;
}

Status delete_entry(sql::Pool& pool, const std::string& id) {
  auto conn = TRY(pool.acquire());
  return sql::execute(*conn, "DELETE FROM dictionary WHERE id = ?1", id);
}

Result<std::vector<DictEntry>> enabled_entries(sql::Pool& pool) {
  // Rules rewrite a dictation one after another, so their order is part of
  // the result: first-insertion order, stated here so that no index or query
  // plan can change it. Any non-zero flag counts as enabled, as when listing.
  return query_entries(pool, "FROM dictionary WHERE enabled <> 0 ORDER BY rowid");
}

}  // namespace murmurly

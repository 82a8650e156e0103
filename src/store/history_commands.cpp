/*
 * Offers the transcription history and its statistics as named commands. The handlers keep no
 * state: each fetches the pool from the shared database handle, which fails until start-up has
 * published it, then calls the matching store function and passes its result or error back as it
 * is.
 */
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/command_handler.h"
#include "store/db.h"
#include "store/history.h"

namespace murmurly {

std::vector<CommandSpec> history_commands() {
  return {
      make_command("list_history",
                   [](AppHandle& app, std::optional<std::int64_t> limit) -> Result<std::vector<HistoryEntry>> {
                     auto pool = TRY(app.db.pool());
                     // The limit goes on unchecked, as list_history applies the default of 200 and
                     // the bounds itself; a missing, zero or huge number is therefore not an error
                     // here.
                     return list_history(*pool, limit);
                   },
                   arg<std::optional<std::int64_t>>("limit")),
      make_command("copy_history_entry",
                   [](AppHandle& app, std::string id) -> Result<std::string> {
                     auto pool = TRY(app.db.pool());
                     return copy_history_entry(*pool, id);
                   },
                   arg<std::string>("id")),
      make_command("delete_history_entry",
                   [](AppHandle& app, std::string id) -> Status {
                     auto pool = TRY(app.db.pool());
                     return delete_history_entry(*pool, id);
                   },
                   arg<std::string>("id")),
      make_command("clear_history",
                   [](AppHandle& app) -> Status {
                     auto pool = TRY(app.db.pool());
                     return clear_history(*pool);
                   }),
      make_command("summary",
                   [](AppHandle& app) -> Result<StatsSummary> {
                     auto pool = TRY(app.db.pool());
                     return history_summary(*pool);
                   }),
  };
}

}  // namespace murmurly

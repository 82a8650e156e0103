/*
 * Offers the dictionary store as named commands, one handler per store function. A handler first
 * asks the shared database handle for its pool, so a call made before start-up has published one
 * ends with that error, then hands over its decoded arguments and returns the store's result
 * unchanged.
 */
#include <string>

#include "runtime/command_handler.h"
#include "store/db.h"
#include "store/dictionary_store.h"

namespace murmurly {

std::vector<CommandSpec> dictionary_commands() {
  return {
      make_command("list_entries",
                   [](AppHandle& app) -> Result<std::vector<DictEntry>> {
                     auto pool = TRY(app.db.pool());
                     return list_entries(*pool);
                   }),
      make_command("upsert_entry",
                   [](AppHandle& app, DictEntry entry) -> Result<DictEntry> {
                     auto pool = TRY(app.db.pool());
                     return upsert_entry(*pool, std::move(entry));
                   },
                   arg<DictEntry>("entry")),
      make_command("delete_entry",
                   [](AppHandle& app, std::string id) -> Status {
                     auto pool = TRY(app.db.pool());
                     return delete_entry(*pool, id);
                   },
                   arg<std::string>("id")),
  };
}

}  // namespace murmurly

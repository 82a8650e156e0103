/*
 * Collects every command that can be dispatched by name into one flat list of CommandSpec values.
 * The overlay and settings groups are built here, and the other groups come from functions of
 * their own subsystems. build_table() joins the groups in the order it lists them, and
 * command_table() runs it once and hands out the same vector from then on.
 */
#include <string>

#include "account/account_commands.h"
#include "app/command_table.h"
#include "app/settings_effects.h"
#include "audio/audio_commands.h"
#include "engines/engine_commands.h"
#include "engines/model_keeper.h"
#include "hotkey/hotkey_commands.h"
#include "models/model_commands.h"
#include "output/typing_status.h"
#include "pipeline/overlay.h"
#include "pipeline/transcribe.h"
#include "store/db.h"
#include "store/dictionary_store.h"
#include "store/history.h"
#include "store/settings.h"
#include "transcripts/file_commands.h"

namespace murmurly {

namespace {

// Both commands report success as soon as the overlay call returns. The state text is passed on
// without a check here.
std::vector<CommandSpec> overlay_commands() {
  return {
      make_command("set_overlay_state",
                   [](AppHandle& app, std::string state) -> Status {
                     overlay::set_state(app, state);
                     return {};
                   },
                   arg<std::string>("state")),
      make_command("set_overlay_visible",
                   [](AppHandle& app, bool visible) -> Status {
                     overlay::set_visible(app, visible);
                     return {};
                   },
                   arg<bool>("visible")),
  };
}

std::vector<CommandSpec> settings_commands() {
  return {
      make_command("get_settings", [](AppHandle& app) { return get_settings(app.db); }),
      make_command("update_settings",
                   [](AppHandle& app, Settings settings) -> Result<Settings> {
                     // A failed save returns its error from here, so the engine never follows
                     // settings that were not stored.
                     auto stored = TRY(save_settings(app, settings));
                     // Works from what save_settings returned, not from the request, and the
                     // caller gets that same value back.
                     engine_local::follow_settings(app, stored);
                     return stored;
                   },
                   arg<Settings>("settings")),
  };
}

std::vector<CommandSpec> build_table() {
  std::vector<CommandSpec> table;
  // Each subsystem contributes its own commands.
  for (auto&& group : {
           overlay_commands(),
           settings_commands(),
           database_commands(),
           account_commands(),
           history_commands(),
           dictionary_commands(),
           hotkey_commands(),
           injection::typing_commands(),
           audio::audio_commands(),
           model_commands(),
           engine_local::engine_commands(),
           capture_commands(),
           file_commands(),
       }) {
    // The elements of an initializer list are const, so the specs are copied, not moved.
    table.insert(table.end(), group.begin(), group.end());
  }
  return table;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on the first call; the language makes this initialization safe when threads race for it.
  // The vector is never changed afterwards, so references into it stay valid.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace murmurly

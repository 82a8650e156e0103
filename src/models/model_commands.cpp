#include "models/model_commands.h"

#include <string>

#include "models/download.h"
#include "models/model_files.h"

namespace murmurly {

std::vector<CommandSpec> model_commands() {
  return {
      make_command("list_models", [](AppHandle& app) { return models::list_models(app); }),
      make_command("delete_model",
                   [](AppHandle& app, std::string name) { return models::delete_model(app, name); },
                   arg<std::string>("name")),
      // Runs for as long as the download does, in its own command task; the
      // command pool grows, so other commands keep answering meanwhile.
      make_command("download_model",
                   [](AppHandle& app, std::string name) { return models::download_model(app, name); },
                   arg<std::string>("name")),
      make_command("cancel_download",
                   [](AppHandle&, std::string name) -> Status {
                     models::cancel_download(name);
                     return {};
                   },
                   arg<std::string>("name")),
  };
}

}  // namespace murmurly

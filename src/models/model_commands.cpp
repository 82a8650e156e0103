#include "models/model_commands.h"

#include <string>

#include "models/download.h"
#include "models/model_files.h"
#include "models/model_import.h"

namespace murmurly {

std::vector<CommandSpec> model_commands() {
  return {
      make_command("list_models", [](AppHandle& app) { return models::list_models(app); }),
      // Runs for as long as the download does, in its own command task; the
      // command pool grows, so other commands keep answering meanwhile.
      make_command("download_model",
                   [](AppHandle& app, std::string name) { return models::download_model(app, name); },
                   arg<std::string>("name")),
      // Copies gigabytes at most; runs in its own command task like a download.
      make_command("import_model",
                   [](AppHandle& app, std::string name, std::string path) {
                     return models::import_model(app, name, path);
                   },
                   arg<std::string>("name"), arg<std::string>("path")),
      make_command("cancel_download",
                   [](AppHandle&, std::string name) -> Status {
                     models::cancel_download(name);
                     return {};
                   },
                   arg<std::string>("name")),
  };
}

}  // namespace murmurly

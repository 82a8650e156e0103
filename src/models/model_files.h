#pragma once
// Where model files live and which are installed: "{name}.bin" in the
// "models" folder of the configuration directory. The file itself is the only
// record; a file copied in by hand counts as installed.
#include <filesystem>
#include <string_view>
#include <vector>

#include "runtime/app_handle.h"
#include "common/result.h"
#include "models/catalog.h"

namespace murmurly::models {

// The folder, not created; the configuration directory's error when it has none.
Result<std::filesystem::path> models_dir(const AppHandle& app);

// Creates the folder and its missing parents.
Result<std::filesystem::path> ensure_models_dir(const AppHandle& app);

// The file of a catalog model. Other names are refused ("unknown model: …"):
// the name comes from the settings record and must not reach outside the folder.
Result<std::filesystem::path> model_path(const AppHandle& app, std::string_view name);

// The catalog with `installed` filled in from the folder (created if missing).
Result<std::vector<ModelInfo>> list_models(const AppHandle& app);

// Unloads the local engine, whichever model it holds, then removes the file
// if there is one. A model that is not installed is not an error.
Status delete_model(const AppHandle& app, std::string_view name);

}  // namespace murmurly::models

#pragma once
// Where model files live and which are installed: "{name}.bin" in the
// "models" folder of the configuration directory. The file itself is the only
// record; a file copied in by hand counts as installed.
#include <cstdint>
#include <filesystem>
#include <string>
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

// The files that stand beside a model's own while it comes in: the partial
// download, what it resumes from, and an imported copy.
std::filesystem::path partial_path(const std::filesystem::path& dir, std::string_view name);  // "{name}.bin.part"
std::filesystem::path resume_path(const std::filesystem::path& dir, std::string_view name);   // "{name}.bin.part.meta"
std::filesystem::path import_path(const std::filesystem::path& dir, std::string_view name);   // "{name}.bin.import"

// Room left on top of a model, so that filling the disk with one never
// starves the database and everything else.
inline constexpr std::uint64_t kSpareBytes = 64ull << 20;

// Fails unless the folder's file system has room for `bytes` more (plus the
// spare), counting `reclaimable` bytes that will be freed first:
// "not enough free space for {name}: {needed} needed, {free} free".
Status check_free_space(const std::filesystem::path& dir, std::string_view name, std::uint64_t bytes,
                        std::uint64_t reclaimable = 0);

// Writes every byte at the file's position: the system's text on failure,
// "failed to write whole buffer" when the file takes none.
Status write_all(int fd, std::string_view bytes);

// "75 MB", "1.5 GB" (binary multiples, as the model sizes are shown).
std::string size_text(std::uint64_t bytes);

// The catalog with `installed` filled in from the folder (created if missing).
Result<std::vector<ModelInfo>> list_models(const AppHandle& app);

// Removes the file if there is one, and what a download or import of it left
// behind (unless a download of it is running). A model that is not installed
// is not an error. Whatever holds models loaded lets go of them first: the
// command delete_model is engine_local::delete_model, which sees to it.
Status delete_model(const AppHandle& app, std::string_view name);

}  // namespace murmurly::models

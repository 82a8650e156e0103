#include "models/model_files.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engines/local_engine.h"

namespace murmurly::models {

namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Follows symbolic links: a link to a model elsewhere counts as installed.
bool something_at(const std::filesystem::path& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace

Result<std::filesystem::path> models_dir(const AppHandle& app) {
  if (!app.config_dir) return fail(app.config_dir.error());
  return *app.config_dir / "models";
}

Result<std::filesystem::path> ensure_models_dir(const AppHandle& app) {
  auto dir = TRY(models_dir(app));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

Result<std::filesystem::path> model_path(const AppHandle& app, std::string_view name) {
  if (!find_model(name)) return fail(unknown_model_text(name));
  return TRY(models_dir(app)) / fmt::format("{}.bin", name);
}

Result<std::vector<ModelInfo>> list_models(const AppHandle& app) {
  auto dir = TRY(ensure_models_dir(app));
  auto models = catalog();
  for (auto& model : models) model.installed = something_at(dir / fmt::format("{}.bin", model.name));
  return models;
}

Status delete_model(const AppHandle& app, std::string_view name) {
  if (!find_model(name)) return fail(unknown_model_text(name));
  // Before the file goes, so that no loaded context outlives it in the cache.
  LocalEngine::unload();
  auto path = TRY(model_path(app, name));
  // unlink, not remove(): a directory in the file's place is an error to
  // report, never something to delete.
  if (something_at(path) && ::unlink(path.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace murmurly::models

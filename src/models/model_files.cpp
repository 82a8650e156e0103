/*
 * Maps model names to files in the models folder, and lists them, deletes them and checks the room
 * for them. The functions that take an AppHandle get the folder from models_dir and hand on its
 * error. A requested name must pass find_model before it becomes part of a model's path. Nothing
 * is cached, so a listing asks the file system again for each model.
 */
#include "models/model_files.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "models/download.h"

namespace murmurly::models {

namespace {

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Follows symbolic links: a link to a model elsewhere counts as installed.
bool something_at(const std::filesystem::path& path) {
  // With an error_code, exists() reports failure instead of throwing: a path that cannot be
  // examined counts as absent, as does a link whose target is gone.
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

// Something left behind by an unfinished download or import; gone already is fine.
Status remove_leftover(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error_text(errno));
  return {};
}

}  // namespace

// The three path helpers only join strings and do not check the name; delete_model does so before
// calling them.
std::filesystem::path partial_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / fmt::format("{}.bin.part", name);
}

std::filesystem::path resume_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / fmt::format("{}.bin.part.meta", name);
}

std::filesystem::path import_path(const std::filesystem::path& dir, std::string_view name) {
  return dir / fmt::format("{}.bin.import", name);
}

Status check_free_space(const std::filesystem::path& dir, std::string_view name, std::uint64_t bytes,
                        std::uint64_t reclaimable) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) return fail(system_error_text(errno));
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize; the cast
  // keeps the product in 64 bits. With 130 MiB available, 40 MiB reclaimable and a 100 MiB model,
  // 170 MiB covers the 164 MiB needed.
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize + reclaimable;
  const std::uint64_t needed = bytes + kSpareBytes;
  if (free >= needed) return {};
  return fail(fmt::format("not enough free space for {}: {} needed, {} free", name, size_text(needed), size_text(free)));
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Interrupted before a byte was taken, so the same bytes are offered again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_error_text(errno));
    if (n == 0) return fail("failed to write whole buffer");
    // A write may take fewer bytes than offered; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string size_text(std::uint64_t bytes) {
  constexpr std::uint64_t kMiB = 1ull << 20;
  // Rounds up, so a single byte shows as 1 MB; from 1024 MiB on, one decimal is kept and 1536 MiB
  // shows as 1.5 GB.
  if (bytes < 1024 * kMiB) return fmt::format("{} MB", (bytes + kMiB - 1) / kMiB);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / static_cast<double>(1024 * kMiB));
}

Result<std::filesystem::path> models_dir(const AppHandle& app) {
  if (!app.config_dir) return fail(app.config_dir.error());
  return *app.config_dir / "models";
}

Result<std::filesystem::path> ensure_models_dir(const AppHandle& app) {
  auto dir = TRY(models_dir(app));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // A folder that exists already sets no error, so repeated calls succeed.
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
  // Presence under the expected name decides; the content is not examined here.
  for (auto& model : models) model.installed = something_at(dir / fmt::format("{}.bin", model.name));
  return models;
}

Status delete_model(const AppHandle& app, std::string_view name) {
  if (!find_model(name)) return fail(unknown_model_text(name));
  auto path = TRY(model_path(app, name));
  // unlink, not remove(): a directory in the file's place is an error to
  // report, never something to delete.
  if (something_at(path) && ::unlink(path.c_str()) != 0) return fail(system_error_text(errno));
  const auto dir = path.parent_path();
  TRY(remove_leftover(import_path(dir, name)));
  // A running download still writes its partial file; it ends by itself.
  if (download_running(name)) return {};
  // The partial file goes before its record: if this fails, the function returns and the two stay
  // together.
  TRY(remove_leftover(partial_path(dir, name)));
  return remove_leftover(resume_path(dir, name));
}

}  // namespace murmurly::models

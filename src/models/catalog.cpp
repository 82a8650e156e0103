/*
 * Holds the built-in list of models and turns its rows into ModelInfo values. Both catalog() and
 * find_model() go through info(), which works out the base address anew for each model, so a
 * changed environment variable shows in the next call.
 */
#include "models/catalog.h"

#include <array>
#include <cstdlib>

#include <fmt/format.h>

namespace murmurly::models {

namespace {

struct CatalogEntry {
  std::string_view name;
  std::string_view label;
  std::uint32_t size_mb;
  std::string_view language;
};

// The array size is written out: raising it without adding a row would leave a blank model in
// catalog(). A name added here also needs a row in the digest table of checksums.cpp, or no
// checksum is known for it by default.
constexpr std::array<CatalogEntry, 9> kCatalog{{
    {"ggml-tiny.en", "Tiny — English", 75, "en"},
    {"ggml-tiny", "Tiny — Multilingual", 75, "multi"},
    {"ggml-base.en", "Base — English", 142, "en"},
    {"ggml-base", "Base — Multilingual", 142, "multi"},
    {"ggml-small.en", "Small — English", 466, "en"},
    {"ggml-small", "Small — Multilingual", 466, "multi"},
    {"ggml-medium.en", "Medium — English", 1500, "en"},
    {"ggml-medium", "Medium — Multilingual", 1500, "multi"},
    {"ggml-large-v3", "Large v3 — Multilingual", 3100, "multi"},
}};

}  // namespace

std::string model_base_url() {
  const char* override_base = std::getenv(kBaseUrlVariable);
  // Slashes are stripped from either source because info() adds its own: a base of "x//" becomes
  // "x", and "ggml-tiny" is then fetched from "x/ggml-tiny.bin".
  std::string base = override_base && *override_base ? override_base : MURMURLY_MODEL_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ModelInfo info(std::string_view name, std::string_view label, std::uint32_t size_mb, std::string_view language) {
  return {std::string(name), std::string(label), size_mb, std::string(language),
          fmt::format("{}/{}.bin", model_base_url(), name), false, std::nullopt};
}

std::vector<ModelInfo> catalog() {
  std::vector<ModelInfo> models;
  models.reserve(kCatalog.size());
  for (const auto& entry : kCatalog) models.push_back(info(entry.name, entry.label, entry.size_mb, entry.language));
  return models;
}

std::optional<ModelInfo> find_model(std::string_view name) {
  for (const auto& entry : kCatalog)
    if (entry.name == name) return info(entry.name, entry.label, entry.size_mb, entry.language);
  return std::nullopt;
}

std::string unknown_model_text(std::string_view name) { return fmt::format("unknown model: {}", name); }

}  // namespace murmurly::models

namespace murmurly {

Json JsonCodec<models::ModelInfo>::write(const models::ModelInfo& model) {
  Json out = Json::object();
  out["name"] = model.name;
  out["label"] = model.label;
  out["sizeMb"] = model.size_mb;
  out["language"] = model.language;
  out["url"] = model.url;
  out["installed"] = model.installed;
  out["sha256"] = to_json(model.sha256);
  return out;
}

}  // namespace murmurly

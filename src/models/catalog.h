#pragma once
// The fixed catalog of whisper.cpp speech models that can be downloaded.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace murmurly::models {

// Replaces the build-time model base address at run time (mirrors, tests).
inline constexpr const char* kBaseUrlVariable = "MURMURLY_MODEL_BASE";

struct ModelInfo {
  std::string name;  // also the file name without ".bin"
  std::string label;
  std::uint32_t size_mb = 0;  // approximate, for display
  std::string language;       // "en" or "multi"
  std::string url;
  bool installed = false;
  std::optional<std::string> sha256;  // no catalog entry has one; never checked

  bool operator==(const ModelInfo&) const = default;
};

// The download folder every catalog file is served from, without a trailing
// slash: the environment variable when set and not empty, else the build setting.
std::string model_base_url();

// One entry with its download address built from the base address;
// `installed` false, `sha256` null.
ModelInfo info(std::string_view name, std::string_view label, std::uint32_t size_mb, std::string_view language);

// The nine models in display order, none installed.
std::vector<ModelInfo> catalog();

// The catalog entry with exactly this name.
std::optional<ModelInfo> find_model(std::string_view name);

std::string unknown_model_text(std::string_view name);

}  // namespace murmurly::models

namespace murmurly {

template <>
struct JsonCodec<models::ModelInfo> {
  static Json write(const models::ModelInfo& model);
};

}  // namespace murmurly

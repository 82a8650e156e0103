#pragma once
// whisper.cpp 1.9.1 trusts the model file it is given: its loader reads past
// the end of a short file without noticing, takes a file without tensors for
// an empty test model, allocates every weight from the hyper-parameters before
// it has seen a single tensor, and aborts the process on an unknown weight
// type. A download cut short or any stray file under a model's name must fail
// with the engine's usual error instead, so the file's structure is checked
// here, field by field as the loader reads it, before whisper.cpp sees it.
#include <filesystem>

#include "common/result.h"

namespace murmurly::models {

inline constexpr const char* kModelLoadFailed = "Failed to create a new whisper context.";

// Nothing on failure but kModelLoadFailed: the user can only re-download.
Status check_model_file(const std::filesystem::path& path);

// The same check, naming the first inconsistency found (for tests and tools).
// A file that passes has: the magic; hyper-parameters of a model that
// whisper.cpp can both load and run (the published models' vocabulary sizes,
// 30-second audio windows, 80 or 128 mel bands, sizes up to the large model's);
// the mel filters and vocabulary the header announces; and exactly the
// tensors the loader expects for those hyper-parameters, each once, with the
// expected shape and type, whose data ends exactly at the end of the file.
// Tensor data is skipped, not read.
Status check_model_layout(const std::filesystem::path& path);

}  // namespace murmurly::models

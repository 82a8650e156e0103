#pragma once
// Installs a model file the user already has (copied from another machine,
// fetched by other means) in place of a download. Only a file that the
// engine can load and that matches the model's published digest gets in;
// anything else changes nothing.
#include <string>
#include <string_view>

#include "runtime/app_handle.h"
#include "common/result.h"

namespace murmurly::models {

// Checks the free space and the file (the engine's model-file check, then
// the digest while copying it to "{name}.bin.import"), flushes the copy and
// renames it to "{name}.bin". A file that cannot be read, is damaged or is
// another file: "cannot import {path}: {reason}".
Status import_model(const AppHandle& app, std::string_view name, const std::string& path);

}  // namespace murmurly::models

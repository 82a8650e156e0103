// Loading damaged model files (truncated, fields changed, absurd dimensions,
// tensors missing, repeated or reshaped): the engine's check must refuse the
// file with "Failed to create a new whisper context.", or else whisper.cpp
// must load it and set up a transcription state, without a crash and without
// an allocation beyond the limit the run script gives libFuzzer
// (-malloc_limit_mb). A file the check accepts but whisper.cpp refuses is
// reported too: the check is meant to mirror the loader.
//
// Built twice. model_file_fuzz does all of the above; every file the check
// accepts costs it a model load and a transcription state, a few executions a
// second. model_check_fuzz (MURMURLY_MODEL_CHECK_ONLY) stops after the check,
// which is what stands between a damaged file and whisper.cpp, and so can
// run it millions of times.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <whisper.h>

#include "models/model_file_check.h"
#include "fuzz_check.h"
#include "model_chunks.h"

namespace {

void discard_log(ggml_log_level, const char*, void*) {}

// An anonymous in-memory file, rewritten for every input; the loader and the
// check open it by path like any model file.
struct ScratchFile {
  ScratchFile() : fd(::memfd_create("model", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {
    FUZZ_REQUIRE(fd >= 0);
  }
  // The zero runs between the pieces stay holes in the file.
  void replace(const murmurly::fuzz::SparseFile& file) const {
    FUZZ_REQUIRE(::ftruncate(fd, 0) == 0);
    FUZZ_REQUIRE(::ftruncate(fd, static_cast<off_t>(file.size)) == 0);
    for (const auto& [offset, bytes] : file.pieces) write_at(offset, bytes);
  }
  void write_at(std::size_t offset, const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      FUZZ_REQUIRE(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
  int fd;
  std::string path;
};

// Loads an accepted file as the local engine does, up to a transcription state.
[[maybe_unused]] void load_as_the_engine_does(const std::string& path) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  whisper_context* context = whisper_init_from_file_with_params_no_state(path.c_str(), params);
  FUZZ_REQUIRE(context != nullptr);
  whisper_state* state = whisper_init_state(context);
  FUZZ_REQUIRE(state != nullptr);
  whisper_free_state(state);
  whisper_free(context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  whisper_log_set(discard_log, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  using namespace murmurly;
  static const ScratchFile file;
  file.replace(fuzz::expand_model_chunks(fuzz::as_text(data, size)));

  Status checked = models::check_model_file(file.path);
  if (!checked) {
    FUZZ_REQUIRE(checked.error() == models::kModelLoadFailed);
    return 0;
  }
#ifndef MURMURLY_MODEL_CHECK_ONLY
  load_as_the_engine_does(file.path);
#endif
  return 0;
}

#pragma once
// whisper.cpp's parameters for one recognition, as every recognition of the
// local engine starts from them: greedy decoding with one candidate, a thread
// per physical core, blank starts suppressed, nothing printed, and the
// options' context, prompt and abandon flag.
#include <whisper.h>

#include "engines/local_engine.h"

namespace murmurly::engine_local {

// `language`: a whisper.cpp language code, or "auto" to detect it. The
// options are read by reference while the recognition runs.
whisper_full_params decoding_params(const char* language, const RecognitionOptions& options);

}  // namespace murmurly::engine_local

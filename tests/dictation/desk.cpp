/*
 * Runs the speech script to its end and turns a nonzero exit into a failure.
 */
#include "desk.h"

#include "fixtures/subprocess.h"

namespace murmurly::testing {

Status speak(const std::string& text) {
  const std::string script = std::string(MURMURLY_SOURCE_DIR) + "/scripts/play-speech.sh";
  // Started through bash, the script needs no execute permission.
  auto result = run_process({"/usr/bin/env", "bash", script, text}, {});
  if (result.exit_code != 0) return fail("play-speech.sh failed: " + result.err);
  return {};
}

}  // namespace murmurly::testing

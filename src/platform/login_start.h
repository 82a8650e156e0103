#pragma once
// Whether the desktop session starts the application when the user logs in.
#include "common/result.h"

namespace murmurly::platform {

class LoginStart {
 public:
  virtual ~LoginStart() = default;

  // From the next login on, the session starts the desktop program without
  // its window. Leaves a correct entry alone and rewrites one that would
  // start anything else (a program moved since). Fails with the system's text.
  virtual Status enable() = 0;
  // The session no longer starts it; nothing to do when it did not.
  virtual Status disable() = 0;
};

}  // namespace murmurly::platform

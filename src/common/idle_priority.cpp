/*
 * Moves the calling thread to Linux's SCHED_IDLE policy, which accepts only static priority 0.
 */
#include "common/idle_priority.h"

#include <pthread.h>
#include <sched.h>

namespace murmurly {

bool lower_to_idle_priority() {
  sched_param parameters{};
  parameters.sched_priority = 0;
  return ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &parameters) == 0;
}

}  // namespace murmurly

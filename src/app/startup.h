#pragma once
// The process-wide records and the start-up tasks shared by every front end.
#include <future>

#include "runtime/app_handle.h"
#include "runtime/command_handler.h"
#include "common/events.h"
#include "common/task_pool.h"
#include "pipeline/transcribe_state.h"
#include "store/db.h"

namespace murmurly {

// Sized so that waiting commands (recordings, network requests, downloads)
// never leave the others without a thread.
inline constexpr std::size_t kCommandThreads = 256;
inline constexpr std::size_t kBlockingThreads = 512;

struct CoreState {
  Db db;
  TranscribeState transcribe;
  EventBus events;
  TaskPool blocking{"blocking", kBlockingThreads};
  TaskPool workers{"command", kCommandThreads};  // destroyed first: its tasks use the rest
};

// Opens the database in the background; the future is ready when start-up has
// ended, successfully or not. A failure is written as one line to stderr.
std::shared_future<void> start_database(AppHandle& app, TaskPool& workers);

}  // namespace murmurly

#pragma once
// What a process holds besides memory: its open descriptors and its threads,
// as the kernel lists them under /proc.
#include <sys/types.h>

#include <filesystem>

#include "common/result.h"

namespace murmurly::bench {

Result<int> open_descriptors(pid_t pid);
Result<int> thread_count(pid_t pid);
// The proportional share of its anonymous memory ("Pss_Anon" in
// /proc/<pid>/smaps_rollup), in MiB.
Result<double> anonymous_pss_mib(pid_t pid);

// Where a process's anonymous memory lies (resident, in MiB, from
// /proc/<pid>/smaps): the main heap, mappings with no name (the heaps of the
// threads' allocator arenas, large allocations mapped on their own, thread
// stacks), and the private pages of mapped files (their relocations).
struct AnonymousSplit {
  double heap_mib = 0;
  double unnamed_mib = 0;
  int unnamed_mappings = 0;
  double file_mib = 0;
};
Result<AnonymousSplit> anonymous_split(pid_t pid);

// The database with its write-ahead log and shared-memory index, in KiB
// (files that do not exist count nothing).
double database_kib(const std::filesystem::path& database);

}  // namespace murmurly::bench

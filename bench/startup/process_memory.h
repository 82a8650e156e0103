#pragma once
// The memory a program really costs: its own process and every process it
// started (web content, networking, sandbox helpers), each counted by its
// proportional set size, so pages shared between them are counted once.
#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace murmurly::bench {

struct ProcessTreeMemory {
  double pss_mib = 0;
  // Executable names of the processes counted, the program's own first.
  std::vector<std::string> processes;
  // The PSS of each of them, and their ids, in the same order.
  std::vector<double> process_pss_mib;
  std::vector<pid_t> pids;
};

// `root` and its descendants, plus anything left in its process group by a
// helper that detached from its parent.
Result<ProcessTreeMemory> process_tree_memory(pid_t root);

// "murmurly, WebKitNetworkProcess, 2×WebKitWebProcess"
std::string describe_processes(const std::vector<std::string>& processes);

// "murmurly 81.2, WebKitNetworkProcess 9.8, WebKitWebProcess 101.3 MiB"
std::string describe_memory(const ProcessTreeMemory& memory);

}  // namespace murmurly::bench

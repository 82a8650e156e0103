#include "process_counts.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace murmurly::bench {

namespace fs = std::filesystem;

Result<int> open_descriptors(pid_t pid) {
  std::error_code error;
  fs::directory_iterator listing(fmt::format("/proc/{}/fd", pid), error);
  if (error) return fail(fmt::format("cannot list the descriptors of process {}: {}", pid, error.message()));
  return static_cast<int>(std::distance(listing, fs::directory_iterator()));
}

// "Threads:\t12" in /proc/<pid>/status.
Result<int> thread_count(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  if (!in) return fail(fmt::format("process {} is not running", pid));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    int count = 0;
    if (fields >> key >> count && key == "Threads:") return count;
  }
  return fail(fmt::format("/proc/{}/status has no Threads line", pid));
}

double database_kib(const fs::path& database) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code error;
    const auto size = fs::file_size(database.string() + suffix, error);
    if (!error) bytes += static_cast<double>(size);
  }
  return bytes / 1024.0;
}

}  // namespace murmurly::bench

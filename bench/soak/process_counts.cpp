#include "process_counts.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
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

namespace {

// The number after `key` in a /proc file of "Key: value" lines.
Result<long> proc_field(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {} (the process has ended?)", path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    long value = 0;
    if (fields >> name >> value && name == key) return value;
  }
  return fail(fmt::format("{} has no {} line", path, key));
}

}  // namespace

Result<int> thread_count(pid_t pid) {
  return static_cast<int>(TRY(proc_field(fmt::format("/proc/{}/status", pid), "Threads:")));
}

Result<double> anonymous_pss_mib(pid_t pid) {
  return static_cast<double>(TRY(proc_field(fmt::format("/proc/{}/smaps_rollup", pid), "Pss_Anon:"))) / 1024.0;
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

/*
 * Reads a process's descriptors, threads and anonymous memory from /proc, and sizes a database on
 * disk. Single figures go through one lookup of a "Key: value" line, while the split of anonymous
 * memory walks the whole mapping list. Nothing is kept between calls, so figures taken one after
 * another describe slightly different moments.
 */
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
  // The directory has one entry per open descriptor, so counting entries is enough.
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
    // The name is read with its colon, so `key` must end in one. A line whose value is not a
    // number fails the extraction and is passed over.
    if (fields >> name >> value && name == key) return value;
  }
  return fail(fmt::format("{} has no {} line", path, key));
}

}  // namespace

Result<int> thread_count(pid_t pid) {
  return static_cast<int>(TRY(proc_field(fmt::format("/proc/{}/status", pid), "Threads:")));
}

// The kernel gives kB: 2048 becomes 2.0 MiB.
Result<double> anonymous_pss_mib(pid_t pid) {
  return static_cast<double>(TRY(proc_field(fmt::format("/proc/{}/smaps_rollup", pid), "Pss_Anon:"))) / 1024.0;
}

Result<AnonymousSplit> anonymous_split(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/smaps", pid);
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {} (the process has ended?)", path));
  AnonymousSplit split;
  // A mapping's header is "start-end perms offset device inode [name]"; its
  // "Key: value kB" lines follow.
  std::string name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first.empty()) continue;
    if (first.back() != ':') {
      std::string perms, offset, device, inode;
      fields >> perms >> offset >> device >> inode;
      // When a header ends at the inode, getline fails without touching `name`; uncleared, it
      // would keep the previous mapping's name.
      name.clear();
      std::getline(fields >> std::ws, name);
      if (name.empty()) ++split.unnamed_mappings;
      continue;
    }
    long kib = 0;
    if (first != "Anonymous:" || !(fields >> kib)) continue;
    const double mib = static_cast<double>(kib) / 1024.0;
    // Other bracketed names, such as [stack], enter no sum, so the three parts can total less than
    // the whole.
    if (name == "[heap]") split.heap_mib += mib;
    else if (name.empty()) split.unnamed_mib += mib;
    else if (name.front() == '/') split.file_mib += mib;
  }
  return split;
}

double database_kib(const fs::path& database) {
  double bytes = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code error;
    const auto size = fs::file_size(database.string() + suffix, error);
    // A size that cannot be read is skipped without notice, so the total may be low.
    if (!error) bytes += static_cast<double>(size);
  }
  return bytes / 1024.0;
}

}  // namespace murmurly::bench

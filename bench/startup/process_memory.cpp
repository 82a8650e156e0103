/*
 * Adds up the proportional set size of a process and its helpers from /proc, and puts the figures
 * into words. One listing of /proc gives each process's parent and group, tree_of picks those
 * belonging to the root, and smaps_rollup gives the size of each. Processes may exit between these
 * steps: one that has gone is left out, whereas figures that cannot be read for a process still
 * there fail the whole measurement.
 */
#include "process_memory.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace murmurly::bench {
namespace {

namespace fs = std::filesystem;

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Accepts text only if it is a number to its last character: "1234" passes, while "self" and "12a"
// give nullopt. This separates the processes in /proc from its other entries.
std::optional<pid_t> to_pid(std::string_view text) {
  pid_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// /proc/<pid>/stat is "pid (name) state ppid pgrp ..."; the name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
std::optional<ProcessEntry> read_entry(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // it exited meanwhile
  // In "77 (a) b) S 1 70" the last ')' ends the name "a) b", leaving state S, parent 1 and group
  // 70.
  const auto name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state;
  ProcessEntry entry{.pid = pid};
  if (!(fields >> state >> entry.parent >> entry.group)) return std::nullopt;
  return entry;
}

Result<std::vector<ProcessEntry>> all_processes() {
  std::error_code error;
  fs::directory_iterator proc("/proc", error);
  if (error) return fail(fmt::format("cannot list /proc: {}", error.message()));
  std::vector<ProcessEntry> entries;
  for (const auto& item : proc) {
    auto pid = to_pid(item.path().filename().string());
    if (!pid) continue;
    if (auto entry = read_entry(*pid)) entries.push_back(*entry);
  }
  return entries;
}

std::vector<pid_t> tree_of(pid_t root, const std::vector<ProcessEntry>& entries) {
  std::vector<pid_t> tree{root};
  // The list grows while it is walked, which finds children, then grandchildren. An index is used
  // because push_back may invalidate iterators, and the search before each insertion keeps an id
  // from entering twice.
  for (std::size_t next = 0; next < tree.size(); ++next) {
    for (const auto& entry : entries) {
      if (entry.parent == tree[next] && std::ranges::find(tree, entry.pid) == tree.end()) tree.push_back(entry.pid);
    }
  }
  // A process whose parent has exited gets a new parent, so the walk above misses it, but its
  // group stays. This finds it when the root leads its group, as the group's id is then the
  // root's.
  for (const auto& entry : entries) {
    if (entry.group == root && std::ranges::find(tree, entry.pid) == tree.end()) tree.push_back(entry.pid);
  }
  return tree;
}

// Kibibytes; nullopt when the process has exited meanwhile.
Result<std::optional<long>> pss_kib(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/smaps_rollup", pid);
  std::ifstream in(path);
  if (!in) {
    if (!fs::exists(fmt::format("/proc/{}", pid))) return std::optional<long>();
    return fail(fmt::format("cannot read {}", path));
  }
  // "Pss:               50024 kB", after a header line naming the range.
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    long kib = 0;
    // The header line is skipped because its second field is no number, and keys such as
    // "Pss_Anon:" because the whole key must match.
    if (fields >> key >> kib && key == "Pss:") return std::optional<long>(kib);
  }
  // The process may also exit between opening the file and reading it, so its existence is checked
  // again.
  if (!fs::exists(fmt::format("/proc/{}", pid))) return std::optional<long>();
  return fail(fmt::format("{} has no Pss line", path));
}

std::string executable_name(pid_t pid) {
  std::error_code error;
  // The link can be unreadable, for instance for another user's process; the kernel's short name
  // is then used, and the id if that is empty.
  const auto target = fs::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (!error) return target.filename().string();
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name.empty() ? fmt::format("pid {}", pid) : name;
}

}  // namespace

Result<ProcessTreeMemory> process_tree_memory(pid_t root) {
  const auto entries = TRY(all_processes());
  if (std::ranges::none_of(entries, [root](const ProcessEntry& entry) { return entry.pid == root; })) {
    return fail(fmt::format("process {} is not running", root));
  }
  ProcessTreeMemory memory;
  long total_kib = 0;
  for (pid_t pid : tree_of(root, entries)) {
    const auto kib = TRY(pss_kib(pid));
    // Skipped before anything is added, so the three lists stay the same length and in the same
    // order.
    if (!kib) continue;
    total_kib += *kib;
    memory.processes.push_back(executable_name(pid));
    memory.process_pss_mib.push_back(static_cast<double>(*kib) / 1024.0);
    memory.pids.push_back(pid);
  }
  memory.pss_mib = static_cast<double>(total_kib) / 1024.0;
  return memory;
}

std::string describe_processes(const std::vector<std::string>& processes) {
  if (processes.empty()) return {};
  std::map<std::string, int> helpers;
  for (std::size_t i = 1; i < processes.size(); ++i) ++helpers[processes[i]];
  std::string text = processes.front();
  // The map sorts the helpers by name: "a", "c", "b", "c" gives "a, b, 2×c".
  for (const auto& [name, count] : helpers) {
    text += count > 1 ? fmt::format(", {}×{}", count, name) : fmt::format(", {}", name);
  }
  return text;
}

std::string describe_memory(const ProcessTreeMemory& memory) {
  std::string text;
  // Stops at the shorter list, so a size is never paired with a missing name.
  for (std::size_t i = 0; i < memory.processes.size() && i < memory.process_pss_mib.size(); ++i)
    text += fmt::format("{}{} {:.1f}", i ? ", " : "", memory.processes[i], memory.process_pss_mib[i]);
  return text.empty() ? text : text + " MiB";
}

}  // namespace murmurly::bench

/*
 * Counts the distinct physical cores in the kernel's CPU topology files and uses that as the
 * thread count. recognition_threads tries physical_cores first; a needed file that is missing or
 * malformed empties that whole attempt, and the count then comes from sysconf, or from a constant
 * when sysconf gives no positive number. No result is kept between calls.
 */
#include "engines/recognition_threads.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murmurly::engine_local {

namespace {

constexpr int kFallbackThreads = 4;

std::optional<std::string> first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<int> number(std::string_view text) {
  int value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number: "8x" stops short of the end and is refused, and an empty
  // part is an error to from_chars.
  if (error != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

// A CPU list as the kernel writes it: "0-3,8,10-11".
std::optional<std::vector<int>> cpu_list(std::string_view text) {
  std::vector<int> cpus;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto dash = part.find('-');
    auto first = number(part.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : number(part.substr(dash + 1));
    // "0-3" adds 0, 1, 2 and 3, and a lone "8" counts as the range 8 to 8. A reversed range such
    // as "3-0" voids the whole list, and the width limit bounds how far one range can grow the
    // vector.
    if (!first || !last || *last < *first || *last - *first > 65536) return std::nullopt;
    for (int cpu = *first; cpu <= *last; ++cpu) cpus.push_back(cpu);
  }
  if (cpus.empty()) return std::nullopt;
  return cpus;
}

int online_processors() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(std::min<long>(online, INT_MAX)) : kFallbackThreads;
}

}  // namespace

std::optional<int> physical_cores(const std::filesystem::path& cpu_dir) {
  auto online_text = first_line(cpu_dir / "online");
  if (!online_text) return std::nullopt;
  auto online = cpu_list(*online_text);
  if (!online) return std::nullopt;
  // The hardware threads of one core all name the same sibling list.
  std::set<std::string> cores;
  for (int cpu : *online) {
    const auto topology = cpu_dir / ("cpu" + std::to_string(cpu)) / "topology";
    auto siblings = first_line(topology / "core_cpus_list");
    if (!siblings) siblings = first_line(topology / "thread_siblings_list");
    // One processor without a sibling list voids the count, since leaving it out could report too
    // few cores.
    if (!siblings) return std::nullopt;
    // Four processors reading "0,2", "1,3", "0,2" and "1,3" leave two entries in the set, so two
    // cores.
    cores.insert(*siblings);
  }
  return static_cast<int>(cores.size());
}

int recognition_threads() {
  // Read at every call: processors can be taken on- and offline.
  if (auto cores = physical_cores("/sys/devices/system/cpu")) return *cores;
  return online_processors();
}

}  // namespace murmurly::engine_local

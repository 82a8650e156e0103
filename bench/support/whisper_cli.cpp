#include "support/whisper_cli.h"

#include <cstdio>
#include <optional>
#include <regex>
#include <string>

#include <fmt/format.h>

namespace murmurly::bench {

namespace {

std::optional<double> reported_ms(const std::string& output, const char* what) {
  std::smatch match;
  std::regex line(fmt::format(R"({} time =\s+([0-9.]+) ms)", what));
  if (!std::regex_search(output, match, line)) return std::nullopt;
  return std::stod(match[1]);
}

}  // namespace

bool have_whisper_cli() { return !std::string(MURMURLY_WHISPER_CLI).empty(); }

Result<WhisperCliTimes> run_whisper_cli(const std::filesystem::path& model, const std::filesystem::path& wav,
                                        int threads) {
  if (!have_whisper_cli()) return fail("whisper-cli was not found at configure time");
  // The tool with its defaults (flash attention on, as the engine loads its
  // models), with the engine's greedy decoding: one candidate, timestamps on
  // (turning them off changes the decoding; only their printing differs).
  const std::string command = fmt::format("'{}' -m '{}' -f '{}' -l en -bs 1 -bo 1 -t {} 2>&1", MURMURLY_WHISPER_CLI,
                                          model.string(), wav.string(), threads);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return fail("cannot start whisper-cli");
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (::pclose(pipe) != 0) return fail("whisper-cli failed:\n" + output);
  auto load = reported_ms(output, "load");
  auto total = reported_ms(output, "total");
  if (!load || !total) return fail("whisper-cli printed no timings:\n" + output);
  return WhisperCliTimes{*load, *total};
}

}  // namespace murmurly::bench

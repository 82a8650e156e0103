// What the pages cost: the bytes built into the executable and how soon the
// main page paints.
//
//   page/<page>     the files a page pulls in (its HTML, the scripts and style
//                   sheets it names, what those import, the fonts the style
//                   sheets name): bytes per kind, raw and gzip-compressed; the
//                   time is that of looking them all up in the executable's
//                   table, which is what serving them costs the shell
//   asset/<path>    each embedded file, raw and gzip-compressed
//   main_page_paint the main page's first contentful paint, counted from its
//                   own navigation start (the page's share of a start; the
//                   whole start, process included, is bench/startup's), with
//                   DOMContentLoaded, the load event and the font faces the
//                   page actually loaded (of those its style sheets name);
//                   needs a display, and is left out without one
//
// Run it inside scripts/with-test-env.sh to get the paint figures.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app_process.h"
#include "control_client.h"
#include "embedded_file.h"
#include "ui_assets.h"

namespace murmurly::assets {
// Generated at build time from the built pages (cmake/UiAssets.cmake).
std::span<const EmbeddedFile> embedded_ui_files();
}  // namespace murmurly::assets

namespace murmurly::bench {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kPatience = 120s;

std::size_t gzip_size(std::span<const unsigned char> bytes) {
  z_stream stream{};
  // 15 + 16: a gzip wrapper, as a web server would send it.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return 0;
  std::vector<unsigned char> out(deflateBound(&stream, bytes.size()));
  stream.next_in = const_cast<unsigned char*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::size_t size = status == Z_STREAM_END ? stream.total_out : 0;
  deflateEnd(&stream);
  return size;
}

std::string kind_of(const std::string& path) {
  const std::string extension = fs::path(path).extension().string();
  if (extension == ".html") return "html";
  if (extension == ".js") return "js";
  if (extension == ".css") return "css";
  if (extension == ".woff2" || extension == ".woff" || extension == ".ttf") return "font";
  return "other";
}

struct Asset {
  std::string kind;
  std::string_view text;
  std::size_t raw = 0;
  std::size_t gzip = 0;
};

const std::map<std::string, Asset>& embedded() {
  static const std::map<std::string, Asset> all = [] {
    std::map<std::string, Asset> assets;
    for (const auto& file : assets::embedded_ui_files()) {
      const std::string path(file.path);
      assets[path] = {kind_of(path),
                      std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()),
                      file.bytes.size(), gzip_size(file.bytes)};
    }
    return assets;
  }();
  return all;
}

// What a file names for loading, as paths of the embedded table.
std::vector<std::string> references(const std::string& path, const Asset& asset) {
  static const std::regex html_reference(R"re((?:src|href)="([^"]+)")re");
  static const std::regex script_reference(R"re(["'](\.{1,2}/[^"']+\.(?:js|css))["'])re");
  static const std::regex style_reference(R"re(url\(\s*["']?([^"')]+)["']?\s*\))re");
  // A page carries its style sheets inline, so it names fonts as a sheet does.
  std::vector<const std::regex*> patterns;
  if (asset.kind == "html") patterns = {&html_reference, &style_reference};
  if (asset.kind == "js") patterns = {&script_reference};
  if (asset.kind == "css") patterns = {&style_reference};
  std::vector<std::string> found;
  const fs::path base = fs::path(path).parent_path();
  const std::string text(asset.text);
  for (const std::regex* pattern : patterns) {
    for (std::sregex_iterator it(text.begin(), text.end(), *pattern), end; it != end; ++it) {
      const std::string target = (*it)[1];
      if (target.find(':') != std::string::npos) continue;  // data: and absolute URLs
      std::string resolved = (base / target).lexically_normal().generic_string();
      if (embedded().contains(resolved)) found.push_back(std::move(resolved));
    }
  }
  return found;
}

std::set<std::string> files_of_page(const std::string& page) {
  std::set<std::string> seen;
  std::vector<std::string> pending = {page};
  while (!pending.empty()) {
    const std::string path = pending.back();
    pending.pop_back();
    if (!seen.insert(path).second) continue;
    for (auto& next : references(path, embedded().at(path))) pending.push_back(std::move(next));
  }
  return seen;
}

void page_bundle(benchmark::State& state, const std::string& page) {
  const auto files = files_of_page(page);
  std::map<std::string, std::pair<std::size_t, std::size_t>> by_kind;
  std::size_t raw = 0, gzip = 0;
  for (const auto& path : files) {
    const Asset& asset = embedded().at(path);
    by_kind[asset.kind].first += asset.raw;
    by_kind[asset.kind].second += asset.gzip;
    raw += asset.raw;
    gzip += asset.gzip;
  }
  for (auto _ : state) {
    for (const auto& path : files) benchmark::DoNotOptimize(find_ui_asset(path));
  }
  for (const auto& [kind, sizes] : by_kind) {
    state.counters[kind] = static_cast<double>(sizes.first);
    state.counters[kind + "_gz"] = static_cast<double>(sizes.second);
  }
  state.counters["total"] = static_cast<double>(raw);
  state.counters["total_gz"] = static_cast<double>(gzip);
  state.SetLabel(fmt::format("{} files", files.size()));
}

void asset_size(benchmark::State& state, const std::string& path) {
  const Asset& asset = embedded().at(path);
  for (auto _ : state) benchmark::DoNotOptimize(find_ui_asset(path));
  state.counters["raw"] = static_cast<double>(asset.raw);
  state.counters["gz"] = static_cast<double>(asset.gzip);
  state.SetLabel(asset.kind);
}

// ----------------------------------------------------------- first paint

struct PaintSample {
  double first_contentful_paint = 0;
  double dom_content_loaded = 0;
  double load = 0;
  std::size_t fonts_loaded = 0;
  std::string fonts;
};

Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return fail(fmt::format("cannot read {}", path.string()));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double number_or_zero(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

Result<PaintSample> measure_paint(const std::string& script) {
  auto home = TRY(testing::AppHome::create("ui-bench"));
  const testing::Launch launch{.executable = MURMURLY_APP_BINARY,
                               .arguments = {},
                               .environment = home.environment(),
                               .unset = {},
                               .log_file = home.log_file()};
  auto process = TRY(testing::AppProcess::start(launch));
  auto client = TRY(testing::ControlClient::connect(home.control_socket(), kPatience));
  client.set_timeout(kPatience);
  TRY(client.wait_loaded("main"));
  const Json timing = TRY(client.eval("main", script));
  if (!timing.is_object() || !timing.contains("firstContentfulPaint")) {
    return fail(fmt::format("the page reported no paint timing: {}", json::dump(timing)));
  }
  PaintSample sample;
  sample.first_contentful_paint = number_or_zero(timing, "firstContentfulPaint");
  sample.dom_content_loaded = number_or_zero(timing, "domContentLoaded");
  sample.load = number_or_zero(timing, "load");
  std::vector<std::string> faces;
  for (const auto& face : timing.value("fonts", Json::array())) {
    if (face.is_string()) faces.push_back(face.get<std::string>());
  }
  std::sort(faces.begin(), faces.end());
  sample.fonts_loaded = faces.size();
  for (const auto& face : faces) sample.fonts += (sample.fonts.empty() ? "fonts: " : ", ") + face;
  return sample;
}

bool paint_failed = false;

void main_page_paint(benchmark::State& state, const std::string& script) {
  for (auto _ : state) {
    auto sample = measure_paint(script);
    if (!sample) {
      paint_failed = true;
      state.SkipWithError(sample.error().c_str());
      break;
    }
    state.SetIterationTime(sample->first_contentful_paint / 1e3);
    state.counters["dom_content_loaded_ms"] = sample->dom_content_loaded;
    state.counters["load_ms"] = sample->load;
    state.counters["fonts_loaded"] = static_cast<double>(sample->fonts_loaded);
    state.SetLabel(sample->fonts);
  }
}

void register_benchmarks() {
  if (embedded().contains("index.html")) benchmark::RegisterBenchmark("page/index.html", page_bundle, "index.html");
  for (const auto& [path, asset] : embedded()) {
    benchmark::RegisterBenchmark(fmt::format("asset/{}", path).c_str(), asset_size, path);
  }

  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    std::fputs("ui_bench: no display, so the main page's paint is not measured; "
               "run it inside scripts/with-test-env.sh\n",
               stderr);
    return;
  }
  auto function = read_text(MURMURLY_PAGE_TIMING_SCRIPT);
  if (!function) {
    std::fprintf(stderr, "ui_bench: %s\n", function.error().c_str());
    paint_failed = true;
    return;
  }
  // One start per repetition: --benchmark_repetitions sets how many.
  benchmark::RegisterBenchmark("main_page_paint", main_page_paint, fmt::format("return ({})();", *function))
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

}  // namespace
}  // namespace murmurly::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  murmurly::bench::register_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return murmurly::bench::paint_failed ? 1 : 0;
}

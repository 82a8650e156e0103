/*
 * Runs real programs as the other side of the clipboard and reports what they copied or got.
 * Content to be copied is first written to a file in the caller's directory and the program is
 * pointed at that file, so binary bytes never have to pass as an argument. CopyingApplication
 * holds on to its process and learns about ownership from the words in that process's output file,
 * while the xclip and wl-clipboard calls run a command once and turn a non-zero exit code into an
 * error.
 */
#include "clipboard_peers.h"

#include <fstream>
#include <sstream>

#include "fixtures/file_contents.h"
#include "fixtures/subprocess.h"

namespace murmurly::testing {

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from a null pointer, so an unset variable reads as empty.
  return value ? value : "";
}

Status write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so the check after it also catches a write that fails
  // only at the end, as well as a file that never opened.
  out.close();
  if (!out) return fail("cannot write " + path.string());
  return {};
}

Environment wayland_environment() { return {{"WAYLAND_DISPLAY", variable("MURMURLY_TEST_WAYLAND_DISPLAY")}}; }

}  // namespace

std::string image_bytes(std::size_t size) {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  std::uint32_t state = 0x2545F491;
  while (bytes.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes.push_back(static_cast<char>(state & 0xff));
  }
  // Matters only below 8, the length of the signature: a size of 5 gives its first five bytes.
  bytes.resize(size);
  return bytes;
}

Result<std::unique_ptr<CopyingApplication>> CopyingApplication::start(const std::filesystem::path& dir,
                                                                      const std::vector<Copied>& items,
                                                                      const Environment& environment,
                                                                      const std::string& primary, bool on_key) {
  // Counts across the whole test process, so two applications started in the same directory get
  // different files, such as copied-1-0 and copied-2-0.
  static int started = 0;
  const std::string name = "copied-" + std::to_string(++started);
  std::vector<std::string> argv = {MURMURLY_CLIPBOARD_PEER};
  if (on_key) argv.push_back("--on-key");
  if (!primary.empty()) {
    TRY(write_file(dir / (name + "-primary"), primary));
    argv.push_back("--primary=" + (dir / (name + "-primary")).string());
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto file = dir / (name + "-" + std::to_string(i));
    TRY(write_file(file, items[i].bytes));
    argv.push_back(items[i].type + "=" + file.string());
  }
  Environment env = environment;
  // emplace adds the key only when it is absent, so a GDK_BACKEND from the caller wins over x11.
  env.emplace("GDK_BACKEND", "x11");
  const auto output = dir / (name + ".out");
  auto process = TRY(HelperProcess::start(argv, env, output));
  if (process->first_line() != (on_key ? "ready" : "owned")) {
    return fail("the copying application says: " + process->first_line());
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<CopyingApplication>(new CopyingApplication(std::move(process), output));
}

bool CopyingApplication::owns_the_clipboard() const {
  // The output is searched as a whole at each call, so once "lost" is in it the answer stays
  // false.
  return read_file(output_).find("owned") != std::string::npos && !lost_the_clipboard();
}

bool CopyingApplication::lost_the_clipboard() const { return read_file(output_).find("lost") != std::string::npos; }

Result<std::string> xclip_read(const std::string& type, const Environment& environment, const std::string& selection) {
  auto result = run_process({"/usr/bin/xclip", "-o", "-selection", selection, "-target", type}, environment);
  if (result.exit_code != 0) return fail("xclip read nothing of " + type + ": " + result.err);
  return result.out;
}

Result<std::string> wl_paste(const std::string& type, bool primary) {
  // wl-paste would otherwise end text with a newline of its own and spoil byte-for-byte
  // comparisons.
  std::vector<std::string> argv = {"/usr/bin/wl-paste", "--no-newline"};
  if (primary) argv.push_back("--primary");
  if (!type.empty()) argv.insert(argv.end(), {"--type", type});
  auto result = run_process(argv, wayland_environment());
  if (result.exit_code != 0) return fail("wl-paste read nothing of " + type + ": " + result.err);
  return result.out;
}

Result<std::vector<std::string>> wl_paste_types() {
  auto result = run_process({"/usr/bin/wl-paste", "--list-types"}, wayland_environment());
  if (result.exit_code != 0) return fail("wl-paste lists nothing: " + result.err);
  std::vector<std::string> types;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) types.push_back(line);
  return types;
}

Status wl_copy(const std::filesystem::path& dir, const std::string& type, const std::string& bytes, bool primary) {
  const auto file = dir / "wl-copy-input";
  TRY(write_file(file, bytes));
  // wl-copy serves from a process of its own that outlives the call; it
  // must not hold our pipes.
  std::string command = "exec /usr/bin/wl-copy";
  if (primary) command += " --primary";
  // The shell reads this line, so neither the type nor the path may contain a single quote.
  command += " --type '" + type + "' <'" + file.string() + "' >/dev/null 2>&1";
  auto result = run_process({"/bin/sh", "-c", command}, wayland_environment());
  if (result.exit_code != 0) return fail("wl-copy failed");
  return {};
}

platform::ClipboardItem item_of(const Copied& copied) {
  return {copied.type, std::vector<std::uint8_t>(copied.bytes.begin(), copied.bytes.end()), "", 8};
}

std::string text_of(const platform::ClipboardItem& item) { return {item.bytes.begin(), item.bytes.end()}; }

}  // namespace murmurly::testing

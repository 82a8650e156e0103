#include "platform/linux/xdg_autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "platform/paths.h"

namespace murmurly::platform {

namespace {

std::string system_text(int error) { return std::generic_category().message(error); }

// The file's text; empty when it is missing or unreadable (then it is written).
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

bool write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// Written beside the entry and renamed over it: the session never reads half
// an entry, and a failed write leaves the old one. mkstemp makes the file
// private; entries are 0644 as the desktops' own tools write them.
Status write_whole(const std::filesystem::path& file, const std::string& text) {
  std::string temporary = file.string() + ".XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return fail(system_text(errno));
  bool written = write_all(fd, text) && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  int error = written ? 0 : errno;
  if (::close(fd) != 0 && written) {
    written = false;
    error = errno;
  }
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) {
    written = false;
    error = errno;
  }
  if (written) return {};
  ::unlink(temporary.c_str());
  return fail(system_text(error));
}

// A desktop entry's string value: backslash, line breaks and tabs escaped.
std::string desktop_entry_string(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      case '\r': escaped += "\\r"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is a desktop entry string: its own escapes come on top.
  return desktop_entry_string(quoted);
}

std::string autostart_entry(const std::filesystem::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Murmurly\n"
      "Comment=Voice-to-text dictation for developers\n"
      "Exec={} {}\n"
      "TryExec={}\n"
      "Icon=dev.murmurly.app\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec_argument(program.string()), kHiddenOption, desktop_entry_string(program.string()));
}

Result<std::filesystem::path> autostart_entry_path() {
  // The application's folder is $XDG_CONFIG_HOME/dev.murmurly.app.
  auto config = TRY(config_dir());
  return config.parent_path() / "autostart" / kAutostartEntryName;
}

Status XdgAutostart::enable() {
  const std::string wanted = autostart_entry(program_);
  if (read_text(entry_) == wanted) return {};
  std::error_code error;
  std::filesystem::create_directories(entry_.parent_path(), error);
  if (error) return fail(error.message());
  return write_whole(entry_, wanted);
}

Status XdgAutostart::disable() {
  if (::unlink(entry_.c_str()) == 0 || errno == ENOENT) return {};
  return fail(system_text(errno));
}

}  // namespace murmurly::platform

/*
 * Turns font bytes held in memory into files that fontconfig can open by path. For each font,
 * load() unpacks WOFF2 into a plain font, copies the bytes into a memory file and registers its
 * /proc/self/fd path. A failure at one of these steps becomes a line in problems_, and the loop
 * goes on with the next font. Accepted descriptors stay open in the returned object, because the
 * registered path leads to the font only while its descriptor is open.
 */
#include "platform/linux/shell/private_fonts.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <woff2/decode.h>

namespace murmurly::platform::gtk {
namespace {

constexpr unsigned char kWoff2Signature[] = {'w', 'O', 'F', '2'};

bool is_woff2(std::span<const unsigned char> bytes) {
  return bytes.size() >= sizeof kWoff2Signature && std::memcmp(bytes.data(), kWoff2Signature, 4) == 0;
}

// Text shaping (HarfBuzz) reads only plain TrueType and OpenType files, so a
// web font is unpacked first.
Result<std::string> sfnt_bytes(std::span<const unsigned char> bytes) {
  // Bytes without the signature pass through unchecked; fontconfig decides later whether they are
  // a font.
  if (!is_woff2(bytes)) return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string unpacked(woff2::ComputeWOFF2FinalSize(bytes.data(), bytes.size()), '\0');
  woff2::WOFF2StringOut out(&unpacked);
  if (!woff2::ConvertWOFF2ToTTF(bytes.data(), bytes.size(), &out)) return fail("it is not a readable WOFF2 font");
  // The first size was computed before unpacking; this cuts the buffer to what was really written.
  unpacked.resize(out.Size());
  return unpacked;
}

Status write_all(int fd, const std::string& bytes) {
  std::size_t written = 0;
  // write() may take fewer bytes than offered, so each round continues after those already taken.
  while (written < bytes.size()) {
    const ssize_t step = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) return fail(std::strerror(errno));
    written += static_cast<std::size_t>(step);
  }
  return {};
}

// An anonymous memory file holding the bytes, or why there is none.
Result<int> memory_file(const std::string& bytes) {
  // Close-on-exec: the web processes the shell starts need none of them.
  const int fd = ::memfd_create("murmurly-font", MFD_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  if (auto written = write_all(fd, bytes); !written) {
    ::close(fd);
    return fail(written.error());
  }
  return fd;
}

}  // namespace

PrivateFonts PrivateFonts::load(std::span<const std::span<const unsigned char>> files) {
  PrivateFonts fonts;
  for (std::size_t index = 0; index < files.size(); ++index) {
    auto bytes = sfnt_bytes(files[index]);
    auto fd = bytes ? memory_file(*bytes) : Result<int>(fail(bytes.error()));
    if (!fd) {
      fonts.problems_.push_back(fmt::format("cannot use the application's font {}: {}", index + 1, fd.error()));
      continue;
    }
    const std::string path = fmt::format("/proc/self/fd/{}", *fd);
    if (!FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) {
      // Fonts are counted from 1 in the messages: index 0 is reported as font 1.
      fonts.problems_.push_back(
          fmt::format("cannot use the application's font {}: fontconfig does not take it as a font", index + 1));
      ::close(*fd);
      continue;
    }
    fonts.files_.push_back(*fd);
  }
  return fonts;
}

// The source is left with no descriptors, so its destructor closes none of those taken over.
PrivateFonts::PrivateFonts(PrivateFonts&& other) noexcept
    : files_(std::exchange(other.files_, {})), problems_(std::exchange(other.problems_, {})) {}

PrivateFonts& PrivateFonts::operator=(PrivateFonts&& other) noexcept {
  // The descriptors held so far go to `other`, whose destructor closes them.
  std::swap(files_, other.files_);
  std::swap(problems_, other.problems_);
  return *this;
}

PrivateFonts::~PrivateFonts() {
  for (int fd : files_) ::close(fd);
}

}  // namespace murmurly::platform::gtk

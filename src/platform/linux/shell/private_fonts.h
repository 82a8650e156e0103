#pragma once
// Font files the shell draws with itself (the pages' own Inter, for the
// overlay), made known to fontconfig for this process alone: nothing is
// installed or written to disk, and other programs never see them.
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

namespace murmurly::platform::gtk {

class PrivateFonts {
 public:
  // Registers each file (WOFF2, as the pages carry them, or TrueType and
  // OpenType) with the process's current fontconfig configuration. A file
  // that cannot be used is left out and named in problems(); text then falls
  // back to the desktop's fonts.
  static PrivateFonts load(std::span<const std::span<const unsigned char>> files);

  PrivateFonts() = default;
  PrivateFonts(PrivateFonts&& other) noexcept;
  PrivateFonts& operator=(PrivateFonts&& other) noexcept;
  PrivateFonts(const PrivateFonts&) = delete;
  PrivateFonts& operator=(const PrivateFonts&) = delete;
  // Fontconfig keeps naming the files after this: it must outlive every
  // text drawn with them.
  ~PrivateFonts();

  std::size_t count() const { return files_.size(); }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  // Each font lives in an anonymous memory file that fontconfig, FreeType and
  // HarfBuzz open by its /proc/self/fd path.
  std::vector<int> files_;
  std::vector<std::string> problems_;
};

}  // namespace murmurly::platform::gtk

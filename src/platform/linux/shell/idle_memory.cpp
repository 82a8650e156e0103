#include "platform/linux/shell/idle_memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace murmurly::platform::gtk {
namespace {

#ifndef MADV_PAGEOUT
constexpr int MADV_PAGEOUT = 21;
#endif

// The web engine and the libraries only it loads (its speech synthesis).
constexpr std::string_view kWebEngineLibraries[] = {"libwebkit2gtk-", "libjavascriptcoregtk-", "libflite"};

bool belongs_to_web_engine(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::string_view library : kWebEngineLibraries)
    if (name.starts_with(library)) return true;
  return false;
}

// Blocks from this size on are mapped on their own, and unmapped when freed.
constexpr int kMappedBlockBytes = 256 * 1024;
// Free space above this at the top of an arena goes back when a block is freed.
constexpr int kKeptTopBytes = 1024 * 1024;

}  // namespace

// Every thread that allocates gets an arena of its own (recognition, the
// sound server's callbacks, the task pool), and glibc left to itself raises
// both limits after each large block freed: the mapping one to the block's
// size (up to 32 MiB), the top's to twice that. The free tops of the other
// threads' arenas then stay resident, and trim_heap() cannot reach them
// (malloc_trim shrinks only the main arena's top); over hundreds of
// dictations each arena's top settles at the largest it has been. Fixed
// limits keep both small.
void keep_heap_returnable() {
  mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
}

void trim_heap() { malloc_trim(0); }

void release_web_engine_pages() {
  // "start-end perms offset device inode path"
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    if (!(fields >> range >> perms >> offset >> device >> inode >> path)) continue;
    // Writable mappings hold data the process changed; those are not ours
    // to drop, and the kernel would keep them anyway.
    if (perms.size() < 2 || perms[1] == 'w' || !belongs_to_web_engine(path)) continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    const auto start = std::stoul(range.substr(0, dash), nullptr, 16);
    const auto end = std::stoul(range.substr(dash + 1), nullptr, 16);
    (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
}

}  // namespace murmurly::platform::gtk

/*
 * Copies a file from the user into the models folder under a temporary name and renames it into
 * place once its digest matches. import_model settles what needs no file access, the name and the
 * published digest, then hands over to a single-use Import. Its run() does the cheap checks on the
 * source, and copy_from() hashes the bytes as it writes them. Until the final rename, a model
 * already installed under that name stays in place.
 */
#include "models/model_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "models/catalog.h"
#include "models/checksums.h"
#include "models/download.h"
#include "models/model_file_check.h"
#include "models/model_files.h"
#include "models/sha1.h"

namespace murmurly::models {

namespace {

namespace fs = std::filesystem;

std::string system_error_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Owns one descriptor and closes it on every way out, early returns included.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Callers that care about a failed close call this themselves. Resetting fd_ keeps the
  // destructor from closing the number again, which may by then belong to another file.
  int close() {
    int result = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// One import: the source, the copy on its way in, and what refuses it.
class Import {
 public:
  Import(std::string_view name, std::string source, fs::path dir)
      : name_(name), source_(std::move(source)), dir_(std::move(dir)), copy_path_(import_path(dir_, name)) {}

  Status run(std::string_view expected_sha1) {
    FileDescriptor in(::open(source_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return refuse(fmt::format("cannot open the file: {}", system_error_text(errno)));
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) return refuse(fmt::format("cannot read the file: {}", system_error_text(errno)));
    if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
    // Opening the copy truncates it, so the size of one left from before counts as free: with 300
    // MiB left over, a 500 MiB source needs 264 MiB more, spare included.
    TRY(check_free_space(dir_, name_, static_cast<std::uint64_t>(info.st_size), size_of_copy()));
    // Cheap (the tensor data is skipped), and names what is wrong with a file
    // that is no model at all before gigabytes are copied.
    if (auto layout = check_model_layout(source_); !layout) return refuse(layout.error());

    Status copied = copy_from(in.get(), expected_sha1);
    if (!copied) ::unlink(copy_path_.c_str());
    return copied;
  }

 private:
  Status copy_from(int in, std::string_view expected_sha1) {
    auto digest = TRY(Sha1::create());
    std::error_code ignored;
    // Must come before the open below, whose O_TRUNC would empty the source. It compares the files
    // themselves, so a link or another spelling of the path is recognised too.
    if (fs::equivalent(source_, copy_path_, ignored)) return refuse("it is the copy an import is writing");
    FileDescriptor out(::open(copy_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out.valid()) return fail(system_error_text(errno));
    std::string buffer(kDownloadChunkBytes, '\0');
    for (;;) {
      ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return refuse(fmt::format("cannot read the file: {}", system_error_text(errno)));
      if (n == 0) break;
      std::string_view piece(buffer.data(), static_cast<std::size_t>(n));
      digest.update(piece);
      TRY(write_all(out.get(), piece));
    }
    // The copy is what gets installed, so the copy's bytes are what is checked.
    if (TRY(digest.hex()) != expected_sha1) return refuse(checksum_mismatch_text());
    // The data must reach the disk before the rename, or a crash could leave the model's name on
    // an incomplete file. If the flush fails, the destructor closes the descriptor.
    if (::fdatasync(out.get()) != 0 || out.close() != 0) return fail(system_error_text(errno));
    std::error_code ec;
    // Both names are in the same folder, so the rename replaces an older model in one step,
    // without another copy.
    fs::rename(copy_path_, dir_ / fmt::format("{}.bin", name_), ec);
    if (ec) return fail(ec.message());
    return {};
  }

  std::uint64_t size_of_copy() const {
    struct stat info {};
    return ::stat(copy_path_.c_str(), &info) == 0 ? static_cast<std::uint64_t>(info.st_size) : 0;
  }

  // For faults of the source, which the message names; trouble on the writing side goes through
  // fail() without this prefix.
  std::unexpected<std::string> refuse(std::string_view reason) const {
    return fail(fmt::format("cannot import {}: {}", source_, reason));
  }

  // A view, so the caller's name must outlive the Import.
  std::string_view name_;
  std::string source_;
  fs::path dir_;
  fs::path copy_path_;
};

}  // namespace

Status import_model(const AppHandle& app, std::string_view name, const std::string& path) {
  if (!find_model(name)) return fail(unknown_model_text(name));
  auto expected = TRY(published_sha1(name));
  // Without a published digest there is nothing to compare the copy with, so the import stops
  // before the folder is created.
  if (!expected) return fail(fmt::format("cannot import {}: {}", path, no_checksum_text(name)));
  auto dir = TRY(ensure_models_dir(app));
  return Import(name, path, std::move(dir)).run(*expected);
}

}  // namespace murmurly::models

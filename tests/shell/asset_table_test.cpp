/*
 * Checks the table of embedded files against the folder of fixture pages it was made from, and the
 * MIME type derived from a path. The folder is walked at run time, so files added to it are
 * covered without a change here. Paths are compared first as whole sets, which catches missing and
 * surplus files alike, and the contents afterwards.
 */
#include "asset_table.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace murmurly::assets {
// Has to stand outside the unnamed namespace below: declared in there it would be a different
// function, local to this file.
std::span<const EmbeddedFile> embedded_fixture_pages();

namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(EmbeddedFiles, HoldEveryFileOfTheFolderByteForByte) {
  const std::filesystem::path folder = MURMURLY_FIXTURE_PAGES_DIR;
  std::set<std::string> on_disk;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // Gives the form the table uses as its key: relative to the folder and with forward slashes,
    // such as "assets/bytes.bin".
    if (entry.is_regular_file()) on_disk.insert(entry.path().lexically_relative(folder).generic_string());
  }
  // Guards against an empty folder, for which two empty sets would compare equal and the test
  // would pass without checking a file.
  ASSERT_TRUE(on_disk.contains("assets/bytes.bin"));

  const AssetTable table(embedded_fixture_pages());
  std::set<std::string> embedded;
  for (const auto& asset : table.all()) embedded.insert(std::string(asset.path));
  EXPECT_EQ(embedded, on_disk);

  for (const auto& path : on_disk) {
    const auto* asset = table.find(path);
    ASSERT_NE(asset, nullptr) << path;
    const std::string bytes(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
    EXPECT_EQ(bytes, read_file(folder / path)) << path;
  }
}

TEST(EmbeddedFiles, AreFoundOnlyByTheirExactPath) {
  const AssetTable table(embedded_fixture_pages());
  for (const char* missing : {"", "/index.html", "./index.html", "INDEX.HTML", "assets", "assets/", "index.htm",
                              "assets/../index.html", "nope.js"}) {
    EXPECT_EQ(table.find(missing), nullptr) << missing;
  }
  ASSERT_NE(table.find("assets/page.css"), nullptr);
  EXPECT_EQ(table.find("assets/page.css")->mime, "text/css");
}

TEST(MimeTypes, FollowTheExtension) {
  // The last dot of the file name decides, in capitals or not: "app.CSS" is CSS and
  // "archive.tar.gz" counts as gz. The dot in "assets.v2/blob" belongs to a folder and gives no
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},
      {"assets/index-4f2a.js", "text/javascript"},
      {"assets/app.CSS", "text/css"},
      {"assets/inter-latin-400-normal.woff2", "font/woff2"},
      {"assets/jetbrains-mono.woff", "font/woff"},
      {"icons/logo.svg", "image/svg+xml"},
      {"icons/32x32.png", "image/png"},
      {"data/catalog.json", "application/json"},
      {"README", "application/octet-stream"},
      {"assets.v2/blob", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [path, mime] : cases) EXPECT_EQ(mime_type_for(path), mime) << path;
}

}  // namespace
}  // namespace murmurly::assets

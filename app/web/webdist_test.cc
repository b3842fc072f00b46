#include "web/webdist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace webdist {
namespace {

namespace fs = std::filesystem;

const fs::path kDistDir = TESSIV_WEB_DIST_DIR;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WebdistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::is_directory(kDistDir)) GTEST_SKIP() << "web client not built: " << kDistDir;
  }
};

TEST_F(WebdistTest, IndexHtmlMatchesTheBuiltFile) {
  const File* index = Find("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->path, "index.html");
  const std::string disk = ReadFile(kDistDir / "index.html");
  ASSERT_FALSE(disk.empty());
  EXPECT_EQ(index->data, disk);
  EXPECT_NE(index->data.find("<div id=\"root\">"), std::string_view::npos);
}

// The embedded set is exactly the tree on disk, byte for byte: a stale
// embedding (old hashed names, changed contents) fails here.
TEST_F(WebdistTest, EmbeddedFilesEqualTheTreeOnDisk) {
  std::set<std::string> on_disk;
  for (const auto& entry : fs::recursive_directory_iterator(kDistDir)) {
    if (entry.is_regular_file()) on_disk.insert(entry.path().lexically_relative(kDistDir).generic_string());
  }
  std::set<std::string> embedded;
  for (const File& f : Files()) {
    embedded.insert(std::string(f.path));
    EXPECT_EQ(f.data, ReadFile(kDistDir / fs::path(std::string(f.path)))) << f.path;
  }
  EXPECT_EQ(embedded, on_disk);
  // Hashed bundles live below the root, so nested paths must be embedded too.
  EXPECT_TRUE(std::ranges::any_of(Files(), [](const File& f) { return f.path.find('/') != std::string_view::npos; }));
}

TEST_F(WebdistTest, FilesAreSortedUniqueAndFoundByExactPath) {
  const auto files = Files();
  ASSERT_FALSE(files.empty());
  for (size_t i = 1; i < files.size(); ++i) {
    EXPECT_LT(files[i - 1].path, files[i].path) << "at " << i;
  }
  for (const File& f : files) {
    EXPECT_EQ(Find(f.path), &f) << f.path;
    EXPECT_FALSE(f.path.starts_with('/')) << f.path;
  }
}

TEST_F(WebdistTest, NearMissesAreNotFound) {
  for (std::string_view path : {"", "missing.html", "/index.html", "index.htm", "index.html/",
                                "INDEX.HTML", "index.html.gz", "static", "static/", "./index.html"}) {
    EXPECT_EQ(Find(path), nullptr) << '"' << path << '"';
  }
  // The first and last entries bound the binary search; names just outside
  // them must still miss.
  const auto files = Files();
  ASSERT_FALSE(files.empty());
  std::string before(files.front().path);
  before.pop_back();
  EXPECT_EQ(Find(before), nullptr) << before;
  EXPECT_EQ(Find(std::string(files.back().path) + "~"), nullptr);
}

// A build made without the tree embeds nothing rather than stale files.
TEST(WebdistWithoutTree, NothingIsEmbedded) {
  if (fs::is_directory(kDistDir)) GTEST_SKIP() << "web client is built";
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Find("index.html"), nullptr);
}

}  // namespace
}  // namespace webdist

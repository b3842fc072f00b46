/*
 * Requests paths of the embedded web client and checks whether each is answered by a file, by the
 * fallback index.html or by a redirect. Expected bodies come from the embedded tree itself, so the
 * tests depend on no particular asset name. Both tests skip when the tree holds no index.html.
 */
#include "core/chatsvr/core/app_fixture.h"
#include "web/webdist.h"

namespace chatsvr {
namespace {

using StaticFilesTest = AppFixture;

// A hashed asset of the embedded client (any file other than index.html).
const webdist::File* SomeAsset() {
  // Binds by reference because the element's address is returned; the address of a loop copy would
  // dangle.
  for (const auto& f : webdist::Files()) {
    if (f.path != "index.html") return &f;
  }
  return nullptr;
}

TEST_F(StaticFilesTest, FallbackCachingRangesAndMethods) {
  const webdist::File* index = webdist::Find("index.html");
  const webdist::File* asset = SomeAsset();
  if (index == nullptr || asset == nullptr) GTEST_SKIP() << "web client not built";
  const std::string a = "/" + std::string(asset->path);

  struct Case {
    std::string method, target;
    testsupport::HeaderList headers;
    int status;
    std::string body;  // "<index>" = index.html, "<asset>" = the asset
    bool no_cache;
  };
  // "%2e%2e" decodes to "..", and such a path names no file, so it gets index.html with status 200
  // like a client-side route. Only index.html is marked no-cache.
  std::vector<Case> cases = {
      {"GET", "/", {}, 200, "<index>", true},
      {"GET", "/settings", {}, 200, "<index>", true},  // client-side route
      {"GET", "/deep/client/route?x=1", {}, 200, "<index>", true},
      {"GET", "/%2e%2e/%2e%2e/etc/passwd", {}, 200, "<index>", true},
      {"GET", a, {}, 200, "<asset>", false},
      {"HEAD", a, {}, 200, "", false},
      {"GET", a, {{"Range", "bytes=0-9"}}, 206, "<asset:0-9>", false},
      {"POST", "/", {}, 404, "404 page not found\n", false},
  };
  for (const Case& c : cases) {
    auto r = Do(c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    std::string want = c.body;
    if (want == "<index>") want = std::string(index->data);
    if (want == "<asset>") want = std::string(asset->data);
    // Range ends are inclusive, so bytes=0-9 means ten bytes.
    if (want == "<asset:0-9>") want = std::string(asset->data.substr(0, 10));
    EXPECT_EQ(r.body, want) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Cache-Control") == "no-cache", c.no_cache) << c.target;
  }
  auto js = Do("GET", a);
  EXPECT_FALSE(js.Header("Content-Type").empty());
  auto head = Do("HEAD", a);
  // HEAD sends no body but still announces the full size of the asset.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(asset->data.size()));

  auto redirect = Do("GET", "/index.html");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/");
  EXPECT_EQ(Do("GET", "/").Header("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(StaticFilesTest, RedirectsStayOnThisOrigin) {
  if (webdist::Find("index.html") == nullptr) GTEST_SKIP() << "web client not built";
  struct Case {
    std::string target, location;
  };
  // Take "/%2Fevil.example/index.html?x=1": it decodes to "//evil.example/index.html", loses its
  // leading slashes and the file name, and gets a single "/" in front and the raw query behind,
  // giving "/evil.example/?x=1". Decoded CR and LF are encoded again as %0D%0A, so the text after
  // them stays inside Location.
  const Case cases[] = {
      {"/index.html", "/"},
      {"/index.html?settings=1", "/?settings=1"},
      {"/a/b/index.html", "/a/b/"},
      {"//evil.example/index.html", "/evil.example/"},
      {"///evil.example/index.html?x=1", "/evil.example/?x=1"},
      {"/%2Fevil.example/index.html?x=1", "/evil.example/?x=1"},
      {"/%5Cevil.example/index.html", "/evil.example/"},
      {"/%2F%5C%2Fevil.example/index.html", "/evil.example/"},
      {"/x%0D%0ASet-Cookie:%20a=b/index.html", "/x%0D%0ASet-Cookie:%20a=b/"},
  };
  // The folders need not exist, since the redirect is decided from the path alone before a file is
  // looked up.
  for (const Case& c : cases) {
    auto r = Do("GET", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    EXPECT_FALSE(r.HasHeader("Set-Cookie")) << c.target;
  }
}

}  // namespace
}  // namespace chatsvr

/*
 * Serves a ten-byte body under different Range headers and checks status, body and headers. Each
 * digit equals its own offset, so the expected slice can be read off the range: "bytes=2-4" must
 * give "234".
 */
#include "core/httpx/serve_content.h"

#include <gtest/gtest.h>

#include "core/httpx/response_recorder.h"

namespace httpx {
namespace {

TEST(ServeContentTest, RangesAndTypes) {
  const std::string data = "0123456789";
  struct Case {
    std::string method, range;
    int status;
    std::string body, content_range;
  };
  Case cases[] = {
      {"GET", "", 200, "0123456789", ""},
      {"GET", "bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"GET", "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"GET", "bytes=-3", 206, "789", "bytes 7-9/10"},
      {"GET", "bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"GET", "bytes=10-", 416, "", "bytes */10"},
      {"GET", "bytes=0-1,4-5", 200, "0123456789", ""},  // several ranges: whole body
      {"GET", "items=0-1", 200, "0123456789", ""},
      {"HEAD", "", 200, "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    // An empty range stands for a request without the header.
    if (!c.range.empty()) r.headers.Set("Range", c.range);
    httpx::ResponseRecorder w;
    ServeContent(w, r, "assets/app-1a2b.js", data);
    EXPECT_EQ(w.code, c.status) << c.range;
    // A 416 carries its own error text, so only its status and Content-Range are compared.
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body) << c.range;
      EXPECT_EQ(w.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
      // A 200 must report all 10 bytes even for HEAD, whose recorded body is empty.
      EXPECT_EQ(w.headers.Get("Content-Length"), std::to_string(c.status == 200 ? 10 : c.body.size()));
    }
    EXPECT_EQ(w.headers.Get("Content-Range"), c.content_range) << c.range;
  }
}

}  // namespace
}  // namespace httpx

/*
 * Runs a table of requests against one router with four routes and checks which route Match picks
 * and which parameters it fills. The returned handler is called as well, because the pointer alone
 * does not tell which route it belongs to; each handler writes its route's name to a shared
 * string.
 */
#include "core/httpx/router.h"

#include <gtest/gtest.h>

#include "core/httpx/response_recorder.h"

namespace httpx {
namespace {

TEST(RouterTest, MatchesMethodAndOneSegmentWildcards) {
  Router rt;
  std::string hit;
  auto mark = [&](std::string name) {
    // name is copied because the parameter is gone once mark returns; hit is shared so that the
    // loop can read it.
    return [&hit, name](Request&, ResponseWriter&) { hit = name; };
  };
  rt.Handle("GET", "/api/sessions", mark("list"));
  rt.Handle("GET", "/api/sessions/{id}", mark("get"));
  rt.Handle("DELETE", "/api/sessions/{id}", mark("delete"));
  rt.Handle("POST", "/api/sessions/{id}/turns/{tid}/stop", mark("stop"));

  struct Case {
    // An empty want means that no route may match; an empty id or tid means that parameter reads
    // as empty.
    std::string method, path, want, id, tid;
  };
  Case cases[] = {
      {"GET", "/api/sessions", "list", "", ""},
      {"HEAD", "/api/sessions", "list", "", ""},
      {"GET", "/api/sessions/S1", "get", "S1", ""},
      {"DELETE", "/api/sessions/S1", "delete", "S1", ""},
      {"PUT", "/api/sessions/S1", "", "", ""},
      {"GET", "/api/sessions/a%2Fb", "get", "a/b", ""},        // %2F stays in its segment
      {"GET", "/api/sessions/a/b", "", "", ""},                // two segments: no match
      {"GET", "/api/sessions/", "", "", ""},                   // empty wildcard
      {"GET", "/api/%73essions/x%20y", "get", "x y", ""},      // segments decoded one by one
      {"GET", "/api/sessions/%zz", "", "", ""},                // invalid escape
      {"POST", "/api/sessions/S/turns/T/stop", "stop", "S", "T"},
      {"BREW", "/api/sessions", "", "", ""},
  };
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    // Otherwise a handler that did not write its name could pass with the previous row's.
    hit.clear();
    const Handler* h = rt.Match(r);
    if (c.want.empty()) {
      EXPECT_EQ(h, nullptr) << c.method << " " << c.path;
      continue;
    }
    // Must stop the test here, since h is dereferenced below.
    ASSERT_NE(h, nullptr) << c.method << " " << c.path;
    httpx::ResponseRecorder w;
    (*h)(r, w);
    EXPECT_EQ(hit, c.want) << c.path;
    EXPECT_EQ(r.Param("id"), c.id) << c.path;
    EXPECT_EQ(r.Param("tid"), c.tid) << c.path;
  }
}

}  // namespace
}  // namespace httpx

/*
 * Sends requests to a running App and checks who is let in and what the refusals look like. A
 * table covers the order of the guards: origin first, then token, then content type, then the
 * handler's own check of the body. The remaining tests follow the health answer, the two ways to
 * obtain the cookie, the language header and a new session, and the last two compare the reply or
 * the preferences with what was stored. The fixture's Do sends a request as given, while DoAuth is
 * used where the request has to be admitted.
 */
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"

namespace chatsvr {
namespace {

using RoutesTest = AppFixture;

// Parses without exceptions, so a body that is not JSON, or has no error member, gives "" and
// shows up as a failed comparison with the row's name.
std::string Code(const testsupport::HttpResponse& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (!j.is_object() || !j.contains("error")) return "";
  return j["error"]["code"].get<std::string>();
}

TEST_F(RoutesTest, GuardsAsATable) {
  const std::string tok = app_->token();
  const std::string json = "application/json";
  // An empty code means that only the status is checked. With a code, the content type of the
  // error answer is checked as well.
  struct Case {
    std::string name, method, target;
    testsupport::HeaderList headers;
    std::string body;
    int status;
    std::string code;
  };
  // The credential rows pin down how cookie and bearer combine: either one alone is enough, even
  // beside a wrong one of the other kind. Among several cookies of the same name only the first
  // counts, so a right one behind a wrong one gives 401.
  std::vector<Case> cases = {
      {"no origin passes", "GET", "/api/health", {}, "", 200, ""},
      {"localhost origin passes", "GET", "/api/health", {{"Origin", Origin("localhost")}}, "", 200, ""},
      {"ipv6 origin passes", "GET", "/api/health", {{"Origin", Origin("[::1]")}}, "", 200, ""},
      {"other port refused", "GET", "/api/health",
       {{"Origin", "http://127.0.0.1:" + std::to_string(app_->port() + 1)}}, "", 403, "BAD_ORIGIN"},
      {"https refused", "GET", "/api/health",
       {{"Origin", "https://127.0.0.1:" + std::to_string(app_->port())}}, "", 403, "BAD_ORIGIN"},
      {"foreign origin on a page", "GET", "/", {{"Origin", "http://evil.example"}}, "", 403,
       "BAD_ORIGIN"},
      {"no token", "POST", "/api/sessions", {{"Content-Type", json}}, "{}", 401, "UNAUTHORIZED"},
      {"lower-case bearer", "POST", "/api/sessions",
       {{"Authorization", "bearer " + tok}, {"Content-Type", json}}, "{}", 401, "UNAUTHORIZED"},
      {"short header", "POST", "/api/sessions", {{"Authorization", "Bearer"}}, "{}", 401,
       "UNAUTHORIZED"},
      {"bearer token", "POST", "/api/sessions",
       {{"Authorization", "Bearer " + tok}, {"Content-Type", json}}, "{}", 200, ""},
      {"cookie wins over wrong bearer", "POST", "/api/sessions",
       {{"Cookie", "tessiv=" + tok}, {"Authorization", "Bearer nope"}}, "{}", 200, ""},
      {"wrong cookie, right bearer", "POST", "/api/sessions",
       {{"Cookie", "tessiv=nope"}, {"Authorization", "Bearer " + tok}}, "{}", 200, ""},
      {"first cookie of the name counts", "POST", "/api/sessions",
       {{"Cookie", "tessiv=nope; tessiv=" + tok}}, "{}", 401, "UNAUTHORIZED"},
      {"text/plain body", "POST", "/api/sessions",
       {{"Authorization", "Bearer " + tok}, {"Content-Type", "text/plain"}}, "{}", 415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"no content type is parsed as json", "POST", "/api/sessions",
       {{"Authorization", "Bearer " + tok}}, R"({"title":"t"})", 200, ""},
      {"empty body", "POST", "/api/sessions", {{"Authorization", "Bearer " + tok}}, "", 400,
       "BAD_REQUEST"},
      {"unauthorized before content type", "POST", "/api/sessions",
       {{"Content-Type", "text/plain"}}, "{}", 401, "UNAUTHORIZED"},
      {"known path, other method", "PUT", "/api/health", {}, "", 404, "NOT_FOUND"},
      {"unknown api path", "GET", "/api/nothing", {}, "", 404, "NOT_FOUND"},
      {"odd method on api", "BREW", "/api/sessions", {}, "", 404, "NOT_FOUND"},
      {"wrong token at /auth", "GET", "/auth?t=nope", {}, "", 401, "UNAUTHORIZED"},
      {"missing token at /auth", "GET", "/auth", {}, "", 401, "UNAUTHORIZED"},
      {"wrong token at /api/auth", "POST", "/api/auth", {}, R"({"token":"nope"})", 401,
       "UNAUTHORIZED"},
      {"bad body at /api/auth", "POST", "/api/auth", {}, "{", 400, "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    // The results are only recorded with EXPECT, so one wrong row does not hide those after it.
    auto r = Do(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code) << c.name;
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8") << c.name;
    }
  }
  auto empty = DoAuth("POST", "/api/sessions");
  // The exact text matters here, as an empty body must be reported as a JSON error at its end and
  // not as an empty object.
  EXPECT_EQ(nlohmann::json::parse(empty.body)["error"]["message"], "invalid json: EOF");
  auto nf = Do("PUT", "/api/health");
  // Compares every byte, including the order of the members and the newline at the end.
  EXPECT_EQ(nf.body, "{\"error\":{\"code\":\"NOT_FOUND\",\"message\":\"not found\"}}\n");
}

TEST_F(RoutesTest, HealthProbe) {
  auto r = Do("GET", "/api/health");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["app"], "tessiv");
  // The App runs inside the test process, so both see the same process id.
  EXPECT_EQ(j["pid"], static_cast<int>(getpid()));
  // The table registers this path for GET only; the router has to let HEAD use it too.
  EXPECT_EQ(Do("HEAD", "/api/health").status, 200);
}

TEST_F(RoutesTest, AdmissionSetsTheCookie) {
  const std::string tok = app_->token();
  // The whole header is compared, so the order of the attributes counts as well. Max-Age is one
  // year in seconds: 365 * 24 * 3600 = 31536000.
  const std::string want_cookie =
      "tessiv=" + tok + "; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict";
  auto r = Do("GET", "/auth?t=" + tok);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.Header("Location"), "/");
  EXPECT_EQ(r.Header("Set-Cookie"), want_cookie);

  auto s = Do("GET", "/auth?settings=1&t=" + tok);
  EXPECT_EQ(s.status, 302);
  // The redirect carries the settings switch on but not the token, so the token does not stay in
  // the address the browser ends up on. Here t comes second in the query, which shows that its
  // position is free.
  EXPECT_EQ(s.Header("Location"), "/?settings=1");

  auto b = Do("POST", "/api/auth", {}, R"({"token":")" + tok + R"("})");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{\"ok\":true}\n");
  EXPECT_EQ(b.Header("Set-Cookie"), want_cookie);

  // The cookie admits later requests.
  auto c = Do("POST", "/api/sessions", {{"Cookie", "tessiv=" + tok}}, "{}");
  EXPECT_EQ(c.status, 200);
}

// The same header is sent first without and then with a token. Only the second may take effect,
// and its surrounding spaces must be gone in both the live preference and the stored value.
TEST_F(RoutesTest, LanguageHeaderOnlyForAuthorizedRequests) {
  EXPECT_EQ(app_->prefs().Language(), "zh-CN");
  Do("POST", "/api/sessions", {{"X-Language", "en-US"}}, "{}");  // 401: ignored
  EXPECT_EQ(app_->prefs().Language(), "zh-CN");
  DoAuth("POST", "/api/sessions", {{"X-Language", "  en-US "}}, "{}");
  EXPECT_EQ(app_->prefs().Language(), "en-US");
  EXPECT_EQ(app_->db().KV("ui_language").value(), "en-US");
}

TEST_F(RoutesTest, CreateSessionAnswersTheStoredSession) {
  auto r = DoAuth("POST", "/api/sessions", {{"Content-Type", "application/json"}},
                  R"({"title":"  hello "})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  // The title keeps its spaces, unlike the language header, in the answer and in the store alike.
  EXPECT_EQ(j["title"], "  hello ");
  EXPECT_EQ(j["ownerDeviceId"], app_->deviceID());
  EXPECT_EQ(j["syncState"], "local");
  auto stored = app_->db().Session(j["id"].get<std::string>());
  // Must be ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->Title, "  hello ");
  auto bad = DoAuth("POST", "/api/sessions", {}, R"({"title":5})");
  EXPECT_EQ(bad.status, 400);
}

}  // namespace
}  // namespace chatsvr

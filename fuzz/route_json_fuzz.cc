// JSON request bodies through the real route handlers: a real App on a
// temporary data directory, its Handler called in-process with an authorized
// request, so every guard, decoder and operation behind a route sees the
// body as a browser would send it.
//
// Input: byte 0 picks the route, byte 1 a few header variants, the rest is
// the body. "@S" in the body stands for the id of a session made at start,
// "@T" for the newest turn of it. Every answer must be a JSON document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "core/chatsvr/core/app.h"
#include "core/model/id.h"
#include "core/httpx/response_recorder.h"

namespace {

struct Route {
  const char* method;
  const char* path;  // "@S" is replaced by the session id
};

const Route kRoutes[] = {
    {"POST", "/api/auth"},
    {"POST", "/api/sessions"},
    {"POST", "/api/sessions/@S/select"},
    {"PATCH", "/api/sessions/@S"},
    {"PUT", "/api/settings"},
    {"POST", "/api/sessions/@S/turns"},
    {"POST", "/api/sessions/import"},
};
constexpr size_t kRouteCount = sizeof kRoutes / sizeof kRoutes[0];

class StringBody final : public httpx::BodyReader {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    if (k > 0) std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }
  int64_t ContentLength() const override { return static_cast<int64_t>(s_.size()); }

 private:
  std::string s_;
  size_t off_ = 0;
};

std::filesystem::path g_dir;
std::unique_ptr<chatsvr::App> g_app;
httpx::Handler g_handler;
std::string g_session;

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

httpx::ResponseRecorder Call(const std::string& method, std::string path, std::string body,
                                   uint8_t variant) {
  ReplaceAll(path, "@S", g_session);
  httpx::Request r;
  r.method = method;
  r.target = path;
  r.path = path;
  r.headers.Set("Authorization", "Bearer " + g_app->token());
  if (variant & 1) r.headers.Set("Content-Type", "application/json; charset=utf-8");
  if (variant & 2) r.headers.Set("X-Language", (variant & 4) ? "en-US" : "zh-CN");
  StringBody b(std::move(body));
  r.body = &b;
  httpx::ResponseRecorder w;
  g_handler(r, w);
  return w;
}

std::string NewestTurn() {
  auto d = g_app->sessions().Detail(g_session);
  if (!d || d->Turns.empty()) return "0";
  return d->Turns.back().ID;
}

// At exit: running generations are cancelled and awaited before the
// database closes and the directory goes.
void Cleanup() {
  if (g_app) (void)g_app->Close();
  g_app.reset();
  std::filesystem::remove_all(g_dir);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/tessiv-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  g_dir = tmpl;
  // The crypto library is set up before Cleanup is registered, so that its
  // own exit handler runs after Cleanup has stopped the application's
  // threads (handlers run in reverse order): a generation still running
  // when the library cleaned up left its thread state behind.
  (void)model::NewID();
  std::atexit(Cleanup);
  chatsvr::Config cfg;
  cfg.DataDir = (g_dir / "data").string();
  cfg.DeviceName = "fuzz";
  auto app = chatsvr::App::New(cfg);
  if (!app) {
    std::fprintf(stderr, "App::New: %s\n", app.error().Text().c_str());
    std::abort();
  }
  g_app = std::move(*app);
  g_handler = g_app->Handler();
  auto w = Call("POST", "/api/sessions", R"({"title":"fuzz"})", 0);
  auto j = nlohmann::json::parse(w.body, nullptr, false);
  if (w.code != 200 || !j.is_object() || !j["id"].is_string()) std::abort();
  g_session = j["id"].get<std::string>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Route& route = kRoutes[data[0] % kRouteCount];
  std::string body(reinterpret_cast<const char*>(data) + 2, size - 2);
  ReplaceAll(body, "@S", g_session);
  if (body.find("@T") != std::string::npos) ReplaceAll(body, "@T", NewestTurn());

  auto w = Call(route.method, route.path, std::move(body), data[1]);
  auto j = nlohmann::json::parse(w.body, nullptr, false);
  if (w.code < 200 || w.code > 599 || j.is_discarded()) {
    std::fprintf(stderr, "%s %s answered %d with a body that is not JSON: %s\n", route.method,
                 route.path, w.code, w.body.c_str());
    std::abort();
  }
  if (w.code >= 500) {
    // Reported once per distinct answer: bad input should not be an internal error.
    static std::set<std::string> seen;
    if (seen.insert(w.body).second && seen.size() <= 20) {
      std::fprintf(stderr, "note: %s %s answered %d: %s\n", route.method, route.path, w.code,
                   w.body.c_str());
    }
  }
  // A saved key would send later questions to the network: keep none.
  if (route.path == std::string("/api/settings")) {
    Call("PUT", "/api/settings", R"({"clearKey":true})", 0);
  }
  return 0;
}

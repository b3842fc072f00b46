// The LLM pass-through: /api/llm/... requests forwarded to the configured
// LLM service with the stored key, answers relayed unchanged.
//
// The proxy knows nothing of the payloads. It filters headers both ways,
// buffers the request body (so the upstream request has a known length),
// and relays the answer: event streams piece by piece with a flush after
// every piece, anything else in one pass. The upstream request lives on the
// browser request's context, so it ends when the browser goes away.
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/client.h"

namespace chatsvr {

namespace {

// Request body limit: 64 MiB.
constexpr size_t kMaxProxyBody = 64u << 20;
// Largest piece of a relayed event stream.
constexpr size_t kRelayPiece = 32 * 1024;

// Browser headers that travel upstream; every other one stays here
// (Authorization, Cookie, Origin, X-Language in particular).
constexpr const char* kForwardRequest[] = {"Content-Type", "Accept", "anthropic-beta",
                                           "anthropic-version"};
// Upstream headers that travel back to the browser.
constexpr const char* kForwardResponse[] = {"Content-Type", "Cache-Control", "anthropic-beta"};

// The shared upstream client: no overall time-out (answers may stream for
// minutes); the browser request's context bounds each call.
const httpx::Client& proxyClient() {
  static const httpx::Client client(httpx::ClientOptions{.total_timeout = std::chrono::milliseconds(0)});
  return client;
}

}  // namespace

// The upstream path of a proxy request: the local path without "/api/llm".
// The file id of the delete route is put back percent-encoded as one path
// segment, so an id holding "/", "?" or ".." cannot reach another upstream
// path.
std::string App::proxyUpstreamPath(const httpx::Request& r) {
  if (r.params.contains("id")) {
    return "/anthropic/v1/files/" + boost::urls::encode(r.Param("id"), boost::urls::pchars);
  }
  std::string path = r.path;
  if (path.starts_with("/api/llm")) path.erase(0, 8);
  return path;
}

void App::handleProxy(httpx::Request& r, httpx::ResponseWriter& w) {
  const chatsvr::Settings s = prefs_->Get();
  if (s.APIKey.empty()) {
    return apierr::Write(w, apierr::New(401, "NO_API_KEY", "Vantrel API key is not configured"));
  }

  std::string base = s.BaseURL;
  while (base.ends_with('/')) base.pop_back();
  const std::string path = proxyUpstreamPath(r);
  std::string url = base + path;
  if (!r.raw_query.empty()) url += "?" + r.raw_query;

  // A declared length over the limit is refused before anything is read; a
  // body that turns out longer is refused too rather than forwarded cut.
  if (r.body->ContentLength() > static_cast<int64_t>(kMaxProxyBody)) {
    return apierr::Write(w, apierr::New(400, "BAD_BODY", "http: request body too large"));
  }
  auto body = httpx::ReadAll(*r.body, kMaxProxyBody);
  if (!body) return apierr::Write(w, apierr::New(400, "BAD_BODY", body.error().Text()));

  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      parsed->encoded_host().empty()) {
    return apierr::Write(w, apierr::New(500, "INTERNAL", "invalid upstream URL: " + url));
  }

  httpx::ClientRequest up;
  up.method = r.method;
  up.url = std::move(url);
  up.body = std::move(*body);
  for (const char* name : kForwardRequest) {
    if (std::string v = r.headers.Get(name); !v.empty()) up.headers.Add(name, v);
  }
  up.headers.Set("x-api-key", s.APIKey);
  if (path.starts_with("/models")) up.headers.Set("Authorization", "Bearer " + s.APIKey);

  auto res = proxyClient().Do(r.ctx, up);
  if (!res) return apierr::Write(w, apierr::New(502, "UPSTREAM", res.error().Text()));
  httpx::ClientResponse& resp = *res;

  for (const char* name : kForwardResponse) {
    if (std::string v = resp.headers.Get(name); !v.empty()) w.header().Set(name, v);
  }
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(resp.status);

  const bool stream = resp.headers.Get("Content-Type").find("text/event-stream") != std::string::npos;
  std::string buf(kRelayPiece, '\0');
  for (;;) {
    auto n = resp.Read(r.ctx, buf.data(), buf.size());
    if (!n || *n == 0) break;
    // A browser that is gone also ends the copy: nothing would receive it.
    if (!w.Write(std::string_view(buf.data(), *n))) break;
    if (stream && !w.Flush()) break;
  }
  resp.Close();
}

}  // namespace chatsvr

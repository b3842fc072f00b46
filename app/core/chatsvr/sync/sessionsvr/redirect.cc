/*
 * Follows redirects one request at a time, so that each hop is judged before anything is sent to
 * it. postFollow hands its request to doFollow, which asks classifyHop about the step from the
 * current URL to the next and builds a fresh request from chosen parts of the old one. The first
 * answer that is no redirect comes back unread; postFollow then reads its body under a size limit
 * and closes it.
 */
#include "core/chatsvr/sync/sessionsvr/redirect.h"

#include <boost/url/parse.hpp>

#include "core/chatsvr/sync/sessionsvr/records.h"

namespace sessionsvr {

namespace {

struct Origin {
  std::string scheme, host;
  int port = 0;
};

// Gives nothing for a relative URL, a scheme other than http or https, or an empty host, which
// classifyHop turns into a refusal. Case is lowered and a missing port becomes 80 or 443, so plain
// field comparison works: for http, A.example:80 equals a.example.
std::optional<Origin> OriginOf(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return std::nullopt;
  Origin o;
  o.scheme = u->scheme();
  for (char& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  o.host = u->encoded_host();
  for (char& c : o.host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  o.port = u->has_port() ? u->port_number() : (o.scheme == "https" ? 443 : 80);
  if (o.host.empty()) return std::nullopt;
  return o;
}

// Authorization is not listed because doFollow copies it under its own condition. Any other header
// missing here is lost at the first hop.
const char* kCarried[] = {"X-Language", "X-Trace-Id", "Content-Type", "Accept"};

}  // namespace

Hop classifyHop(std::string_view from, std::string_view to) {
  auto a = OriginOf(from), b = OriginOf(to);
  if (!a || !b) return Hop::kRefused;
  // Tested before the hosts, so a step down to http is refused even when the host changes too.
  if (a->scheme == "https" && b->scheme == "http") return Hop::kRefused;
  if (a->host != b->host) return Hop::kCrossOrigin;
  if (a->scheme == b->scheme) return a->port == b->port ? Hop::kSameOrigin : Hop::kCrossOrigin;
  // http -> https of the same host: the default port, or the same one.
  return (b->port == 443 || b->port == a->port) ? Hop::kSameOrigin : Hop::kCrossOrigin;
}

base::Result<httpx::ClientResponse> doFollow(const httpx::Client& http, const base::Context& ctx,
                                             httpx::ClientRequest req, bool authCall) {
  // Once cleared, this stays cleared. Hops are judged against the previous URL, so after A to B a
  // further hop within B counts as same-origin, yet must still go without the token.
  bool keepAuth = true;
  for (int made = 1;; ++made) {
    auto r = http.Do(ctx, req);
    if (!r) return r;
    const int s = r->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    // A redirect status without a target is handed back as the final answer.
    if (!redirect || r->redirect_url.empty()) return r;
    r->Close();
    // made counts the requests already sent, so a redirect in answer to the tenth ends the call.
    if (made >= kMaxRequests) {
      return base::Fail(base::Error("stopped after " + std::to_string(kMaxRequests) + " redirects",
                                    base::ErrorKind::kNetwork));
    }
    switch (classifyHop(req.url, r->redirect_url)) {
      case Hop::kRefused:
        return base::Fail(base::Error("redirect to " + std::string(r->redirect_url.substr(0, 200)) +
                                      " refused: not a secure http(s) URL"));
      case Hop::kCrossOrigin:
        // The body is repeated on every hop, so dropping Authorization would not hold back
        // credentials that a sign-in call has in its body.
        if (authCall) {
          return base::Fail(base::Error("redirect of a sign-in call to another origin refused"));
        }
        keepAuth = false;
        break;
      case Hop::kSameOrigin:
        break;
    }
    httpx::ClientRequest next;
    next.method = req.method;
    next.url = r->redirect_url;
    next.body = req.body;
    next.body_source = req.body_source;
    for (const char* name : kCarried) {
      for (const auto& v : req.headers.Values(name)) next.headers.Add(name, v);
    }
    if (keepAuth) {
      for (const auto& v : req.headers.Values("Authorization")) next.headers.Add("Authorization", v);
    }
    req = std::move(next);
  }
}

base::Result<Exchange> postFollow(const httpx::Client& http, const base::Context& ctx,
                                  httpx::ClientRequest req, bool authCall, size_t limit) {
  auto r = doFollow(http, ctx, std::move(req), authCall);
  if (!r) return base::Fail(r.error());
  Exchange ex;
  ex.status = r->status;
  ex.contentType = r->headers.Get("Content-Type");
  // Asking for one byte too many tells a full body from an oversized one: with a limit of 100, 100
  // bytes pass and 101 fail.
  auto body = r->ReadAll(ctx, limit + 1);
  r->Close();
  if (!body) return base::Fail(body.error());
  if (body->size() > limit) {
    return base::Fail(RemoteError{ex.status, "HttpError",
                                  "response larger than " + std::to_string(limit) + " bytes",
                                  nullptr}
                          .ToError());
  }
  ex.body = std::move(*body);
  return ex;
}

}  // namespace sessionsvr

// Admission of the browser: the token check, the session cookie, /auth and
// /api/auth.
#include <openssl/crypto.h>

#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"

namespace chatsvr {
namespace {

// Constant-time equality: lengths first, then every byte is combined before
// the result is looked at.
bool SameToken(std::string_view got, std::string_view token) {
  if (got.size() != token.size()) return false;
  if (token.empty()) return true;
  return CRYPTO_memcmp(got.data(), token.data(), token.size()) == 0;
}

}  // namespace

// A wrong or absent cookie does not refuse the request; the header is tried next. The scheme is
// matched exactly, so "Bearer abc" compares "abc", while "bearer abc" is refused.
bool App::authorized(const httpx::Request& r) const {
  if (auto c = r.Cookie("tessiv"); c && SameToken(*c, token_)) return true;
  std::string h = r.headers.Get("Authorization");
  if (h.size() <= 6 || h.compare(0, 7, "Bearer ") != 0) return false;
  return SameToken(std::string_view(h).substr(7), token_);
}

// The cookie holds the token itself, so authorized() needs no session table. The age is 365 days
// of 86400 seconds.
void App::setSessionCookie(httpx::ResponseWriter& w) const {
  httpx::Cookie c;
  c.name = "tessiv";
  c.value = token_;
  c.path = "/";
  c.max_age = 31536000;
  c.http_only = true;
  c.same_site = "Strict";
  w.header().Add("Set-Cookie", httpx::FormatCookie(c));
}

void App::handleLogin(httpx::Request& r, httpx::ResponseWriter& w) {
  if (!SameToken(r.Query("t"), token_)) {
    apierr::Write(w, apierr::New(401, "UNAUTHORIZED", "invalid token"));
    return;
  }
  // The header has to be added before WriteHeader sends the response.
  setSessionCookie(w);
  // The target is one of two fixed strings, never text from the query. The first settings value
  // decides: settings=0&settings=1 leads to "/".
  std::string target = "/";
  for (const auto& [k, v] : httpx::ParseQuery(r.raw_query)) {
    if (k == "settings") {
      if (v == "1") target = "/?settings=1";
      break;
    }
  }
  w.header().Set("Location", target);
  w.WriteHeader(302);
}

void App::handleAuth(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) {
    apierr::Write(w, body.error());
    return;
  }
  auto tok = httpx::JSONString(*body, "token");
  if (!tok) {
    apierr::Write(w, tok.error());
    return;
  }
  if (!SameToken(*tok, token_)) {
    apierr::Write(w, apierr::New(401, "UNAUTHORIZED", "invalid token"));
    return;
  }
  // Set only after the body, the field and the token have passed, so no error reply carries the
  // cookie.
  setSessionCookie(w);
  httpx::WriteJSON(w, 200, {{"ok", true}});
}

}  // namespace chatsvr

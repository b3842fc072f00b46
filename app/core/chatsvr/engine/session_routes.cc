/*
 * Connects the HTTP surface of sessions to the Sessions object: a handler reads what it needs from
 * the path or a JSON body, makes one call on Sessions and writes the result or its error. Each
 * step returns a result that is checked before the next, so a malformed body is answered before
 * Sessions is touched. Handlers keep no state of their own; they hold a reference to sessions,
 * which must therefore outlive the router.
 */
#include "core/chatsvr/engine/session_routes.h"

#include "core/apierr/apierr.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/httpx/json.h"

namespace chatsvr {

void RegisterSessionRoutes(httpx::Router& rt, const Guard& guarded, Sessions& sessions) {
  // Registering through this helper is what puts a handler behind guarded; a direct rt.Handle call
  // would skip it.
  auto route = [&](const char* method, const char* path,
                   std::function<void(httpx::Request&, httpx::ResponseWriter&)> h) {
    rt.Handle(method, path, guarded(std::move(h)));
  };
  route("POST", "/api/sessions", [&sessions](httpx::Request& r, httpx::ResponseWriter& w) {
    auto body = httpx::ReadJSONObject(r);
    if (!body) return apierr::Write(w, body.error());
    auto title = httpx::JSONString(*body, "title");
    if (!title) return apierr::Write(w, title.error());
    // A body of {} gets this far too: a missing title is not an error.
    auto s = sessions.Create(*title);
    if (!s) return apierr::Write(w, s.error());
    httpx::WriteJSON(w, 200, model::ToJSON(*s));
  });
  route("GET", "/api/sessions", [&sessions](httpx::Request&, httpx::ResponseWriter& w) {
    std::string out = "{\"sessions\":";
    // The list is appended after the opening text; on failure the partial text is dropped and only
    // the error is sent.
    if (auto r = sessions.AppendList(out); !r) return apierr::Write(w, r.error());
    out += '}';
    httpx::WriteJSONText(w, 200, std::move(out));
  });
  route("GET", "/api/sessions/{id}", [&sessions](httpx::Request& r, httpx::ResponseWriter& w) {
    auto d = sessions.DetailJSON(r.Param("id"));
    if (!d) return apierr::Write(w, d.error());
    httpx::WriteJSONText(w, 200, std::move(*d));
  });
  route("POST", "/api/sessions/{id}/select", [&sessions](httpx::Request& r, httpx::ResponseWriter& w) {
    auto body = httpx::ReadJSONObject(r);
    if (!body) return apierr::Write(w, body.error());
    auto turnID = httpx::JSONString(*body, "turnId");
    if (!turnID) return apierr::Write(w, turnID.error());
    if (auto res = sessions.Select(r.Param("id"), *turnID); !res) return apierr::Write(w, res.error());
    httpx::WriteJSON(w, 200, {{"ok", true}});
  });
  route("PATCH", "/api/sessions/{id}", [&sessions](httpx::Request& r, httpx::ResponseWriter& w) {
    auto body = httpx::ReadJSONObject(r);
    if (!body) return apierr::Write(w, body.error());
    auto title = httpx::JSONString(*body, "title");
    if (!title) return apierr::Write(w, title.error());
    if (auto res = sessions.Rename(r.Param("id"), *title); !res) return apierr::Write(w, res.error());
    httpx::WriteJSON(w, 200, {{"ok", true}});
  });
  route("DELETE", "/api/sessions/{id}", [&sessions](httpx::Request& r, httpx::ResponseWriter& w) {
    if (auto res = sessions.Delete(r.Param("id")); !res) return apierr::Write(w, res.error());
    httpx::WriteJSON(w, 200, {{"ok", true}});
  });
  route("DELETE", "/api/sessions", [&sessions](httpx::Request&, httpx::ResponseWriter& w) {
    // Sessions that cannot be deleted are counted in failed and the status stays 200. An error
    // comes back only from listing the sessions or recording the batch, before any is deleted.
    auto res = sessions.DeleteAll();
    if (!res) return apierr::Write(w, res.error());
    httpx::WriteJSON(w, 200,
                     {{"deleted", res->Deleted}, {"skipped", res->Skipped}, {"failed", res->Failed}});
  });
}

}  // namespace chatsvr

/*
 * Turns three POST requests into calls on an Importer and writes its result, or its error, as the
 * JSON reply. The handlers run behind the guard passed in and hold the importer by reference, so
 * it must live as long as they can be called. They keep no state between requests, and a body that
 * fails a check is answered before the importer is reached.
 */
#include "core/chatsvr/import/import_routes.h"

#include "core/apierr/apierr.h"
#include "core/chatsvr/import/importer.h"
#include "core/httpx/json.h"

namespace chatsvr {

void RegisterImportRoutes(httpx::Router& rt, const Guard& guarded, Importer& importer) {
  rt.Handle("POST", "/api/sessions/import",
            guarded([&importer](httpx::Request& r, httpx::ResponseWriter& w) {
              auto body = httpx::ReadAll(*r.body, httpx::kMaxJSONBody);
              if (!body) return apierr::Write(w, httpx::InvalidJSON(body.error().Text()));
              auto doc = ParseJSONLimited(*body);
              // The raw text is dropped once parsed, and the tree once the request is built, so a
              // large import doesn't keep all its forms in memory during the store's work.
              body->clear();
              body->shrink_to_fit();
              if (!doc) return apierr::Write(w, httpx::InvalidJSON(doc.error().Text()));
              auto req = ImportRequestFromJSON(*doc);
              *doc = nullptr;
              if (!req) return apierr::Write(w, req.error());
              // The true asks for a push, which Import makes only when the app is paired. With an
              // empty SourceID it looks for no earlier import and makes a new session.
              auto res = importer.Import(std::move(req->Title), req->CreatedAt, req->UpdatedAt,
                                         std::move(req->Messages), true, req->SourceID);
              if (!res) return apierr::Write(w, res.error());
              httpx::WriteJSON(w, 200, ToJSON(*res));
            }));
  // {"ids":[source ids]} -> {"known":[the ones present here]}.
  rt.Handle("POST", "/api/sessions/import/known",
            guarded([&importer](httpx::Request& r, httpx::ResponseWriter& w) {
              auto body = httpx::ReadJSONObject(r);
              if (!body) return apierr::Write(w, body.error());
              std::vector<std::string> ids;
              // A body without ids is accepted and gives an empty known list, while a null ids is
              // refused as not an array.
              if (auto it = body->find("ids"); it != body->end()) {
                if (!it->is_array()) return apierr::Write(w, httpx::InvalidJSON("ids must be an array"));
                for (const auto& v : *it) {
                  if (!v.is_string()) return apierr::Write(w, httpx::InvalidJSON("ids must be strings"));
                  ids.push_back(v.get<std::string>());
                }
              }
              // The request's order and duplicates are kept and empty ids dropped: with only b
              // present, [b, a, "", b] gives [b, b].
              auto known = importer.Known(ids);
              if (!known) return apierr::Write(w, known.error());
              httpx::WriteJSON(w, 200, {{"known", *known}});
            }));
  rt.Handle("POST", "/api/official/share/import",
            guarded([&importer](httpx::Request& r, httpx::ResponseWriter& w) {
              auto body = httpx::ReadJSONObject(r);
              if (!body) return apierr::Write(w, body.error());
              auto link = httpx::JSONString(*body, "url");
              if (!link) return apierr::Write(w, link.error());
              auto res = importer.ImportShare(r.ctx, *link);
              if (!res) return apierr::Write(w, res.error());
              httpx::WriteJSON(w, 200, ToJSON(*res));
            }));
}

}  // namespace chatsvr

/*
 * Turns HTTP requests into calls on Generations and writes the outcome back as JSON. The handlers
 * keep nothing but a reference to Generations, which must therefore outlive the router. Only the
 * shape of the body is checked here, and Send decides whether the question is accepted.
 */
#include "core/chatsvr/engine/generation_routes.h"

#include "core/apierr/apierr.h"
#include "core/chatsvr/engine/generations.h"
#include "core/httpx/json.h"

namespace chatsvr {
namespace {

void HandleSend(Generations& generations, httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  SendRequest req;
  auto text = httpx::JSONString(*body, "text");
  auto retry = httpx::JSONString(*body, "retryOf");
  auto edit = httpx::JSONString(*body, "editOf");
  auto reminder = httpx::JSONString(*body, "latestReminder");
  // Each result holds a string or an error, so all four are checked before any is dereferenced;
  // the first failure in this order is the one reported.
  for (auto* f : {&text, &retry, &edit, &reminder}) {
    if (!*f) return apierr::Write(w, f->error());
  }
  req.Text = *text;
  req.RetryOf = *retry;
  req.EditOf = *edit;
  req.LatestReminder = *reminder;
  // A missing or null list leaves AttachmentIDs empty. One entry of another type refuses the whole
  // request before Send runs, so ["a", 3] starts no turn.
  if (auto it = body->find("attachmentIds"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) {
      return apierr::Write(w, httpx::InvalidJSON("attachmentIds: expected a list of strings"));
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        return apierr::Write(w, httpx::InvalidJSON("attachmentIds: expected a list of strings"));
      }
      req.AttachmentIDs.push_back(v.get<std::string>());
    }
  }
  auto turn = generations.Send(r.Param("id"), req);
  if (!turn) return apierr::Write(w, turn.error());
  httpx::WriteJSON(w, 200, model::ToJSON(*turn));
}

}  // namespace

void RegisterGenerationRoutes(httpx::Router& rt, const Guard& guarded, Generations& generations) {
  rt.Handle("POST", "/api/sessions/{id}/turns",
            guarded([&generations](httpx::Request& r, httpx::ResponseWriter& w) {
              HandleSend(generations, r, w);
            }));
  rt.Handle("POST", "/api/sessions/{id}/turns/{tid}/stop",
            guarded([&generations](httpx::Request& r, httpx::ResponseWriter& w) {
              if (auto res = generations.Stop(r.Param("id"), r.Param("tid")); !res) {
                return apierr::Write(w, res.error());
              }
              httpx::WriteJSON(w, 200, {{"ok", true}});
            }));
}

}  // namespace chatsvr

// Sessions as the local API creates and shows them.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"
#include "core/model/id.h"

namespace chatsvr {

base::Result<model::Session> App::CreateSession(const std::string& title) {
  model::Session s;
  s.ID = model::NewID();
  s.Title = title;
  s.OwnerID = deviceID_;
  s.CreatedAt = s.UpdatedAt = model::NowMS();
  s.SyncState = "local";
  if (auto r = store_->CreateSession(s); !r) return base::Fail(r.error());
  emit({{"type", "session_created"}, {"sessionId", s.ID}});
  return s;
}

void App::handleCreateSession(httpx::Request& r, httpx::ResponseWriter& w) {
  auto body = httpx::ReadJSONObject(r);
  if (!body) return apierr::Write(w, body.error());
  auto title = httpx::JSONString(*body, "title");
  if (!title) return apierr::Write(w, title.error());
  auto s = CreateSession(*title);
  if (!s) return apierr::Write(w, s.error());
  httpx::WriteJSON(w, 200, model::ToJSON(*s));
}

}  // namespace chatsvr

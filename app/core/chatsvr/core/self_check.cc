// Start-up repair of generations cut off by an earlier exit.
#include "core/chatsvr/core/app.h"
#include "core/model/id.h"

namespace chatsvr {

// Every unanswered turn of a session owned by this device gets an "aborted"
// answer, unless its partial output was kept as local output. No event is
// emitted: no browser is connected yet.
void App::selfCheck() {
  auto sessions = store_->Sessions();
  if (!sessions) return;
  for (const model::Session& s : *sessions) {
    if (s.OwnerID != deviceID_) continue;
    auto turns = store_->Turns(s.ID);
    if (!turns) continue;
    for (const model::Turn& t : *turns) {
      if (t.Answer) continue;
      if (store_->LocalOutput(t.ID).found) continue;
      model::Answer a;
      a.Status = "aborted";
      a.CreatedAt = model::NowMS();
      const bool synced = s.SyncState == "synced";
      (void)store_->PutAnswer(t.ID, synced ? "pending" : "local", a);
      // Pushing the repaired answer to the sync service starts here once a
      // sync client exists.
    }
  }
}

}  // namespace chatsvr

// Start-up repair: answers for generations cut off by an earlier exit,
// removal of attachment files that an exit left without a record, and the
// search index of history from before it, and the schedule of backups.
#include "core/base/log.h"
#include "core/chatsvr/core/app.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/archive/backups.h"
#include "core/chatsvr/search/search.h"
#include "core/model/id.h"

namespace chatsvr {

// Runs on the starting thread; the file sweep goes on in the background.
void App::selfCheck() {
  generations_->RepairOpenTurns();
  // Sessions whose delete was recorded but cut off before it was done here.
  replicator_->finishPendingLocalDeletes();
  // Only files nobody refers to are removed, so nothing waits for it.
  tasks_->Go([this](const base::Context&) {
    attachments_->SweepOrphans(std::chrono::system_clock::now(), tuning_.sweep_listed);
  });
  if (search_->Indexing()) tasks_->Go([this](const base::Context& ctx) { search_->FillOlderRows(ctx); });
  // A backup a minute after start when the newest is older than a day, then daily.
  tasks_->Go([this](const base::Context& ctx) { backups_->RunWhenDue(ctx); });
}

}  // namespace chatsvr

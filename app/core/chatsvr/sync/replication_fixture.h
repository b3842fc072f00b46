// ReplicationFixture: the replication components of the server core on a
// real SQLite database in a temporary folder, wired as App::New wires them
// (store, hub, task group, the leaf state units, Attachments,
// DownloadQueue, SyncLink, the Replicator as the Outbox, Sessions), paired
// with a sync service over real HTTP on loopback (FakeSync, or tessiv-sync
// behind the fake's relay). There is no local HTTP server, no App and no
// LLM service: a test writes through Sessions and the store and drives the
// Replicator itself. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/base/context.h"
#include "core/base/error.h"
#include "core/base/tasks.h"
#include "core/chatsvr/engine/attachments.h"
#include "core/chatsvr/engine/sessions.h"
#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/state/config.h"
#include "core/chatsvr/state/partials.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/state/sync_health.h"
#include "core/chatsvr/state/sync_journal.h"
#include "core/chatsvr/state/turn_registry.h"
#include "core/chatsvr/store/store.h"
#include "core/chatsvr/sync/download_queue.h"
#include "core/chatsvr/sync/replicator.h"
#include "core/chatsvr/sync/sync_link.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"
#include "testsupport/sync_process.h"
#include "testsupport/temp_dir.h"

namespace chatsvr {

// One device's replication components on one data folder, from Open to
// Close. Owned by the test's main thread; the components run on the threads
// their headers name (sync workers and the event stream on tasks_).
class Replica {
 public:
  // Builds the components on dataDir as App::New does: the device id and
  // name kept in the database, the stored pairing loaded, and without one
  // every synced session made local. Nothing runs yet.
  static base::Result<std::unique_ptr<Replica>> Open(const std::string& dataDir, Tuning tuning);
  // What App::Start does for replication: finishes the local deletes that
  // an earlier run recorded but was cut off before (as the start-up repair
  // does), then opens the event stream when paired.
  void Start();
  // App::Close's order: generations cancelled and forgotten, the client
  // closed, the event feeds closed, the tasks cancelled and awaited, the
  // database closed. Returns the error of closing the database; idempotent.
  base::Result<void> Close();
  ~Replica();
  Replica(const Replica&) = delete;
  Replica& operator=(const Replica&) = delete;

  const std::string& deviceID() const { return deviceID_; }
  store::Store& db() { return *store_; }
  hub::Hub& events() { return hub_; }
  TurnRegistry& registry() { return registry_; }
  SyncHealth& health() { return *health_; }
  Preferences& prefs() { return *prefs_; }
  SyncJournal& journal() { return *journal_; }
  Attachments& attachments() { return *attachments_; }
  DownloadQueue& downloads() { return *downloads_; }
  SyncLink& link() { return *link_; }
  Replicator& replicator() { return *replicator_; }
  Sessions& sessions() { return *sessions_; }

 private:
  Replica() = default;

  // The components hold references to tuning_ and to one another: members
  // are made in this order and Close stops every thread before any goes.
  Tuning tuning_;
  std::unique_ptr<store::Store> store_;
  hub::Hub hub_;
  std::unique_ptr<base::TaskGroup> tasks_;
  // The base context of background work; cancelled first by Close.
  base::ContextWithCancel run_ = base::WithCancel(base::Context::Background());
  std::string deviceID_;
  TurnRegistry registry_;
  Partials partials_;
  std::unique_ptr<SyncHealth> health_;
  std::unique_ptr<Preferences> prefs_;
  std::unique_ptr<SyncJournal> journal_;
  std::unique_ptr<Attachments> attachments_;
  std::unique_ptr<DownloadQueue> downloads_;
  std::unique_ptr<SyncLink> link_;
  std::unique_ptr<Replicator> replicator_;
  std::unique_ptr<Sessions> sessions_;
  bool closed_ = false;
  base::Result<void> closeResult_;
};

class ReplicationFixture : public ::testing::Test {
 protected:
  void TearDown() override { Stop(); }

  // Starts svc: the fake itself, or relaying to a tessiv-sync process with
  // its data in this test's folder.
  void StartSyncService(testsupport::SyncBackend backend) {
    testsupport::StartSyncBackend(backend, svc, svcProcess, TESSIV_SYNC_BINARY,
                                  dir_.path().string() + "/sync");
  }
  // Opens and starts the components on the data folder (the same one each
  // time: Stop then Start is a restart).
  void Start(Tuning tuning = SyncTestTuning());
  // Closes the components (a test failure when the database does not close).
  void Stop();
  // Logs in to svc with its password as the web client's log-in does and
  // pairs with it; returns once the event stream is open and the full pass
  // of its first connection is done.
  void Pair();
  // Waits until the replication queue is idle (15 s at most).
  void Idle() { ASSERT_TRUE(replica_->replicator().syncWork().WaitIdle(std::chrono::seconds(15))); }
  // One full pass on the test's thread.
  void Pass() { replica_->replicator().syncAll(base::Context::Background()); }

  // The service's copy of a turn; null when it lacks it.
  nlohmann::json RemoteTurn(const std::string& sid, const std::string& tid);

  // The tuning of the sync suites: 5 s for each sync call.
  static Tuning SyncTestTuning() {
    Tuning t;
    t.sync_op_timeout = std::chrono::seconds(5);
    return t;
  }
  std::string dataDir() const { return dir_.path().string() + "/data"; }

  Replica& replica() { return *replica_; }
  store::Store& db() { return replica_->db(); }
  const std::string& deviceID() const { return replica_->deviceID(); }

  testsupport::TempDir dir_;
  testsupport::SyncProcess svcProcess;
  testsupport::FakeSync svc;
  std::unique_ptr<Replica> replica_;  // goes before the service
};

}  // namespace chatsvr

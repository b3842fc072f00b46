/*
 * Builds one device's replication components on a data folder, runs them, shuts them down, and
 * pairs them with the test's sync service. The components hold references to one another, so Open
 * makes them in dependency order and Close stops the work that uses them before it closes the
 * store. The fixture wraps this as Start, Pair and Stop; Pair needs a started replica and leaves
 * it with an idle queue.
 */
#include "core/chatsvr/sync/replication_fixture.h"

#include <thread>

#include "core/base/fs.h"
#include "core/base/log.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/model/id.h"

namespace chatsvr {

namespace {

// The stored value of key, or proposal stored as it (App::ensureKV).
base::Result<std::string> EnsureKV(store::Store& st, const std::string& key,
                                   const std::string& proposal) {
  // An empty value counts as unset. Open proposes a new device id each time, but on a restart the
  // stored one wins, so the device keeps its identity.
  auto v = st.KV(key);
  if (!v) return base::Fail(v.error());
  if (!v->empty()) return *v;
  if (auto w = st.SetKV(key, proposal); !w) return base::Fail(w.error());
  return proposal;
}

}  // namespace

base::Result<std::unique_ptr<Replica>> Replica::Open(const std::string& dataDir, Tuning tuning) {
  if (auto r = base::fs::MkdirAll(dataDir, 0700); !r) return base::Fail(r.error());
  auto st = store::OpenStore(dataDir);
  if (!st) return base::Fail(st.error());

  std::unique_ptr<Replica> a(new Replica());
  // Set before anything else is built: the task group takes start_thread from it, and later
  // components keep a reference to this member.
  a->tuning_ = std::move(tuning);
  a->store_ = std::move(*st);
  a->tasks_ = std::make_unique<base::TaskGroup>(base::Context::Background(), a->tuning_.start_thread);
  auto id = EnsureKV(*a->store_, "device_id", model::NewID());
  if (!id) return base::Fail(id.error());  // the destructor closes the store
  a->deviceID_ = *id;
  auto name = EnsureKV(*a->store_, "device_name", "test-device");
  if (!name) return base::Fail(name.error());

  a->health_ = std::make_unique<SyncHealth>(*a->store_, a->hub_);
  a->journal_ = std::make_unique<SyncJournal>(*a->store_);
  a->attachments_ = std::make_unique<Attachments>(*a->store_, dataDir);
  // The callbacks keep this raw pointer. It stays valid when the unique_ptr is moved to the
  // caller, since the object itself does not move.
  Replica* r = a.get();
  // The callbacks start a job on the task group, tell whether an attachment's file is already
  // here, and fetch it. The last one reads replicator_ when it runs, not now, so that member may
  // still be null at this point.
  a->downloads_ = std::make_unique<DownloadQueue>(
      [r](DownloadQueue::Job job) { return r->tasks_->Go(std::move(job)); },
      [r](const std::string& id) {
        auto rec = r->store_->Attachment(id);
        // A row whose file has gone from the disk counts as missing, so the row alone is not
        // enough.
        return rec && IsRegularFile(rec->Path);
      },
      [r](const base::Context& ctx, const model::Attachment& att, const std::string& sid) {
        if (auto rec = r->replicator_->ensureLocalAttachment(ctx, att, sid); !rec) {
          base::Log("pull attachment " + att.ID + ": " + rec.error().Text());
          r->health_->Note(rec.error());
        }
      });
  a->prefs_ = std::make_unique<Preferences>(*a->store_, nullptr, *name);
  a->link_ = std::make_unique<SyncLink>(SyncLink::Deps{
      .store = *a->store_, .prefs = *a->prefs_, .health = *a->health_, .tuning = a->tuning_});
  a->replicator_ = std::make_unique<Replicator>(Replicator::Deps{
      .store = *a->store_,
      .hub = a->hub_,
      .registry = a->registry_,
      .health = *a->health_,
      .journal = *a->journal_,
      .link = *a->link_,
      .prefs = *a->prefs_,
      .attachments = *a->attachments_,
      .tasks = *a->tasks_,
      .tuning = a->tuning_,
      .deviceID = a->deviceID_,
      .baseCtx = [r] { return r->run_.ctx; },
      .officialURL = OfficialSyncURL(),
  });
  a->sessions_ = std::make_unique<Sessions>(*a->store_, a->hub_, a->registry_, a->partials_,
                                            *a->journal_, *a->health_, *a->replicator_,
                                            a->deviceID_,
                                            Sessions::Hooks{a->tuning_.after_delete_record});
  // Sessions needs the Replicator in its constructor and the Replicator needs Sessions, so the
  // second half of the cycle is joined here, once both exist.
  a->replicator_->Attach(*a->sessions_, *a->downloads_);
  // Must come before the Client() test below: without the loaded pairing, a paired device would
  // have its synced sessions detached.
  a->link_->Load();
  // Without a pairing every synced session becomes local.
  if (!a->link_->Client()) (void)a->store_->DetachSyncedSessions(a->deviceID_);
  return a;
}

void Replica::Start() {
  replicator_->finishPendingLocalDeletes();
  if (auto c = link_->Client()) replicator_->startStream(c);
}

base::Result<void> Replica::Close() {
  // The first result is kept, so a later call, such as the destructor's, repeats it without
  // closing anything twice.
  if (closed_) return closeResult_;
  closed_ = true;
  run_.cancel();
  registry_.CancelAndForgetAll();
  // The null checks here and below serve an Open that failed halfway, whose destructor runs Close
  // on a partly built object.
  if (link_) {
    if (auto c = link_->Client()) c->Close();
  }
  hub_.CloseAll();
  // Waits for running tasks before the store closes, because they still read and write it.
  if (tasks_) tasks_->CancelAndWait();
  closeResult_ = store_ ? store_->Close() : base::Result<void>{};
  return closeResult_;
}

Replica::~Replica() { (void)Close(); }

void ReplicationFixture::Start(Tuning tuning) {
  auto r = Replica::Open(dataDir(), std::move(tuning));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  replica_ = std::move(*r);
  replica_->Start();
}

void ReplicationFixture::Stop() {
  // Does nothing when Start failed or the test already stopped the replica, so TearDown can always
  // call it.
  if (!replica_) return;
  EXPECT_TRUE(replica_->Close().has_value());
  replica_.reset();
}

void ReplicationFixture::Pair() {
  Replica& a = *replica_;
  // Read before the log-in, so pairServer gets the generation the link had when this pairing
  // began.
  const uint64_t started = a.link().Generation();
  auto call = base::WithTimeout(base::Context::Background(), SyncTestTuning().sync_call_timeout);
  // The platform the application reports (sync/pairing.cc).
  auto login = sessionsvr::Login(call.ctx, svc.base_url(), svc.password(), a.prefs().Device(),
                                 "darwin", a.deviceID(), a.prefs().Language());
  // The context serves the log-in alone; cancelling before the ASSERT releases it on failure too.
  call.cancel();
  ASSERT_TRUE(login.has_value()) << login.error().Text();
  auto paired = a.replicator().pairServer(svc.base_url(), *login, "selfHosted", started);
  ASSERT_TRUE(paired.has_value()) << paired.error().Text();
  // The first connection of the event stream queues a full pass.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 10 ms for up to 10 s. Calling Idle sooner could find the queue empty before the
  // full pass was queued, and return too early.
  while (svc.OpenStreams() != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << "the event stream did not open";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Idle();
}

// An unknown session and an unknown turn both give JSON null, so a caller cannot tell them apart.
nlohmann::json ReplicationFixture::RemoteTurn(const std::string& sid, const std::string& tid) {
  nlohmann::json s = svc.Session(sid);
  if (!s.is_object()) return nullptr;
  for (const nlohmann::json& t : s["turns"]) {
    if (t["id"] == tid) return t;
  }
  return nullptr;
}

}  // namespace chatsvr

// The health value on a real store and hub, without an application.
#include "core/chatsvr/state/sync_health.h"

#include <gtest/gtest.h>

#include "core/chatsvr/hub/hub.h"
#include "core/chatsvr/store/store_fixture.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace chatsvr {
namespace {

class SyncHealthTest : public store::StoreTest {
 protected:
  // Empties the queue and counts the "sessions_changed" frames, so each call reports only what
  // arrived since the previous one.
  int Changes(const std::shared_ptr<hub::Queue>& q) {
    int n = 0;
    hub::Frame f;
    while (q->TryPop(&f)) n += nlohmann::json::parse(*f)["type"] == "sessions_changed";
    return n;
  }
  hub::Hub hub_;
};

// One SyncHealth serves the whole test, so each case must overwrite the value left by the case
// before it.
TEST_F(SyncHealthTest, Classification) {
  SyncHealth health(*st_, hub_);
  using sessionsvr::RemoteError;
  // The detail is "code: message", or the bare code when the message is empty. The mixed-case and
  // compound codes reach "limit" through the fragment match, for example "ServerBusy" through
  // "busy".
  struct Case {
    base::Error err;
    std::string reason, detail;
  } cases[] = {
      {RemoteError{200, "HttpError", "invalid response", nullptr}.ToError(), "server", "HttpError: invalid response"},
      {RemoteError{200, "Unknown", "", nullptr}.ToError(), "server", "Unknown"},
      {RemoteError{200, "StorageLimit", "full", nullptr}.ToError(), "limit", "StorageLimit: full"},
      {RemoteError{200, "DailyQUOTA", "", nullptr}.ToError(), "limit", "DailyQUOTA"},
      {RemoteError{200, "TooConcurrent", "", nullptr}.ToError(), "limit", "TooConcurrent"},
      {RemoteError{200, "ServerBusy", "", nullptr}.ToError(), "limit", "ServerBusy"},
      {RemoteError{401, "TokenExpired", "old", nullptr}.ToError(), "auth", "TokenExpired: old"},
      {RemoteError{200, "InvalidPassword", "x", nullptr}.ToError(), "auth", "InvalidPassword: x"},
      {RemoteError{200, "Frozen", "account frozen", nullptr}.ToError(), "sync", "Frozen: account frozen"},
      {base::Error("connection refused", base::ErrorKind::kNetwork), "network", "connection refused"},
      {base::Error::Wrap(base::Error("timed out", base::ErrorKind::kDeadlineExceeded), "sync"), "network",
       "sync: timed out"},
  };
  for (const auto& c : cases) {
    health.Note(c.err);
    EXPECT_EQ(health.Reason(), c.reason) << c.err.Text();
    EXPECT_EQ(health.Detail(), c.detail) << c.err.Text();
  }
  // Conflicts of one session, cancellations and other errors leave it alone.
  for (const base::Error& e : {RemoteError{200, "OpenTurn", "", nullptr}.ToError(),
                               RemoteError{200, "NotOwner", "", nullptr}.ToError(), base::Error::Canceled(),
                               base::Error("disk full")}) {
    // The last table case left "network", so finding it still there shows that the error changed
    // nothing.
    health.Note(e);
    EXPECT_EQ(health.Reason(), "network") << e.Text();
  }

}

// A value is stored and broadcast once per change, and read back at the next
// start.
TEST_F(SyncHealthTest, StoredAndBroadcastOncePerChange) {
  // Subscribed before the first Set, so that its broadcast is counted.
  auto q = hub_.Subscribe();
  {
    SyncHealth health(*st_, hub_);
    health.Set("server", "HttpError: x");
    // The same pair again must add no second frame, hence one change for two calls.
    health.Set("server", "HttpError: x");
    EXPECT_EQ(Changes(q), 1);
    // Only the detail differs here, which is enough to count as a change.
    health.Set("server", "HttpError: y");
    EXPECT_EQ(Changes(q), 1);
  }
  EXPECT_EQ(st_->KV("sync_blocked").value_or(""), "server");
  // Stands for the next start: a new object on the same store has to load the pair. Loading
  // broadcasts nothing, so the final count of one comes from the clearing call alone.
  SyncHealth again(*st_, hub_);
  EXPECT_EQ(again.Get(), std::make_pair(std::string("server"), std::string("HttpError: y")));
  again.Set("", "");
  // The fallback "x" makes a failed read differ from the expected empty text.
  EXPECT_EQ(st_->KV("sync_blocked_detail").value_or("x"), "");
  EXPECT_EQ(Changes(q), 1);
}

}  // namespace
}  // namespace chatsvr

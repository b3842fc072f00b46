// The replication queue on its own: workers are not threads here but bodies
// the test runs when it chooses, so every interleaving is exact.
#include "core/chatsvr/sync/work_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chatsvr {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::vector<SyncWork::Job> workers;  // started, not yet run
  bool refuse = false;                 // the task group is closed
  SyncWork work{2, [this](SyncWork::Job job) -> base::Result<void> {
                  if (refuse) return base::Fail(base::Error::Canceled());
                  workers.push_back(std::move(job));
                  return {};
                }};
  std::vector<std::string> ran;
  SyncWork::Job Record(const std::string& what) {
    return [this, what](const base::Context&) { ran.push_back(what); };
  }
  // Runs the oldest started worker to its end.
  void RunWorker(const base::Context& ctx = base::Context::Background()) {
    ASSERT_FALSE(workers.empty());
    SyncWork::Job w = std::move(workers.front());
    workers.erase(workers.begin());
    w(ctx);
  }
};

TEST(SyncWorkTest, AWaitingKeyIsPostedOnce) {
  Fixture f;
  EXPECT_TRUE(f.work.Post("pull:A", f.Record("A1")));
  EXPECT_FALSE(f.work.Post("pull:A", f.Record("A2"))) << "merged into the waiting job";
  EXPECT_TRUE(f.work.Post("pull:B", f.Record("B")));
  EXPECT_EQ(f.workers.size(), 2u);
  EXPECT_TRUE(f.work.Busy("pull:A"));
  f.RunWorker();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"A1", "B"}));
  EXPECT_FALSE(f.work.Busy("pull:A"));
  f.RunWorker();  // the second worker finds nothing left
  EXPECT_TRUE(f.work.WaitIdle(0s));
  EXPECT_EQ(f.work.peakWorkers(), 2);
}

// A key posted while its job runs runs once more afterwards, with the
// newest job: a storm of events for one session gives at most two pulls.
TEST(SyncWorkTest, APostDuringTheRunRunsOnceMoreWithTheNewestJob) {
  Fixture f;
  ASSERT_TRUE(f.work.Post("pass", [&](const base::Context&) {
    f.ran.push_back("first");
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(f.work.Post("pass", f.Record("again " + std::to_string(i))));
    }
  }));
  f.RunWorker();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"first", "again 2"}));
  EXPECT_TRUE(f.work.WaitIdle(0s));
}

TEST(SyncWorkTest, ShutDownDropsWhatWaits) {
  Fixture f;
  ASSERT_TRUE(f.work.Post("a", f.Record("a")));
  ASSERT_TRUE(f.work.Post("b", f.Record("b")));
  ASSERT_TRUE(f.work.Post("c", f.Record("c")));  // waits for a worker
  auto stopped = base::WithCancel(base::Context::Background());
  stopped.cancel();
  f.RunWorker(stopped.ctx);
  f.RunWorker(stopped.ctx);
  EXPECT_TRUE(f.ran.empty());
  EXPECT_TRUE(f.work.WaitIdle(0s));
  EXPECT_FALSE(f.work.Busy("c"));

  // No worker can start any more: nothing is left waiting for one.
  f.refuse = true;
  EXPECT_FALSE(f.work.Post("d", f.Record("d")));
  EXPECT_FALSE(f.work.Busy("d"));
  EXPECT_TRUE(f.work.WaitIdle(0s));
}

}  // namespace
}  // namespace chatsvr

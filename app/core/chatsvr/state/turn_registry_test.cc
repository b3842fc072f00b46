// The registry's check-and-mark rules as tables of interleavings, run step
// by step on one thread: each row is one ordering of a send's steps and the
// other actors' (a take-over, a delete, a stop, a drop by sync).
#include "core/chatsvr/state/turn_registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace chatsvr {
namespace {

using Gate = TurnRegistry::Gate;

// A generation as Send makes it: a cancel function that records the call.
struct Gen {
  base::ContextWithCancel ctx = base::WithCancel(base::Context::Background());
  std::shared_ptr<ActiveTurn> active = std::make_shared<ActiveTurn>();
  explicit Gen(std::string turnID) {
    active->turnID = std::move(turnID);
    active->cancel = ctx.cancel;
  }
  bool cancelled() const { return ctx.ctx.Done(); }
};

const std::string kS = "S";

TEST(TurnRegistryTest, SendInterleavings) {
  struct Case {
    const char* name;
    // Steps run between BeginSend and Register (the window Send's store
    // writes sit in).
    std::function<void(TurnRegistry&)> window;
    bool preempted, deleted;
    // Run after Register (a delete that ends after the registration).
    std::function<void(TurnRegistry&)> after = [](TurnRegistry&) {};
  };
  const std::vector<Case> cases = {
      {"nothing happens", [](TurnRegistry&) {}, false, false},
      {"taken over", [](TurnRegistry& r) { r.Preempt(kS); }, true, false},
      {"own claim does not mark the send", [](TurnRegistry& r) { r.PreemptRunning(kS); }, false, false},
      {"deleted", [](TurnRegistry& r) { r.BeginDelete(kS); r.EndDelete(kS, true); }, true, true},
      {"delete ends after the registration", [](TurnRegistry& r) { r.BeginDelete(kS); }, true, true,
       [](TurnRegistry& r) { r.EndDelete(kS, true); }},
      {"delete failed", [](TurnRegistry& r) { r.BeginDelete(kS); r.EndDelete(kS, false); }, false, false},
      {"taken over, then deleted",
       [](TurnRegistry& r) { r.Preempt(kS); r.BeginDelete(kS); r.EndDelete(kS, true); }, true, true},
      {"drop refused while sending",
       [](TurnRegistry& r) { EXPECT_FALSE(r.BeginDropIfIdle(kS)); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRegistry r;
    ASSERT_EQ(r.BeginSend(kS), Gate::kOpen);
    EXPECT_EQ(r.BeginSend(kS), Gate::kBusy);  // a second send meanwhile
    EXPECT_TRUE(r.Busy(kS));
    EXPECT_EQ(r.Sending().count(kS), 1u);
    c.window(r);
    Gen g("T1");
    r.Register(kS, g.active);
    c.after(r);
    auto [stopped, preempted] = g.active->state();
    EXPECT_FALSE(stopped);
    EXPECT_EQ(preempted, c.preempted);
    EXPECT_EQ(g.active->deleted(), c.deleted);
    EXPECT_EQ(g.cancelled(), c.preempted);
    EXPECT_TRUE(r.Sending().empty());
    EXPECT_EQ(r.BeginSend(kS), Gate::kBusy) << "the generation holds the session until released";
    r.Release(kS, g.active);
    EXPECT_FALSE(r.Busy(kS));
    // Nothing of the window is left for the next send.
    ASSERT_EQ(r.BeginSend(kS), Gate::kOpen);
    Gen next("T2");
    r.Register(kS, next.active);
    EXPECT_FALSE(next.cancelled());
  }
}

// A send that fails before its generation starts leaves nothing behind:
// not its mark, nor a take-over or delete mark meant for it.
TEST(TurnRegistryTest, AbortedSendLeavesNoMarks) {
  for (auto window : std::vector<std::function<void(TurnRegistry&)>>{
           [](TurnRegistry&) {},
           [](TurnRegistry& r) { r.Preempt(kS); },
           [](TurnRegistry& r) { r.BeginDelete(kS); r.EndDelete(kS, true); }}) {
    TurnRegistry r;
    ASSERT_EQ(r.BeginSend(kS), Gate::kOpen);
    window(r);
    r.AbortSend(kS);
    EXPECT_FALSE(r.Busy(kS));
    ASSERT_EQ(r.BeginSend(kS), Gate::kOpen);
    Gen g("T");
    r.Register(kS, g.active);
    EXPECT_FALSE(g.cancelled());
  }
}

// Deletes: sends are refused while one runs; a failed delete leaves the
// session usable (it used to answer 404 until a restart), a finished one
// leaves no mark; a running generation is taken away as deleted.
TEST(TurnRegistryTest, DeleteMarks) {
  TurnRegistry r;
  Gen g("T");
  ASSERT_EQ(r.BeginSend(kS), Gate::kOpen);
  r.Register(kS, g.active);
  r.BeginDelete(kS);
  EXPECT_TRUE(g.cancelled());
  EXPECT_TRUE(g.active->deleted());
  EXPECT_FALSE(r.Busy(kS)) << "the deleted generation is no longer the session's";
  EXPECT_EQ(r.BeginSend(kS), Gate::kDeleting);
  r.EndDelete(kS, false);
  EXPECT_EQ(r.BeginSend(kS), Gate::kOpen);
  r.AbortSend(kS);

  r.BeginDelete(kS);
  r.EndDelete(kS, true);
  EXPECT_EQ(r.BeginSend(kS), Gate::kOpen);
  r.AbortSend(kS);

  // The drop by sync: only while idle, and undone by EndDelete.
  EXPECT_TRUE(r.BeginDropIfIdle(kS));
  EXPECT_EQ(r.BeginSend(kS), Gate::kDeleting);
  r.EndDelete(kS, false);
  EXPECT_EQ(r.BeginSend(kS), Gate::kOpen);
  EXPECT_FALSE(r.BeginDropIfIdle(kS));
  // The late release of the deleted generation does not touch a new one.
  Gen next("T2");
  r.Register(kS, next.active);
  r.Release(kS, g.active);
  EXPECT_TRUE(r.Busy(kS));
}

TEST(TurnRegistryTest, StopAndCancel) {
  TurnRegistry r;
  Gen a("TA"), b("TB");
  ASSERT_EQ(r.BeginSend("A"), Gate::kOpen);
  r.Register("A", a.active);
  ASSERT_EQ(r.BeginSend("B"), Gate::kOpen);
  r.Register("B", b.active);
  EXPECT_FALSE(r.Stop("A", "TB")) << "another turn of the session";
  EXPECT_FALSE(r.Stop("C", "TA"));
  EXPECT_FALSE(a.cancelled());
  EXPECT_TRUE(r.Stop("A", "TA"));
  EXPECT_TRUE(a.cancelled());
  EXPECT_EQ(a.active->state(), std::make_pair(true, false));
  r.CancelAll();
  EXPECT_TRUE(b.cancelled());
  EXPECT_TRUE(r.Busy("B")) << "cancelled generations stay until they end";
  r.CancelAndForgetAll();
  EXPECT_FALSE(r.Busy("A"));
  EXPECT_FALSE(r.Busy("B"));
}

}  // namespace
}  // namespace chatsvr

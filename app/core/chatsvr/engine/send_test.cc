/*
 * Drives the application through its HTTP API against a scripted LLM service and checks the event
 * feed, the database rows and the requests that reached the service. The usual test opens the
 * feed, creates a session, queues a reply, sends a question and reads events up to the turn's end,
 * which doubles as the wait for the background generation. Replies are handed out in request
 * order, with a default one when none is queued, so queueing comes before the send. A feed is
 * shared by all turns of its test, so one turn's events are drained before the next turn's are
 * read.
 */
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"
#include "testsupport/fake_llm.h"

namespace chatsvr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::FakeReply;
using testsupport::SSEScript;

// A real App talking to a real fake LLM service over loopback.
class SendTest : public AppFixture {
 protected:
  // Prepare writes base_url_ into the settings, so the fake service must be listening before the
  // base fixture brings the app up.
  void SetUp() override {
    base_url_ = llm_.Start();
    AppFixture::SetUp();
  }
  // Seeds the key and the address together or not at all; NoKeyTest relies on the second case.
  void Prepare(const std::string& dataDir) override {
    if (with_key_) SeedKV(dataDir, {{"api_key", "test-key"}, {"base_url", base_url_}});
  }

  std::string NewSession() {
    auto r = DoAuth("POST", "/api/sessions", {}, "{}");
    return json::parse(r.body)["id"];
  }
  testsupport::HttpResponse Send(const std::string& sid, const json& body) {
    return DoAuth("POST", "/api/sessions/" + sid + "/turns", {}, body.dump());
  }
  // Consumes the "hello" event, so the first event a test reads is one it caused. Open the feed
  // before creating the session when the test expects to see "session_created".
  testsupport::HttpClient Feed() {
    auto c = Client();
    EXPECT_TRUE(c.Send("GET", "/api/events", {{"Authorization", "Bearer " + app_->token()}}));
    EXPECT_TRUE(c.ReadHead());
    EXPECT_EQ(c.ReadEvent().value_or(""), R"(data: {"type":"hello"})");
    // The response head can arrive before the subscription counts, and events broadcast in between
    // could be missed. The wait is bounded: 200 polls of 5 ms, about one second.
    for (int i = 0; i < 200 && app_->events().subscribers() == 0; i++) std::this_thread::sleep_for(5ms);
    return c;
  }
  // Events of one turn up to and including its end ("turn_finished" or
  // "turn_preempted"); pings skipped.
  std::vector<json> EventsUntilEnd(testsupport::HttpClient& feed) {
    std::vector<json> out;
    for (;;) {
      // A silent feed ends the helper after 10 seconds with a recorded failure and the events read
      // so far, so a hung generation cannot block the test run forever.
      auto ev = feed.ReadEvent(10s);
      if (!ev) {
        ADD_FAILURE() << "feed: " << ev.error().Text();
        return out;
      }
      if (ev->starts_with(":")) continue;
      // Drops the six characters of "data: " and parses the rest as one JSON object.
      out.push_back(json::parse(ev->substr(6)));
      const std::string t = out.back()["type"];
      // The turn ID is not compared: the first end of whichever turn stops the loop. With several
      // turns on one feed, call this once for each of them, in order.
      if (t == "turn_finished" || t == "turn_preempted") return out;
    }
  }
  std::vector<std::string> Types(const std::vector<json>& evs) {
    std::vector<std::string> t;
    for (const auto& e : evs) t.push_back(e["type"]);
    return t;
  }

  testsupport::FakeLLM llm_;
  std::string base_url_;
  bool with_key_ = true;
};

TEST_F(SendTest, NormalAnswerStreamsAndIsStored) {
  auto feed = Feed();
  const std::string sid = NewSession();
  // Two blocks with two deltas each, so the test sees both the single events and the joined text:
  // "let me " + "think" in block 0, "Hello" + ", world" in block 1.
  llm_.QueueMessages(FakeReply::Stream(
      SSEScript()
          .MessageStart()
          .ThinkingBlock(0, {"let me ", "think"}, "sig-1")
          .TextBlock(1, {"Hello", ", world"}, {json{{"type", "web_search_result_location"}, {"url", "u"}}})
          .MessageDelta("", {{"output_tokens", 9}}, "Greeting")
          .MessageStop()));
  auto r = Send(sid, {{"text", "hi"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto turn = json::parse(r.body);
  EXPECT_FALSE(turn.contains("answer"));
  EXPECT_EQ(turn["parentTurnId"], "0");
  const std::string tid = turn["id"];

  auto evs = EventsUntilEnd(feed);
  // Block 0 gives block_start, two deltas and a signature (positions 2 to 5), block 1 gives
  // block_start, two deltas and a citation (6 to 9). Usage and title have no event of their own;
  // they arrive inside the final answer.
  std::vector<std::string> want = {"session_created", "turn_started", "block_start", "delta",
                                   "delta",           "signature",    "block_start", "delta",
                                   "delta",           "citation",     "turn_finished"};
  EXPECT_EQ(Types(evs), want);
  // Position 3 is the first reasoning delta and position 7 the first text delta; a new event type
  // earlier in the stream would shift both.
  EXPECT_EQ(evs[3]["kind"], "thinking");
  EXPECT_EQ(evs[7]["text"], "Hello");
  EXPECT_EQ(evs[7]["index"], 1);
  const json& fin = evs.back();
  EXPECT_EQ(fin["status"], "done");
  EXPECT_EQ(fin["synced"], false);
  EXPECT_EQ(fin["answer"]["stopReason"], "end_turn");
  EXPECT_EQ(fin["answer"]["blocks"][1]["text"], "Hello, world");
  EXPECT_EQ(fin["answer"]["blocks"][1]["citations"][0]["url"], "u");
  EXPECT_EQ(fin["answer"]["blocks"][0]["thinking"], "let me think");
  EXPECT_EQ(fin["answer"]["blocks"][0]["signature"], "sig-1");
  EXPECT_EQ(fin["answer"]["usage"]["output_tokens"], 9);
  EXPECT_EQ(fin["answer"]["title"], "Greeting");

  auto stored = app_->db().Turn(tid);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->Answer.has_value());
  // The broadcast answer and the stored one must be equal as JSON, so a browser that followed the
  // feed and one that loads the session later show the same thing.
  EXPECT_EQ(model::ToJSON(*stored->Answer), fin["answer"]);
  EXPECT_EQ(app_->db().AnswerState(tid).value().value_or(""), "local");
  EXPECT_EQ(app_->db().Session(sid)->Title, "Greeting");

  auto reqs = llm_.Requests("POST", "/anthropic/v1/messages");
  // An assertion rather than an expectation: reqs[0] below would be out of range if no request had
  // arrived.
  ASSERT_EQ(reqs.size(), 1u);
  json body = reqs[0].JSON();
  EXPECT_EQ(body["model"], "vantrel-flash");
  EXPECT_EQ(body["system"], "该助手为Vantrel，由梵川公司创造。");
  EXPECT_EQ(body["messages"], json::parse(R"([{"role":"user","content":"hi"}])"));
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["title"], json({{"enabled", true}}));
  EXPECT_EQ(reqs[0].headers.Get("x-api-key"), "test-key");
  // The beta header belongs to requests that reference uploaded files; the attachment test checks
  // the opposite case.
  EXPECT_FALSE(reqs[0].headers.Has("anthropic-beta"));

  // The detail now shows the closed turn; the next question goes under it
  // and replays the answer's text (not its reasoning).
  auto d = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  EXPECT_EQ(d["path"], json({tid}));
  EXPECT_EQ(d["hasOpenTurn"], false);
  // No reply is queued for this question, so the default one answers it. Only the request it
  // causes matters here.
  auto r2 = Send(sid, {{"text", "again"}, {"latestReminder", "Monday"}});
  ASSERT_EQ(r2.status, 200);
  EXPECT_EQ(json::parse(r2.body)["parentTurnId"], tid);
  EventsUntilEnd(feed);
  auto second = llm_.Requests("POST", "/anthropic/v1/messages")[1].JSON();
  // The reminder becomes a message of its own directly before the new question, and the stored
  // thinking block is absent from the replayed answer.
  EXPECT_EQ(second["messages"], json::parse(R"([
    {"role":"user","content":"hi"},
    {"role":"assistant","content":[{"type":"text","text":"Hello, world"}]},
    {"role":"latest_reminder","content":"Monday"},
    {"role":"user","content":"again"}])"));
}

// Covers failures before any output (error status, wrong content type, empty stream) and failures
// after text has begun. Both must close the turn as "aborted", since an open turn would block the
// next question.
TEST_F(SendTest, FailuresEndAbortedAndLeaveTheSessionReady) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string message_has;
    size_t blocks;
  };
  // The last number is how many blocks the stored answer keeps: 1 where text had started, 0 where
  // none had. In the encoding case the lone byte e9 must come out as the replacement character ef
  // bf bd; 5 + 294 = 299 bytes precede a three-byte character, so a cut after 300 or 301 bytes
  // falls inside it. Index 1025 is one step beyond the allowed distance of 1024 from block 0.
  std::vector<Case> cases = {
      {"500 with JSON error", FakeReply::Error(500, "overloaded"), "vantrel api: 500 overloaded", 0},
      {"HTML instead of a stream", FakeReply::Plain(200, "text/html", "<html>hi</html>"),
       "unexpected content type: text/html", 0},
      {"garbage body", FakeReply::Plain(502, "text/plain", "bad gateway!"), "vantrel api: 502 bad gateway!", 0},
      {"cut before message_stop", FakeReply::Stream(testsupport::TextAnswer({"par", "tial"}), FakeReply::End::kCut),
       "stream interrupted before message_stop", 1},
      {"broken connection", FakeReply::Stream(testsupport::TextAnswer({"x"}), FakeReply::End::kBreak),
       "stream interrupted before message_stop", 1},
      {"empty event stream", FakeReply::Plain(200, "text/event-stream", ""),
       "stream interrupted before message_stop", 0},
      {"error event", FakeReply::Stream(SSEScript().MessageStart().TextBlock(0, {"a"}).ErrorEvent("overloaded_error", "busy")),
       "vantrel api: busy", 1},
      {"error page in another encoding, cut inside a character",
       FakeReply::Plain(502, "text/html", "caf\xe9 " + std::string(294, 'x') + "\xe4\xb8\xad"),
       "vantrel api: 502 caf\xef\xbf\xbd x", 0},
      {"block index far past the last block",
       FakeReply::Stream(SSEScript().MessageStart().TextBlock(0, {"a"}).BlockStart(1025, {{"type", "text"}})
                             .TextDelta(1025, "x").MessageDelta("end_turn").MessageStop()),
       "block index 1025 is more than 1024 past the last block", 1},
      {"huge delta index",
       FakeReply::Stream(SSEScript().MessageStart().TextBlock(0, {"a"}).TextDelta(2147483647, "x")
                             .MessageDelta("end_turn").MessageStop()),
       "block index 2147483647", 1},
  };
  auto feed = Feed();
  for (const Case& c : cases) {
    const std::string sid = NewSession();
    llm_.QueueMessages(c.reply);
    auto r = Send(sid, {{"text", "q"}});
    ASSERT_EQ(r.status, 200) << c.name << r.body;
    const std::string tid = json::parse(r.body)["id"];
    auto evs = EventsUntilEnd(feed);
    // The error event sits directly before the turn's end, so at least two events are needed for
    // the index below.
    ASSERT_GE(evs.size(), 2u) << c.name;
    const json& err = evs[evs.size() - 2];
    EXPECT_EQ(err["type"], "error") << c.name;
    // Searches for a part of the message only, because the full text may carry more detail around
    // it.
    EXPECT_NE(err.value("message", "").find(c.message_has), std::string::npos)
        << c.name << ": " << err.value("message", "");
    EXPECT_EQ(evs.back()["status"], "aborted") << c.name;
    auto stored = app_->db().Turn(tid)->Answer;
    ASSERT_TRUE(stored.has_value()) << c.name;
    EXPECT_EQ(stored->Status, "aborted") << c.name;
    EXPECT_EQ(stored->Blocks.size(), c.blocks) << c.name;
    // Ready for the next question at once: the default reply answers it. The
    // failed answer is not replayed.
    auto next = Send(sid, {{"text", "next"}});
    ASSERT_EQ(next.status, 200) << c.name << ": " << next.body;
    auto evs2 = EventsUntilEnd(feed);
    EXPECT_EQ(evs2.back()["status"], "done") << c.name;
    auto last = llm_.Requests("POST", "/anthropic/v1/messages").back().JSON();
    // The whole list is compared: the failed question "q" is left out together with its answer, so
    // the request does not carry two user messages in a row.
    EXPECT_EQ(last["messages"], json::parse(R"([{"role":"user","content":"next"}])")) << c.name;
  }
}

// The accepted side of the limit tested above: 1024 is exactly 1024 past block 0.
TEST_F(SendTest, BlockIndexesWithinReachAreKept) {
  auto feed = Feed();
  const std::string sid = NewSession();
  llm_.QueueMessages(FakeReply::Stream(
      SSEScript().MessageStart().TextBlock(0, {"a"}).TextBlock(1024, {"b"}).MessageDelta("end_turn").MessageStop()));
  ASSERT_EQ(Send(sid, {{"text", "q"}}).status, 200);
  const json fin = EventsUntilEnd(feed).back();
  EXPECT_EQ(fin["status"], "done");
  // Indexes 0 to 1024 make 1025 entries, so the gap between the two text blocks is filled and the
  // second keeps its own position.
  ASSERT_EQ(fin["answer"]["blocks"].size(), 1025u);
  EXPECT_EQ(fin["answer"]["blocks"][1024]["text"], "b");
}

// A trigger makes the database refuse chosen writes, as a full disk would.
void FailWrites(store::Store& db, const std::string& name, const std::string& table,
                const std::string& when) {
  // The trigger fires on inserts only, and raise(abort) undoes the statement and returns the given
  // text as its error. The condition is SQL over the new row; "1" refuses every insert. The name
  // is what the test later uses to drop the trigger.
  auto r = db.db().Exec("create trigger " + name + " before insert on " + table + " when " + when +
                        " begin select raise(abort, 'disk I/O error (injected)'); end");
  ASSERT_TRUE(r) << r.error().Text();
}

// After a failed save the generation tries once more with an "aborted" answer. Whichever attempts
// fail, the feed must report the error and must not say "done".
TEST_F(SendTest, AFailedSaveIsNeverReportedAsDone) {
  struct Case {
    std::string name, when;
    bool storedAborted;  // the second attempt works
  };
  // The first condition refuses only answers with status "done", so the "aborted" retry gets
  // through. The second refuses both, which leaves the turn without an answer.
  const Case cases[] = {
      {"the second attempt stores what was said", "json_extract(new.a_json, '$.status') = 'done'", true},
      {"both attempts fail", "1", false},
  };
  auto feed = Feed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sid = NewSession();
    // Installed before the send, because the generation runs on its own and could save its answer
    // before a later statement takes effect.
    FailWrites(app_->db(), "fail_answers", "answers", c.when);
    llm_.QueueMessages(FakeReply::Stream(testsupport::TextAnswer({"said ", "so far"})));
    auto r = Send(sid, {{"text", "q"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string tid = json::parse(r.body)["id"];
    auto evs = EventsUntilEnd(feed);
    ASSERT_GE(evs.size(), 2u);
    const json& err = evs[evs.size() - 2];
    const json& fin = evs.back();
    EXPECT_EQ(err["type"], "error");
    EXPECT_THAT(err.value("message", ""), ::testing::HasSubstr("save answer: disk I/O error (injected)"));
    EXPECT_EQ(fin["status"], "aborted");
    // Read first and judged after the trigger is gone: the follow-up question has to save an
    // answer, and the next case creates a trigger of the same name.
    auto stored = app_->db().Turn(tid)->Answer;
    ASSERT_TRUE(app_->db().db().Exec("drop trigger fail_answers"));
    if (c.storedAborted) {
      ASSERT_TRUE(stored.has_value());
      EXPECT_EQ(stored->Status, "aborted");
      // The retry keeps the streamed text, with both deltas joined, and does not store an empty
      // answer.
      EXPECT_EQ(stored->Blocks[0]["text"], "said so far");
      EXPECT_EQ(fin["answer"]["status"], "aborted");
      // The branch goes on under the aborted answer.
      auto next = Send(sid, {{"text", "next"}});
      EXPECT_EQ(next.status, 200) << next.body;
      EventsUntilEnd(feed);
    } else {
      // With nothing stored the closing event carries no answer either, so a browser is not shown
      // content that a reload would lose.
      EXPECT_FALSE(stored.has_value());
      EXPECT_FALSE(fin.contains("answer"));
      EXPECT_THAT(err.value("message", ""), ::testing::HasSubstr("the turn stays open until the next start"));
    }
  }
}

// Adding a turn writes the turn and its selection together. Refusing only the selection shows that
// the turn is rolled back with it.
TEST_F(SendTest, ATurnIsStoredOnlyWithItsSelection) {
  auto feed = Feed();
  const std::string sid = NewSession();
  auto first = Send(sid, {{"text", "first"}});
  ASSERT_EQ(first.status, 200);
  EventsUntilEnd(feed);
  // Installed after the first turn is finished, so that one has its selection and can serve as the
  // parent below.
  FailWrites(app_->db(), "fail_selections", "selections", "1");
  auto failed = Send(sid, {{"text", "second"}});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(app_->db().Turns(sid)->size(), 1u);  // no orphan turn
  ASSERT_TRUE(app_->db().db().Exec("drop trigger fail_selections"));
  // Nothing was left open or busy: the same question goes through.
  auto again = Send(sid, {{"text", "second"}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The parent is still the first turn: the failed send neither moved the selection nor left a
  // turn in between.
  EXPECT_EQ(json::parse(again.body)["parentTurnId"], json::parse(first.body)["id"]);
  EXPECT_EQ(EventsUntilEnd(feed).back()["status"], "done");
}

TEST_F(SendTest, DeletingTheSessionEndsItsGenerationWithoutLeftovers) {
  auto feed = Feed();
  const std::string sid = NewSession();
  // The gate is not released anywhere in the test, so the generation can end only by being
  // cancelled, with "partial" already received.
  llm_.QueueMessages(FakeReply::Stream(
      SSEScript().MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "partial")
          .Gate("never").MessageStop()));
  auto r = Send(sid, {{"text", "q"}});
  const std::string tid = json::parse(r.body)["id"];
  // Waits until text has arrived. Deleting earlier would prove little, as there would be no
  // partial output to leave behind.
  for (;;) {
    auto ev = feed.ReadEvent(10s);
    ASSERT_TRUE(ev.has_value());
    if (ev->find("\"delta\"") != std::string::npos) break;
  }
  ASSERT_EQ(DoAuth("DELETE", "/api/sessions/" + sid).status, 200);
  // "session_deleted" and the generation's end race; only the end matters.
  auto evs = EventsUntilEnd(feed);
  // Compared as a whole object: the event must not carry an answer, since the session it belonged
  // to is gone.
  EXPECT_EQ(evs.back(), json({{"type", "turn_finished"}, {"sessionId", sid}, {"turnId", tid},
                              {"status", "aborted"}}));
  // Starts at -1 so that a query whose callback does not run cannot pass for a count of zero.
  int64_t rows = -1;
  ASSERT_TRUE(app_->db().db().QueryRow("select count(*) from local_output", {},
                                       [&](const xdb::Row& row) -> base::Result<void> {
                                         rows = row.Int(0);
                                         return {};
                                       }));
  EXPECT_EQ(rows, 0);
  EXPECT_FALSE(app_->partials().Get(tid).has_value());
}

TEST_F(SendTest, AGenerationThatCannotStartFailsTheSendAndFreesTheSession) {
  StopApp();
  // Shared ownership, because the app keeps the hook beyond this scope: it is still running when
  // the test body returns and TearDown stops it.
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  Tuning t = FastTuning();
  t.start_thread = [refuse](std::function<void()> body) {
    // The same exception type std::thread throws when the system has no thread left. The flag is
    // raised only after the feed and the session exist, so the generation is what gets refused.
    if (*refuse) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread(std::move(body)).detach();
  };
  StartApp(t);
  auto feed = Feed();
  const std::string sid = NewSession();
  *refuse = true;
  auto r = Send(sid, {{"text", "q"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(json::parse(r.body)["error"]["message"].get<std::string>(),
              ::testing::HasSubstr("cannot start a thread"));
  // The turn was stored and announced before the thread was refused, so the feed still needs its
  // end although the request itself answers 500.
  auto evs = EventsUntilEnd(feed);
  EXPECT_EQ(evs.back()["status"], "aborted");
  // The turn is closed and the session free: the next question goes under it.
  *refuse = false;
  auto next = Send(sid, {{"text", "again"}});
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(EventsUntilEnd(feed).back()["status"], "done");
  // Two turns: the aborted one and the one that follows it. The failed send's turn is kept, not
  // removed.
  ASSERT_EQ(app_->db().Turns(sid)->size(), 2u);
  // Shutting down does not wait for the task that never started (TearDown).
}

// A stopped answer ends as "done" with its own stop reason, unlike a failed one, and that status
// is what lets the next question replay it.
TEST_F(SendTest, StopKeepsWhatWasSaidAndItIsReplayed) {
  auto feed = Feed();
  const std::string sid = NewSession();
  // The text after the gate must not appear: the stop arrives while the stream is held between
  // "partial" and " more".
  llm_.QueueMessages(FakeReply::Stream(
      SSEScript().MessageStart().BlockStart(0, {{"type", "text"}, {"text", ""}}).TextDelta(0, "partial")
          .Gate("never").TextDelta(0, " more").BlockStop(0).MessageDelta("end_turn").MessageStop()));
  auto r = Send(sid, {{"text", "long question"}});
  const std::string tid = json::parse(r.body)["id"];
  // Wait for the first delta, then check the partial answer in the detail.
  for (;;) {
    auto ev = feed.ReadEvent(10s);
    ASSERT_TRUE(ev.has_value());
    if (ev->find("\"delta\"") != std::string::npos) break;
  }
  auto d = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  // The turn has no stored answer yet, so it counts as open; the "streaming" answer shown with it
  // comes from the registry of partial answers.
  EXPECT_EQ(d["hasOpenTurn"], true);
  EXPECT_EQ(d["turns"][0]["answer"]["status"], "streaming");
  EXPECT_EQ(d["turns"][0]["answer"]["blocks"][0]["text"], "partial");

  // A second send while running is refused; so is a stop of another turn.
  EXPECT_EQ(Send(sid, {{"text", "x"}}).status, 409);
  // The turn ID has to match the running one, so a late stop for another turn cannot end this
  // generation.
  EXPECT_EQ(DoAuth("POST", "/api/sessions/" + sid + "/turns/NOPE/stop").status, 404);
  auto stop = DoAuth("POST", "/api/sessions/" + sid + "/turns/" + tid + "/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  auto evs = EventsUntilEnd(feed);
  EXPECT_EQ(evs.back()["status"], "done");
  EXPECT_EQ(evs.back()["answer"]["stopReason"], "user_stopped");
  EXPECT_EQ(evs.back()["answer"]["blocks"][0]["text"], "partial");
  EXPECT_TRUE(llm_.WaitIdle());  // the upstream request was cancelled
  // The generation has left the registry by now, so a repeated stop is an error and does not
  // change the stored answer.
  auto again = DoAuth("POST", "/api/sessions/" + sid + "/turns/" + tid + "/stop");
  EXPECT_EQ(json::parse(again.body)["error"]["code"], "TURN_NOT_RUNNING");

  ASSERT_EQ(Send(sid, {{"text", "go on"}}).status, 200);
  EventsUntilEnd(feed);
  auto last = llm_.Requests("POST", "/anthropic/v1/messages").back().JSON();
  // Position 1 is the assistant message between the first question and "go on".
  EXPECT_EQ(last["messages"][1]["content"][0]["text"], "partial");
}

TEST_F(SendTest, RetryAndEditMakeVersions) {
  auto feed = Feed();
  const std::string sid = NewSession();
  auto first = json::parse(Send(sid, {{"text", "v1"}}).body);
  EventsUntilEnd(feed);
  // A retry takes its text from the turn it repeats, so "ignored" must not show up; an edit uses
  // the text sent with it. Both are placed beside the original, under the same parent.
  auto retry = Send(sid, {{"text", "ignored"}, {"retryOf", first["id"]}});
  ASSERT_EQ(retry.status, 200);
  auto rj = json::parse(retry.body);
  EXPECT_EQ(rj["parentTurnId"], "0");
  EXPECT_EQ(rj["q"]["text"], "v1");
  EventsUntilEnd(feed);
  auto edit = json::parse(Send(sid, {{"text", "v2"}, {"editOf", first["id"]}}).body);
  EXPECT_EQ(edit["q"]["text"], "v2");
  EventsUntilEnd(feed);
  auto d = json::parse(DoAuth("GET", "/api/sessions/" + sid).body);
  EXPECT_EQ(d["turns"].size(), 3u);
  // The three versions are siblings at the root, so the path holds a single ID: the newest
  // version, selected by its own send.
  EXPECT_EQ(d["path"], json({edit["id"]}));
  // Selecting an older version changes the path without adding or removing a turn.
  ASSERT_EQ(DoAuth("POST", "/api/sessions/" + sid + "/select", {},
                   json{{"turnId", first["id"]}}.dump()).status, 200);
  EXPECT_EQ(json::parse(DoAuth("GET", "/api/sessions/" + sid).body)["path"], json({first["id"]}));

  struct Case {
    json body;
    int status;
    std::string code;
  };
  // Each of these must be refused before a turn is stored: both references at once, an unknown
  // turn, blank text without attachments, an unknown attachment and text that is not a string.
  Case cases[] = {
      {{{"text", "x"}, {"retryOf", first["id"]}, {"editOf", first["id"]}}, 400, "BAD_REQUEST"},
      {{{"text", "x"}, {"retryOf", "NOPE"}}, 404, "TURN_NOT_FOUND"},
      {{{"text", "  \n "}}, 400, "EMPTY"},
      {{{"text", "x"}, {"attachmentIds", {"NOPE"}}}, 404, "ATTACHMENT_NOT_FOUND"},
      {{{"text", 5}}, 400, "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    auto r = Send(sid, c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code) << c.body.dump();
  }
  EXPECT_EQ(Send("NOPE", {{"text", "x"}}).status, 404);
  EXPECT_EQ(Send(sid, {{"text", "fine"}}).status, 200);  // nothing above left it busy
  EventsUntilEnd(feed);
}

TEST_F(SendTest, ConcurrentSendsExactlyOneWins) {
  llm_.SetDefaultMessages(FakeReply::Stream(testsupport::TextAnswer({"ok"})));
  for (int round = 0; round < 5; round++) {
    const std::string sid = NewSession();
    // The gate keeps the winner running while the other sends arrive. Without it a quick
    // generation could finish first and a late send would rightly succeed as a second turn. The
    // name is unique to the round, so a release opens only its own reply.
    llm_.QueueMessages(FakeReply::Stream(SSEScript().MessageStart().Gate("hold" + std::to_string(round))
                                             .TextBlock(0, {"a"}).MessageDelta("end_turn").MessageStop()));
    std::vector<int> statuses(4);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; i++) {
      // Each thread writes only its own element, and the results are read after all joins, so no
      // lock is needed.
      ts.emplace_back([&, i] { statuses[i] = Send(sid, {{"text", "same"}}).status; });
    }
    for (auto& t : ts) t.join();
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 1);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 409), 3);
    EXPECT_EQ(app_->db().Turns(sid)->size(), 1u);
    // The winner's generation must have taken this round's gated reply
    // before the gate opens and the next round queues its own: replies are
    // handed out in request order, so a generation still on its way here
    // would take the next round's reply, and that round's winner this
    // released one, ending at once and letting a late send of that round
    // in as a second turn.
    EXPECT_TRUE(llm_.WaitForRequests("POST", "/anthropic/v1/messages", round + 1, 10s));
    // The round does not wait for the turn's end. The next one uses a new session, so a generation
    // still finishing here cannot make it busy.
    llm_.Release("hold" + std::to_string(round));
  }
}

TEST_F(SendTest, AttachmentsGoToTheFilesAPIOnceAndAreReferenced) {
  auto feed = Feed();
  const std::string sid = NewSession();
  const std::string boundary = "XyZ";
  // A multipart body by hand: each part starts with "--" and the boundary, a blank line ends its
  // headers, and the closing boundary has "--" at both ends. Line ends must be CRLF.
  std::string form = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes.pdf\"\r\n"
                     "Content-Type: application/pdf\r\n\r\n%PDF-1.4 tiny\r\n--" +
                     boundary + "--\r\n";
  auto up = DoAuth("POST", "/api/attachments",
                   {{"Content-Type", "multipart/form-data; boundary=" + boundary}}, form);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string aid = json::parse(up.body)["id"];

  // A question made only of an attachment: file block, no text block.
  ASSERT_EQ(Send(sid, {{"text", ""}, {"attachmentIds", {aid}}}).status, 200);
  EXPECT_EQ(EventsUntilEnd(feed).back()["status"], "done");
  // The file is uploaded when a question first needs it, and the ID returned for it is used in the
  // message in place of the content.
  ASSERT_EQ(llm_.Uploads().size(), 1u);
  EXPECT_EQ(llm_.Uploads()[0].Find("purpose")->data, "rich_layout_recognition");
  EXPECT_EQ(llm_.Uploads()[0].Find("file")->data, "%PDF-1.4 tiny");
  auto first = llm_.Requests("POST", "/anthropic/v1/messages").back();
  EXPECT_EQ(first.headers.Get("anthropic-beta"), "files-api-2025-04-14");
  EXPECT_EQ(first.JSON()["messages"], json::parse(R"([{"role":"user","content":[
      {"type":"document","source":{"type":"file","file_id":"file_1"}}]}])"));

  // The next question replays the first with the same file id: no new upload.
  ASSERT_EQ(Send(sid, {{"text", "and now?"}}).status, 200);
  EventsUntilEnd(feed);
  EXPECT_EQ(llm_.Uploads().size(), 1u);
  auto second = llm_.Requests("POST", "/anthropic/v1/messages").back();
  EXPECT_EQ(second.JSON()["messages"][0]["content"][0]["source"]["file_id"], "file_1");
  // Position 0 is the file question, 1 its answer and 2 the new question, which has no attachment
  // and is therefore a plain string.
  EXPECT_EQ(second.JSON()["messages"][2]["content"], "and now?");
  // The new question has no file of its own, but the replayed one refers to one, so the header is
  // still needed.
  EXPECT_EQ(second.headers.Get("anthropic-beta"), "files-api-2025-04-14");
}

TEST_F(SendTest, ProposedTitleOnlyForUntitledSessions) {
  auto feed = Feed();
  auto titled = json::parse(DoAuth("POST", "/api/sessions", {}, R"({"title":"Mine"})").body);
  const std::string sid = titled["id"];
  llm_.QueueMessages(FakeReply::Stream(testsupport::TextAnswer({"ok"}, "end_turn", "Proposed")));
  ASSERT_EQ(Send(sid, {{"text", "hi"}}).status, 200);
  auto evs = EventsUntilEnd(feed);
  // The proposal stays recorded in the answer even though the session keeps the title its user
  // gave it.
  EXPECT_EQ(evs.back()["answer"]["title"], "Proposed");
  EXPECT_EQ(app_->db().Session(sid)->Title, "Mine");
}

class NoKeyTest : public SendTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, because Prepare reads the flag while the app is being set
    // up.
    with_key_ = false;
    SendTest::SetUp();
  }
};

// A missing key does not refuse the send: the turn is stored and the request succeeds, and the
// failure is reported on the feed like that of any other generation.
TEST_F(NoKeyTest, WithoutAKeyTheTurnIsAbortedAtOnce) {
  auto feed = Feed();
  const std::string sid = NewSession();
  auto r = Send(sid, {{"text", "hi"}});
  ASSERT_EQ(r.status, 200);
  auto evs = EventsUntilEnd(feed);
  std::vector<std::string> want = {"session_created", "turn_started", "error", "turn_finished"};
  EXPECT_EQ(Types(evs), want);
  EXPECT_EQ(evs[2]["message"], "尚未配置 API Key");
  // Compared as a whole object, so an answer or a "synced" field in this event would fail the
  // test.
  EXPECT_EQ(evs[3], json({{"type", "turn_finished"}, {"sessionId", sid},
                          {"turnId", json::parse(r.body)["id"]}, {"status", "aborted"}}));
  EXPECT_TRUE(llm_.Requests().empty());
}

}  // namespace
}  // namespace chatsvr

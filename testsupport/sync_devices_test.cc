// Two real tessiv processes paired with one fake sync service process (and
// the fake LLM service process): a question sent on A appears on B
// read-only while A answers it; B takes the session over, A keeps its cut
// answer as local output, and B's own question then reaches A.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "core/base/fs.h"
#include "testsupport/devices.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class SyncDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llmURL = StartService(llm, {TESSIV_FAKE_LLM}, tmp.Join("llm.log").string());
    ASSERT_FALSE(llmURL.empty()) << "fake LLM service did not start";
    syncURL = StartService(sync, {TESSIV_FAKE_SYNC}, tmp.Join("sync.log").string());
    ASSERT_FALSE(syncURL.empty()) << "fake sync service did not start";
    for (auto* d : {&a, &b}) {
      ASSERT_TRUE(d->Start()) << d->name() << " did not start";
      std::string why;
      ASSERT_TRUE(d->UseLLM(llmURL, "test-key", &why)) << why;
      ASSERT_TRUE(d->Pair(syncURL, "secret", &why)) << why;
    }
  }
  void TearDown() override {
    if (HasFailure()) {
      for (auto* d : {&a, &b}) {
        std::string log = base::fs::ReadFile(d->logPath()).value_or("");
        std::fprintf(stderr, "--- %s log (end) ---\n%s\n", d->name().c_str(),
                     log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
      }
    }
  }

  json Detail(Device& d, const std::string& sid) {
    auto r = d.Api("GET", "/api/sessions/" + sid);
    return r.status == 200 ? r.body : json();
  }
  // The answer of turn tid in a session detail; null when it has none.
  static json AnswerOf(const json& detail, const std::string& tid) {
    if (!detail.is_object()) return nullptr;
    for (const auto& t : detail["turns"]) {
      if (t.value("id", "") == tid) return t.contains("answer") ? t["answer"] : json();
    }
    return nullptr;
  }

  TempDir tmp{"tessiv-sync-devices"};
  Child llm, sync;
  std::string llmURL, syncURL;
  Device a{"A", TESSIV_BINARY, tmp.Join("a").string()};
  Device b{"B", TESSIV_BINARY, tmp.Join("b").string()};
};

TEST_F(SyncDevicesTest, AQuestionOnAShowsOnBWhichTakesItOver) {
  auto created = a.Api("POST", "/api/sessions", json{{"title", ""}});
  ASSERT_EQ(created.status, 200) << created.text;
  const std::string sid = created.body["id"];
  const auto sent = std::chrono::steady_clock::now();
  auto turn = a.Api("POST", "/api/sessions/" + sid + "/turns", json{{"text", "[slow] tell me a story"}});
  ASSERT_EQ(turn.status, 200) << turn.text;
  const std::string tid = turn.body["id"];

  // B learns of the session over the event stream while A is still answering.
  json onB;
  ASSERT_TRUE(Eventually([&] {
    onB = Detail(b, sid);
    return onB.is_object() && !onB["turns"].empty();
  }));
  const auto seen = std::chrono::steady_clock::now() - sent;
  std::fprintf(stderr, "B saw the question after %lld ms\n",
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(seen).count()));
  EXPECT_EQ(onB["readOnly"], true);
  EXPECT_EQ(onB["turns"][0]["id"], tid);
  EXPECT_EQ(AnswerOf(Detail(a, sid), tid).value("status", ""), "streaming") << "A's slow answer should still be running";

  // A question sent on B into A's session is refused or takes it over; the
  // explicit take-over with force always does.
  auto claim = b.Api("POST", "/api/sessions/" + sid + "/claim", json{{"force", true}});
  ASSERT_EQ(claim.status, 200) << claim.text;
  EXPECT_EQ(Detail(b, sid)["readOnly"], false);

  // A: read-only now, its running answer cut and kept as local output.
  json onA;
  ASSERT_TRUE(Eventually([&] {
    onA = Detail(a, sid);
    return onA.is_object() && onA["readOnly"] == true && onA.contains("localOutput") &&
           onA["localOutput"].contains(tid);
  })) << onA.dump();
  auto listA = a.Api("GET", "/api/sessions");
  ASSERT_EQ(listA.status, 200);
  bool fragment = false;
  for (const auto& s : listA.body.is_array() ? listA.body : listA.body.value("sessions", json::array())) {
    if (s.value("id", "") == sid) fragment = s.value("hasFragment", false);
  }
  EXPECT_TRUE(fragment) << listA.text;

  // A send on A is now refused or takes the session back; B's question
  // reaches A with its answer.
  auto next = b.Api("POST", "/api/sessions/" + sid + "/turns", json{{"text", "and now?"}});
  ASSERT_EQ(next.status, 200) << next.text;
  const std::string tid2 = next.body["id"];
  ASSERT_TRUE(Eventually([&] {
    json d = Detail(a, sid);
    json ans = AnswerOf(d, tid2);
    return ans.is_object() && ans.value("status", "") == "done";
  }, 20s));
}

}  // namespace
}  // namespace testsupport

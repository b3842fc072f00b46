/*
 * Drives the settings endpoints over HTTP against a fake LLM service and compares the answers with
 * what reaches memory and the key-value store. The fixture seeds the fake's address as the base
 * URL, so key checks go to the fake. Saves mostly go through one helper that checks the status and
 * returns the parsed body, while replies for key checks are queued on the fake before the request
 * that uses them.
 */
#include <nlohmann/json.hpp>

#include "core/chatsvr/core/app_fixture.h"
#include "testsupport/fake_llm.h"

namespace chatsvr {
namespace {

using nlohmann::json;
using testsupport::FakeReply;

class SettingsTest : public AppFixture {
 protected:
  // Start comes first because it yields the address that Prepare seeds; in the other order Prepare
  // would seed a base_url_ that is not yet filled in.
  void SetUp() override {
    base_url_ = llm_.Start();
    AppFixture::SetUp();
  }
  void Prepare(const std::string& dataDir) override { SeedKV(dataDir, {{"base_url", base_url_}}); }
  // A wrong status is reported but does not stop the test. The body is parsed either way, so
  // refusals must answer JSON too or the parse throws.
  json Put(const json& body, int want = 200) {
    auto r = DoAuth("PUT", "/api/settings", {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, want) << r.body;
    return json::parse(r.body);
  }
  testsupport::FakeLLM llm_;
  std::string base_url_;
};

TEST_F(SettingsTest, SaveRoundTripNeverShowsTheKey) {
  auto v = json::parse(DoAuth("GET", "/api/settings").body);
  EXPECT_EQ(v["hasKey"], false);
  EXPECT_EQ(v["model"], "vantrel-flash");
  EXPECT_EQ(v["safetyCheck"], true);
  EXPECT_EQ(v["autoStartSupported"], false);  // the test app has no facility
  EXPECT_EQ(v["deviceId"], app_->deviceID());
  EXPECT_EQ(v["server"], json({{"paired", false}, {"url", ""}, {"deviceId", ""}, {"kind", ""}}));

  auto saved = Put({{"apiKey", "  sk-secret  "},
                    {"baseUrl", " http://llm.example:8080/// "},
                    {"model", "m-2"},
                    {"thinking", true},
                    {"safetyCheck", false},
                    {"deviceName", "  laptop "}});
  EXPECT_EQ(saved["hasKey"], true);
  EXPECT_EQ(saved["baseUrl"], "http://llm.example:8080");
  EXPECT_EQ(saved["model"], "m-2");
  EXPECT_EQ(saved["thinking"], true);
  EXPECT_EQ(saved["search"], false);
  EXPECT_EQ(saved["safetyCheck"], false);
  EXPECT_EQ(saved["deviceName"], "laptop");
  // Searches the whole serialized answer, so the key would be found under any member name.
  EXPECT_EQ(saved.dump().find("sk-secret"), std::string::npos);
  EXPECT_EQ(app_->prefs().Get().APIKey, "sk-secret");
  EXPECT_EQ(app_->prefs().Device(), "laptop");

  // Absent members change nothing; a key and clearKey together end with none.
  EXPECT_EQ(Put(json::object())["model"], "m-2");
  // A blank key counts as no key given, so the stored "sk-secret" survives.
  EXPECT_EQ(Put({{"apiKey", "   "}})["hasKey"], true);
  EXPECT_EQ(Put({{"apiKey", "new"}, {"clearKey", true}})["hasKey"], false);
}

TEST_F(SettingsTest, RefusalsAndPartialSaves) {
  struct Case {
    json body;
    int status;
    std::string code;
  };
  Case cases[] = {
      {{{"baseUrl", "ftp://x"}}, 400, "BAD_URL"},
      {{{"baseUrl", "HTTP://x"}}, 400, "BAD_URL"},
      {{{"baseUrl", "http://"}}, 400, "BAD_URL"},
      {{{"baseUrl", "not a url"}}, 400, "BAD_URL"},
      {{{"autoStart", true}}, 400, "AUTO_START_UNSUPPORTED"},
      {{{"thinking", "yes"}}, 400, "BAD_REQUEST"},
  };
  for (const Case& c : cases) {
    auto r = Put(c.body, c.status);
    EXPECT_EQ(r["error"]["code"], c.code) << c.body.dump();
  }
  // Steps before a refusal stay stored; memory keeps the old values until
  // the next successful save.
  Put({{"model", "stored-anyway"}, {"autoStart", true}}, 400);
  EXPECT_EQ(app_->db().KV("model").value(), "stored-anyway");
  EXPECT_EQ(app_->prefs().Get().Model, "vantrel-flash");
  // An empty body writes no setting, yet its success is enough for memory to pick up the model
  // stored by the refused save.
  EXPECT_EQ(Put(json::object())["model"], "stored-anyway");
  EXPECT_EQ(DoAuth("PUT", "/api/settings", {{"Content-Type", "text/plain"}}, "{}").status, 415);
}

TEST_F(SettingsTest, VerifyMapsTheServiceAnswer) {
  struct Case {
    FakeReply reply;
    int status;
    std::string code;
  };
  // 401, 402 and 429 keep their status, while other failures become 502: a 503 is reported as
  // UPSTREAM_ERROR, a 404 as VERIFY_FAILED.
  std::vector<Case> cases = {
      {FakeReply::JSON(200, {{"data", json::array()}}), 200, ""},
      {FakeReply::Error(401, "bad key"), 401, "INVALID_KEY"},
      {FakeReply::Error(402, "no money"), 402, "INSUFFICIENT_BALANCE"},
      {FakeReply::Error(429, "slow down"), 429, "RATE_LIMITED"},
      {FakeReply::Error(503, "down"), 502, "UPSTREAM_ERROR"},
      {FakeReply::Error(404, "what"), 502, "VERIFY_FAILED"},
  };
  for (const Case& c : cases) {
    llm_.QueueModels(c.reply);
    auto r = DoAuth("POST", "/api/settings/verify", {}, R"({"apiKey":"k-1"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(json::parse(r.body)["error"]["code"], c.code);
      // rfind with start position 0 can match only at the front, so this is a prefix check.
      EXPECT_EQ(json::parse(r.body)["error"]["message"].get<std::string>().rfind("vantrel api: ", 0), 0u);
    }
  }
  // No key is stored in this test, so the bearer value can only have come from the request body.
  EXPECT_EQ(llm_.Requests("GET", "/models").back().headers.Get("Authorization"), "Bearer k-1");
  auto blank = DoAuth("POST", "/api/settings/verify", {}, R"({"apiKey":"  "})");
  EXPECT_EQ(json::parse(blank.body)["error"]["code"], "NO_API_KEY");
  EXPECT_FALSE(app_->prefs().Get().APIKey.size());  // verifying stores nothing
}

TEST_F(SettingsTest, VerifyGivesUpOnASilentService) {
  // The timeout is part of the tuning handed to StartApp, hence the restart. The fake answers
  // after 3000 ms against a limit of 300 ms, so the app gives up first.
  StopApp();
  Tuning t = FastTuning();
  t.verify_timeout = std::chrono::milliseconds(300);
  StartApp(t);
  llm_.QueueModels(FakeReply::JSON(200, {{"data", json::array()}}).After(3000));
  auto r = DoAuth("POST", "/api/settings/verify", {}, R"({"apiKey":"k-1"})");
  EXPECT_EQ(r.status, 504) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"]["code"], "VERIFY_TIMEOUT");
  EXPECT_TRUE(llm_.WaitIdle());  // the service call was abandoned, not left running
}

}  // namespace
}  // namespace chatsvr

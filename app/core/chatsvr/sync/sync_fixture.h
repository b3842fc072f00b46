// SyncFixture: an App (AppFixture) with a sync service over real HTTP, the
// fake or tessiv-sync behind the fake's relay, and the fake LLM service for
// suites whose sessions get answers; pairs the app as the web client does.
// The sync suites build their fixtures on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/chatsvr/core/app_fixture.h"
#include "core/chatsvr/sync/work_queue.h"
#include "testsupport/fake_llm.h"
#include "testsupport/fake_sync.h"
#include "testsupport/sync_backend.h"

namespace chatsvr {

class SyncFixture : public AppFixture {
 protected:
  // Starts svc at basePath: the fake itself, or relaying to a tessiv-sync
  // process with its data in this test's directory.
  void StartSyncService(testsupport::SyncBackend backend, const std::string& basePath = "") {
    testsupport::StartSyncBackend(backend, svc, svcProcess, TESSIV_SYNC_BINARY,
                                  dir_.path().string() + "/sync", basePath);
  }
  // Starts the fake LLM service answering every question "ok", and adds a
  // second device "Phone" to the sync service (phone holds its id).
  void StartLLMAndPhone() {
    llmURL = llm.Start();
    llm.SetDefaultMessages(testsupport::FakeReply::Stream(testsupport::TextAnswer({"ok"})));
    phone = svc.AddDevice("Phone");
  }
  // For Prepare: the settings that send the app's questions to the fake LLM
  // service.
  void SeedLLMSettings(const std::string& dataDir) {
    SeedKV(dataDir, {{"api_key", "k"}, {"base_url", llmURL}});
  }
  // The tuning of the sync suites: fast, with 5 s for each sync call.
  static Tuning SyncTestTuning() {
    Tuning t = FastTuning();
    t.sync_op_timeout = std::chrono::seconds(5);
    return t;
  }
  // Pairs the app with svc through POST /api/server/login.
  void PairApp() {
    auto r = DoAuth("POST", "/api/server/login", {{"Content-Type", "application/json"}},
                    nlohmann::json{{"url", svc.base_url()}, {"password", svc.password()}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // Waits until the app's event stream is open and the work it started
  // (the full pass of the first connection) is done.
  void WaitStreamAndIdle() {
    WaitFor([&] { return svc.OpenStreams() == 1; });
    Idle();
  }
  void Idle() { ASSERT_TRUE(app_->replicator().syncWork().WaitIdle(std::chrono::seconds(15))); }
  // Polls f every 10 ms; a test failure when it is still false after limit.
  template <typename F>
  void WaitFor(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "condition not met in time";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // A new empty session made through the local API; its id.
  std::string NewSession() {
    return nlohmann::json::parse(DoAuth("POST", "/api/sessions", {}, "{}").body)["id"];
  }
  // How many events of the type the queue received since it was
  // subscribed (or since the last count); empties the queue.
  static int Count(const std::shared_ptr<hub::Queue>& q, const std::string& type) {
    int n = 0;
    hub::Frame f;
    while (q->Pop(&f, base::Context::Background(), base::Clock::now()) == base::PopStatus::kItem) {
      n += nlohmann::json::parse(*f)["type"] == type;
    }
    return n;
  }
  // The service's copy of a turn; null when it lacks it.
  nlohmann::json RemoteTurn(const std::string& sid, const std::string& tid) {
    nlohmann::json s = svc.Session(sid);
    if (!s.is_object()) return nullptr;
    for (const nlohmann::json& t : s["turns"]) {
      if (t["id"] == tid) return t;
    }
    return nullptr;
  }

  testsupport::SyncProcess svcProcess;
  testsupport::FakeSync svc;
  testsupport::FakeLLM llm;
  std::string llmURL, phone;
};

}  // namespace chatsvr

// AppFixture: a real App on a temporary data directory and a free loopback
// port, with helpers that speak HTTP to it. Test-only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/chatsvr/core/app.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace chatsvr {

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartApp(); }
  void TearDown() override { StopApp(); }

  // Runs before the App is made: tests seed the database here.
  virtual void Prepare(const std::string& dataDir) {}

  // Writes key-value rows into the data directory's database.
  static void SeedKV(const std::string& dataDir,
                     const std::vector<std::pair<std::string, std::string>>& kv) {
    auto st = store::OpenStore(dataDir);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    for (const auto& [k, v] : kv) ASSERT_TRUE((*st)->SetKV(k, v));
    (void)(*st)->Close();
  }

  void StartApp(Tuning tuning = FastTuning()) {
    Config cfg;
    cfg.DataDir = dir_.path().string() + "/data";
    Prepare(cfg.DataDir);
    cfg.Port = testsupport::FreePort();
    cfg.DeviceName = "test-device";
    auto a = App::New(cfg, tuning);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    app_ = std::move(*a);
    run_ = base::WithCancel(base::Context::Background());
    auto st = app_->Start(run_.ctx);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  void StopApp() {
    if (!app_) return;
    run_.cancel();
    EXPECT_TRUE(app_->Close().has_value());
    app_.reset();
  }

  static Tuning FastTuning() {
    Tuning t;
    t.ping_interval = std::chrono::milliseconds(300);
    t.shutdown_grace = std::chrono::milliseconds(1000);
    // Long enough that a loaded machine does not cut a test client off
    // between connecting and sending its request.
    t.header_timeout = std::chrono::milliseconds(3000);
    return t;
  }

  testsupport::HttpClient Client() {
    auto c = testsupport::HttpClient::Connect(app_->port());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  // One request on a new connection.
  testsupport::HttpResponse Do(std::string_view method, std::string_view target,
                               testsupport::HeaderList headers = {}, std::string_view body = {}) {
    auto c = Client();
    auto r = c.Do(method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : testsupport::HttpResponse{};
  }

  // One authorized request (bearer token).
  testsupport::HttpResponse DoAuth(std::string_view method, std::string_view target,
                                   testsupport::HeaderList headers = {},
                                   std::string_view body = {}) {
    headers.emplace_back("Authorization", "Bearer " + app_->token());
    return Do(method, target, std::move(headers), body);
  }

  std::string Origin(std::string_view host) const {
    return "http://" + std::string(host) + ":" + std::to_string(app_->port());
  }

  testsupport::TempDir dir_;
  std::unique_ptr<App> app_;
  base::ContextWithCancel run_;
};

}  // namespace chatsvr

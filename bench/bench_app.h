// BenchApp: a real App on a data directory and a free loopback port, as the
// benchmark programs start it; it is stopped and closed when it goes away.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "core/chatsvr/core/app.h"
#include "testsupport/http_client.h"

namespace bench {

class BenchApp {
 public:
  // Makes and starts the App; prints the error and returns nullptr when it
  // cannot.
  static std::unique_ptr<BenchApp> Start(const std::string& dataDir) {
    chatsvr::Config cfg;
    cfg.DataDir = dataDir;
    cfg.Port = testsupport::FreePort();
    auto app = chatsvr::App::New(cfg);
    if (!app) {
      std::fprintf(stderr, "%s\n", app.error().Text().c_str());
      return nullptr;
    }
    std::unique_ptr<BenchApp> b(new BenchApp(std::move(*app)));
    if (auto r = b->app_->Start(b->run_.ctx); !r) {
      std::fprintf(stderr, "%s\n", r.error().Text().c_str());
      return nullptr;
    }
    return b;
  }

  ~BenchApp() { Stop(); }
  BenchApp(const BenchApp&) = delete;
  BenchApp& operator=(const BenchApp&) = delete;

  chatsvr::App& app() { return *app_; }
  int port() const { return app_->port(); }
  // The header that admits a benchmark's requests.
  testsupport::HeaderList Auth() const { return {{"Authorization", "Bearer " + app_->token()}}; }

  // Ends the App's run and closes it (the database included). Idempotent.
  void Stop() {
    run_.cancel();
    (void)app_->Close();
  }

 private:
  explicit BenchApp(std::unique_ptr<chatsvr::App> app)
      : app_(std::move(app)), run_(base::WithCancel(base::Context::Background())) {}

  std::unique_ptr<chatsvr::App> app_;
  base::ContextWithCancel run_;
};

}  // namespace bench

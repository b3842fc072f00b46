// SyncBackend: the sync service a test of the app's sync runs against, so
// that one set of cases holds for the fake and for the real service alike.
//   kFake     FakeSync with its own state.
//   kService  a tessiv-sync process on a fresh data directory, with FakeSync
//             in front relaying to it (faults, holds and the request log
//             still come from the fake; the state is the service's).
//   kServiceMultipart  the same, the service started with
//             -multipart-uploads (uploads as multipart forms).
// Suites take it as their parameter:
//   INSTANTIATE_TEST_SUITE_P(, MyTest, testing::Values(SyncBackend::kFake,
//       SyncBackend::kService), testsupport::SyncBackendName);
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/fake_sync.h"
#include "testsupport/sync_process.h"

namespace testsupport {

enum class SyncBackend { kFake, kService, kServiceMultipart };

inline std::string SyncBackendName(const ::testing::TestParamInfo<SyncBackend>& info) {
  switch (info.param) {
    case SyncBackend::kFake:
      return "Fake";
    case SyncBackend::kService:
      return "Service";
    case SyncBackend::kServiceMultipart:
      return "ServiceMultipart";
  }
  return "";
}

// Starts svc at basePath and returns its base URL; for kService it first
// starts the service binary on dataDir (which must not exist yet) and makes
// svc relay to it. Aborts when the service does not start.
inline std::string StartSyncBackend(SyncBackend backend, FakeSync& svc, SyncProcess& proc,
                                    const std::string& binary, const std::string& dataDir,
                                    const std::string& basePath = "") {
  if (backend != SyncBackend::kFake) {
    const std::string password = "secret of the tests";
    auto init = SyncProcess::Init(binary, dataDir, password);
    std::vector<std::string> flags;
    if (backend == SyncBackend::kServiceMultipart) flags.push_back("-multipart-uploads");
    auto url = init ? proc.Start(binary, dataDir, flags) : base::Result<std::string>(base::Fail(init.error()));
    if (!url) {
      std::fprintf(stderr, "tessiv-sync: %s\n", url.error().Text().c_str());
      std::abort();
    }
    svc.RelayTo(*url, password);
  }
  return svc.Start(basePath);
}

}  // namespace testsupport

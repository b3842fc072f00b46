// Config and Tuning: what the application is started with (the data
// directory, port, device name, auto start, the official sync service) and
// the knobs that tests shorten (the product uses the defaults).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/base/tasks.h"
#include "core/chatsvr/state/preferences.h"
#include "core/chatsvr/sync/sessionsvr/transfer.h"

namespace chatsvr {

inline constexpr int kDefaultPort = 5217;

struct Config {
  std::string DataDir;     // "" = ~/.tessiv/app
  int Port = 0;            // 0 = 5217
  std::string DeviceName;  // "" = the host name
  std::shared_ptr<chatsvr::AutoStart> AutoStart;
  // The official sync service's base URL; "" = the key-value entry
  // dev_official_sync_url when present, else the build setting.
  std::string OfficialSyncURL;
};

// Knobs that tests shorten; the product uses the defaults.
struct Tuning {
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds shutdown_grace{3000};
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds verify_timeout{20000};  // POST /api/settings/verify
  // Makes the threads of background tasks; empty: std::thread.
  base::TaskGroup::StartThread start_thread;
  std::chrono::milliseconds sync_request_timeout{60000};  // one sync service request
  std::chrono::milliseconds sync_call_timeout{20000};  // logins and account views
  // Limit of one replication call (a push, a pull, a claim); titles and
  // deletes use the smaller of this and 15 s.
  std::chrono::milliseconds sync_op_timeout{30000};
  // Workers of the replication queue (pushes, pulls, passes).
  int sync_workers = 4;
  // Test hook: runs inside Send after its checks, before the generation is
  // registered (the window an ownership change must not slip through).
  std::function<void(const std::string& sessionID)> send_window;
  // One transfer of attachment bytes: this much plus time at the floor rate.
  sessionsvr::TransferLimits transfer_limits;
  std::chrono::milliseconds delete_batch_timeout{60000};  // one sessions.deleteAll
  std::chrono::milliseconds delete_one_timeout{15000};    // one sessions.delete
  // Fault hook for tests: runs after a delete record (single or batch) is
  // stored and before anything is deleted locally.
  std::function<void(const std::string& id)> after_delete_record;
  // Test hook: runs in the start-up sweep of attachment files between
  // listing the folder and reading the records.
  std::function<void()> sweep_listed;
  // Test hook: runs in a pull after it found its client current, before it
  // writes what it fetched (the window a pairing change must not slip into).
  std::function<void(const std::string& sessionID)> pull_window;
  // Test hook: runs when a pairing change, having closed the old client,
  // finds the sync lock `name` held and is about to wait for it.
  std::function<void(const std::string& name)> pairing_lock_wait;
};

// Ids per sessions.deleteAll call.
inline constexpr size_t kDeleteBatchChunk = 500;

// The official sync service's base URL (a build setting).
std::string OfficialSyncURL();

}  // namespace chatsvr

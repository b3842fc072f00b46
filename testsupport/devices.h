// Devices: real tessiv processes (`-serve`) on data directories of their
// own, and the fake service processes they talk to, for tests that drive
// the program over its local API (several paired devices, restarts, kills).
//
// Every object here is used by one thread at a time; a Child kills its
// process (SIGKILL) when it goes away, so a failed test leaves nothing
// running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace testsupport {

// A child process.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv with standard error appended to errPath. With firstLine set,
  // waits (up to 15 s) for the first line the child prints on standard
  // output and stores it there; otherwise standard output is discarded.
  bool Spawn(const std::vector<std::string>& argv, const std::string& errPath,
             std::string* firstLine = nullptr);
  bool Running();
  // SIGKILL, then reaps it.
  void Kill();
  // SIGTERM, then SIGKILL after 5 s.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// A fake service process that prints its base URL first (fake_llm_server,
// fake_sync_server); "" when it did not start.
std::string StartService(Child& c, const std::vector<std::string>& argv, const std::string& errPath);

// One device: the program on its own data directory.
class Device {
 public:
  struct Reply {
    int status = 0;
    nlohmann::json body;  // null when the body is not JSON
    std::string text;
  };

  Device(std::string name, std::string program, std::string dataDir);
  const std::string& name() const { return name_; }
  const std::string& dataDir() const { return dataDir_; }
  int port() const { return port_; }
  std::string logPath() const { return dataDir_ + ".log"; }

  // Starts the program on a fresh free port and waits until it answers.
  bool Start();
  void Stop() { proc_.Stop(); }
  void Kill() { proc_.Kill(); }
  bool Running() { return proc_.Running(); }

  // One call of the local API (a connection of its own). A transport failure
  // gives status 0 with the error text.
  Reply Api(const std::string& method, const std::string& path,
            const std::optional<nlohmann::json>& body = std::nullopt,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Settings for the fake LLM service and pairing with a self-hosted sync
  // service; false (with the reply's text in *why) when refused.
  bool UseLLM(const std::string& baseURL, const std::string& key, std::string* why = nullptr);
  bool Pair(const std::string& syncURL, const std::string& password, std::string* why = nullptr);

 private:
  std::string name_, program_, dataDir_;
  int port_ = 0;
  std::string token_;
  Child proc_;
};

// Polls pred every 50 ms until it holds or timeout passes; returns pred's
// last value.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace testsupport

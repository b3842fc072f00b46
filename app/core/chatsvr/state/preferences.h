// Preferences: the user's settings (LLM key, base URL, model, switches), the
// device's display name, the interface language and the log-in auto start,
// read from the key-value table and kept in memory.
//
// Threads: any (handlers write, generations and sync clients read). Lock
// rules: one shared mutex, a leaf; never held across a store call.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/base/error.h"

namespace store {
class Store;
}

namespace chatsvr {

inline constexpr const char* kDefaultModel = "vantrel-flash";
inline constexpr const char* kDefaultLanguage = "zh-CN";

// The LLM service's default base URL (a build setting).
std::string DefaultBaseURL();

// Log-in auto start facility; absent (nullptr) where the platform has none.
class AutoStart {
 public:
  virtual ~AutoStart() = default;
  virtual base::Result<bool> Enabled() = 0;
  virtual base::Result<void> Set(bool on) = 0;
};

struct Settings {
  std::string APIKey;
  std::string BaseURL;
  std::string Model;
  bool Thinking = false;
  bool Search = false;
  bool SafetyCheck = true;
  std::string DeviceName;
};

class Preferences {
 public:
  // device: the display name in use (the stored "device_name" or, when none
  // could be stored, the proposal). Reads the settings and the language.
  Preferences(store::Store& store, std::shared_ptr<chatsvr::AutoStart> autoStart,
              std::string device);

  // Reads the settings from the key-value table again (after a save).
  void Reload();
  chatsvr::Settings Get() const;

  std::string Device() const;
  // Stores and uses a new display name (blank names are ignored).
  void SetDevice(const std::string& name);

  std::string Language() const;
  // Stores and uses a language tag (blank tags are ignored); true when it
  // changed.
  bool SetLanguage(const std::string& tag);

  // The platform's auto start, or nullptr.
  chatsvr::AutoStart* AutoStart() const { return autoStart_.get(); }
  // (on, supported).
  std::pair<bool, bool> AutoStartView() const;

 private:
  store::Store& store_;
  const std::shared_ptr<chatsvr::AutoStart> autoStart_;
  mutable std::shared_mutex mu_;  // guards the fields below
  chatsvr::Settings set_;
  std::string device_;
  std::string language_ = kDefaultLanguage;
};

}  // namespace chatsvr

/*
 * Serves settings from memory, so readers take a shared lock and never touch the store. The
 * constructor and Reload fill the cached settings from the key-value table, replacing empty values
 * with defaults. Setters trim their input, ignore blanks, and keep the store call outside the
 * lock.
 */
#include "core/chatsvr/state/preferences.h"

#include <mutex>

#include "core/base/strings.h"
#include "core/chatsvr/store/store.h"

namespace chatsvr {

std::string DefaultBaseURL() { return TESSIV_DEFAULT_LLM_BASE_URL; }

Preferences::Preferences(store::Store& store, std::shared_ptr<chatsvr::AutoStart> autoStart,
                         std::string device)
    : store_(store), autoStart_(std::move(autoStart)), device_(std::move(device)) {
  // Unreadable keys count as empty here.
  if (auto v = store_.KV("ui_language"); v && !v->empty()) language_ = *v;
  Reload();
}

void Preferences::Reload() {
  // A missing or unreadable key both come out as "", which the lines below turn into defaults.
  auto kv = [&](const char* k) { return store_.KV(k).value_or(""); };
  chatsvr::Settings s;
  s.APIKey = kv("api_key");
  s.BaseURL = kv("base_url");
  if (s.BaseURL.empty()) s.BaseURL = DefaultBaseURL();
  s.Model = kv("model");
  if (s.Model.empty()) s.Model = kDefaultModel;
  s.Thinking = kv("thinking") == "1";
  s.Search = kv("search") == "1";
  // On unless the stored value is exactly "0", so an absent key leaves the check on, whereas the
  // two switches above need an explicit "1".
  s.SafetyCheck = kv("safety_check") != "0";
  s.DeviceName = kv("device_name");
  // Taken only after the store reads; device_ below needs it, and readers see either the old
  // settings or the new ones whole.
  std::unique_lock lk(mu_);
  if (s.DeviceName.empty()) s.DeviceName = device_;
  set_ = std::move(s);
}

chatsvr::Settings Preferences::Get() const {
  std::shared_lock lk(mu_);
  return set_;
}

std::string Preferences::Device() const {
  std::shared_lock lk(mu_);
  return device_;
}

void Preferences::SetDevice(const std::string& name) {
  const std::string trimmed = base::TrimSpace(name);
  if (trimmed.empty()) return;
  (void)store_.SetKV("device_name", trimmed);
  std::unique_lock lk(mu_);
  device_ = trimmed;
}

std::string Preferences::Language() const {
  std::shared_lock lk(mu_);
  return language_.empty() ? kDefaultLanguage : language_;
}

bool Preferences::SetLanguage(const std::string& tag) {
  const std::string trimmed = base::TrimSpace(tag);
  if (trimmed.empty()) return false;
  {
    std::unique_lock lk(mu_);
    // Compared and replaced under one lock, so of two simultaneous calls with the same new tag
    // only one returns true.
    if (trimmed == language_) return false;
    language_ = trimmed;
  }
  (void)store_.SetKV("ui_language", trimmed);
  return true;
}

std::pair<bool, bool> Preferences::AutoStartView() const {
  if (!autoStart_) return {false, false};
  // A failed query shows as (false, true): supported, but not known to be on.
  auto on = autoStart_->Enabled();
  return {on.value_or(false), true};
}

}  // namespace chatsvr

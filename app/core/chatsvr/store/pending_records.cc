/*
 * Reads and writes the batch record as a JSON array of strings, skipping elements of other types.
 */
#include "core/chatsvr/store/pending_records.h"

#include <nlohmann/json.hpp>

namespace store::pending {

std::vector<std::string> DecodeBatch(std::string_view value) {
  std::vector<std::string> out;
  // With exceptions off, malformed text gives a discarded value, which is not an array and so
  // yields no ids.
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string EncodeBatch(const std::vector<std::string>& ids) { return nlohmann::json(ids).dump(); }

bool BatchNames(std::string_view value, std::string_view sid) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_array()) return false;
  for (const auto& v : j) {
    if (v.is_string() && v.get_ref<const std::string&>() == sid) return true;
  }
  return false;
}

}  // namespace store::pending

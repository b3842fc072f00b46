// The records of sync work that waits for the service, as key-value rows:
//
//   pending_create:<session id>  "1": the service may not have the session
//   pending_title:<session id>   the title a rename pushes
//   pending_delete:<session id>  "1": a local delete the service has not
//                                confirmed
//   pending_delete_batch         a JSON list of session ids deleted by a
//                                delete-all and not confirmed yet
//
// Their keys and the batch's encoding are spelled here and nowhere else;
// the store reads them inside its transactions, chatsvr::SyncJournal reads
// and writes them for everyone above.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace store::pending {

inline constexpr std::string_view kCreatePrefix = "pending_create:";
inline constexpr std::string_view kTitlePrefix = "pending_title:";
inline constexpr std::string_view kDeletePrefix = "pending_delete:";
inline constexpr std::string_view kBatchKey = "pending_delete_batch";

inline std::string CreateKey(std::string_view sid) { return std::string(kCreatePrefix).append(sid); }
inline std::string TitleKey(std::string_view sid) { return std::string(kTitlePrefix).append(sid); }
inline std::string DeleteKey(std::string_view sid) { return std::string(kDeletePrefix).append(sid); }

// The ids of a batch record; a record that does not decode names nothing.
std::vector<std::string> DecodeBatch(std::string_view value);
std::string EncodeBatch(const std::vector<std::string>& ids);
// True when the batch record names sid.
bool BatchNames(std::string_view value, std::string_view sid);

}  // namespace store::pending

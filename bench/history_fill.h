// Filling a data directory with a conversation history for the benchmarks:
// sessions of answered turns (a question of about 100 characters, an answer
// of about 1.5 KB, as a chat of text answers has them), written straight
// into a new database in one transaction.
#pragma once

#include <string>

namespace bench {

struct History {
  int sessions = 0;          // sessions of `turns` answered turns each
  int turns = 5;
  int longSessionTurns = 0;  // one more session of this many turns; 0 = none
};

// The id of the long session.
inline constexpr const char* kLongSessionID = "LONG0000000000000000000000";

// Creates dataDir/chatsvr.db with the application's schema and the history;
// false (after a message on stderr) on failure.
bool FillHistory(const std::string& dataDir, const History& h);

}  // namespace bench

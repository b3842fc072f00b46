// Filling a data directory with a conversation history for the benchmarks:
// sessions of answered turns (a question of about 100 characters, an answer
// of about 1.5 KB, as a chat of text answers has them), written straight
// into a new database in one transaction.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct History {
  int sessions = 0;          // sessions of `turns` answered turns each
  int turns = 5;
  int longSessionTurns = 0;  // one more session of this many turns; 0 = none
};

// The id of the long session.
inline constexpr const char* kLongSessionID = "LONG0000000000000000000000";

// Creates dataDir/chatsvr.db with the application's schema and the history,
// all of it owned by the device "dev" (the stored device id); false (after a
// message on stderr) on failure.
bool FillHistory(const std::string& dataDir, const History& h);

// Leaves n turns without an answer, as a kill during n running answers does:
// a new turn (so the newest id) after the last turn of each of the n most
// recently updated sessions. Their ids; empty (after a message) on failure.
std::vector<std::string> LeaveOpenTurns(const std::string& dataDir, int n);

// How many of the turns have an answer with status "aborted"; -1 on failure.
int AbortedAnswers(const std::string& dataDir, const std::vector<std::string>& turnIDs);

}  // namespace bench

// The turn walk of an import: turns the messages of an import document into
// turns (one per assistant reply of a user message, or one without answer),
// their answers and the branch selections, in the order a depth-first walk
// from the roots meets them.
//
// The walk keeps its own stack, so a chain of any length (a hostile document
// may hold 100,000 messages in one line) needs no call-stack depth, and it
// uses each message at most once: parent cycles, repeated ids and replies
// reachable along two paths are met once and then skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/chatsvr/import/document.h"
#include "core/model/records.h"

namespace chatsvr {

// Where the walk writes. The import runs it inside one store transaction;
// tests record the calls.
class ImportWriter {
 public:
  virtual ~ImportWriter() = default;
  // The question attachments for a user message's files, in order.
  virtual base::Result<std::vector<model::Attachment>> Attachments(
      const std::vector<ImportFile>& files) = 0;
  // Stores the turn and, when it has one, its answer.
  virtual base::Result<void> PutTurn(const model::Turn& t) = 0;
  // Shows child under parent (replacing an earlier choice).
  virtual base::Result<void> SetSelection(const std::string& parentTurnID,
                                          const std::string& childTurnID) = 0;
};

struct WalkOptions {
  std::string sessionID;
  int64_t now = 0;                      // the import time
  std::function<std::string()> newID;   // turn ids
  bool keepTurns = false;               // return the made turns (for a push)
};

struct WalkResult {
  size_t turnCount = 0;
  std::vector<model::Turn> turns;  // in the order made, when keepTurns
};

// Walks every root in document order: each user message without parent, or,
// when there is none, the first user message. Reply blocks are moved out of
// messages. The first error of the writer ends the walk; no user message at
// all is 400 "EMPTY_IMPORT" "archive contains no user messages".
base::Result<WalkResult> WalkImport(std::vector<ImportMessage>& messages, const WalkOptions& opt,
                                    ImportWriter& w);

// A document's reply status as an answer status: "done" for "done" or
// "finished" in any letter case, else "aborted".
std::string importAnswerStatus(std::string_view status);

}  // namespace chatsvr

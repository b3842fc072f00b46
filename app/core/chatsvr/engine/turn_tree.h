// The turn tree of a session: which branch is visible, the chain from the
// root to a turn, and where a new question goes. Pure functions over the
// turns of one session in store order (creation time, then id).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/base/error.h"
#include "core/model/records.h"

namespace chatsvr {

// The parent id of a turn at the root of the tree.
inline constexpr const char* kRootTurn = "0";

using Selections = std::map<std::string, std::string>;  // parent id -> chosen child id

// The visible branch, root first: at each parent the selected child when it
// really is a child, else the newest child (greatest CreatedAt, then id).
// Stops at a cycle in damaged data.
std::vector<model::Turn> visiblePath(const std::vector<model::Turn>& turns,
                                     const Selections* selections);

// The turns from the root down to id (id last); empty for an unknown id. A
// chain broken by a missing parent starts at the last turn found.
std::vector<model::Turn> chain(const std::vector<model::Turn>& turns, const std::string& id);

// Where a new question goes and what it holds.
struct ResolvedTurn {
  std::string parent;
  std::string text;
  std::vector<model::Attachment> attachments;
  int64_t createdAt = 0;
};

// Places a question: a retry becomes a sibling of the retried turn with its
// question; an edit a sibling of the edited turn with the new text (and the
// old attachments when the request brings none); otherwise the child of the
// last visible turn.
base::Result<ResolvedTurn> resolveTurn(const std::vector<model::Turn>& turns,
                                       const Selections& selections, const std::string& text,
                                       const std::string& retryOf, const std::string& editOf,
                                       const std::vector<model::Attachment>& attachments);

}  // namespace chatsvr

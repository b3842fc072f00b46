/*
 * Treats the turns of a session as a tree linked by ParentTurnID. visiblePath walks down from
 * kRootTurn, taking one child per parent; chain climbs from a turn towards the root and reverses
 * what it gathered. resolveTurn uses visiblePath to hang a new question under the last visible
 * turn, while a retry or an edit takes the parent of the turn it names. The lookup maps live for
 * one call and hold pointers into the caller's vector; the results are copies.
 */
#include "core/chatsvr/engine/turn_tree.h"

#include <set>
#include <unordered_map>

#include "core/apierr/apierr.h"
#include "core/model/id.h"

namespace chatsvr {

std::vector<model::Turn> visiblePath(const std::vector<model::Turn>& turns,
                                     const Selections* selections) {
  // A turn whose parent is missing lands under a key the walk never looks up, so it is left out of
  // the path.
  std::unordered_map<std::string, std::vector<const model::Turn*>> children;
  for (const model::Turn& t : turns) children[t.ParentTurnID].push_back(&t);

  std::vector<model::Turn> path;
  std::set<std::string> visited;
  std::string cursor = kRootTurn;
  for (;;) {
    auto it = children.find(cursor);
    if (it == children.end() || it->second.empty()) break;
    const model::Turn* chosen = nullptr;
    if (selections != nullptr) {
      if (auto sel = selections->find(cursor); sel != selections->end()) {
        for (const model::Turn* c : it->second) {
          if (c->ID == sel->second) chosen = c;
        }
      }
    }
    if (chosen == nullptr) {
      // The id breaks ties on CreatedAt, which keeps the choice independent of the order of turns.
      for (const model::Turn* c : it->second) {
        if (chosen == nullptr || c->CreatedAt > chosen->CreatedAt ||
            (c->CreatedAt == chosen->CreatedAt && c->ID > chosen->ID)) {
          chosen = c;
        }
      }
    }
    // An id enters the path at most once, which bounds the loop when parents form a cycle.
    if (!visited.insert(chosen->ID).second) break;
    path.push_back(*chosen);
    cursor = chosen->ID;
  }
  return path;
}

std::vector<model::Turn> chain(const std::vector<model::Turn>& turns, const std::string& id) {
  std::unordered_map<std::string, const model::Turn*> byID;
  // When an id repeats, the later turn overwrites the earlier one.
  for (const model::Turn& t : turns) byID[t.ID] = &t;
  std::vector<model::Turn> out;
  std::set<std::string> visited;
  std::string cur = id;
  while (!cur.empty() && cur != kRootTurn && !visited.contains(cur)) {
    auto it = byID.find(cur);
    if (it == byID.end()) break;
    visited.insert(cur);
    out.push_back(*it->second);
    cur = it->second->ParentTurnID;
  }
  return {out.rbegin(), out.rend()};
}

base::Result<ResolvedTurn> resolveTurn(const std::vector<model::Turn>& turns,
                                       const Selections& selections, const std::string& text,
                                       const std::string& retryOf, const std::string& editOf,
                                       const std::vector<model::Attachment>& attachments) {
  ResolvedTurn r;
  r.createdAt = model::NowMS();
  auto find = [&](const std::string& id) -> const model::Turn* {
    for (const model::Turn& t : turns) {
      if (t.ID == id) return &t;
    }
    return nullptr;
  };
  if (!retryOf.empty()) {
    if (!editOf.empty()) {
      return base::Fail(
          apierr::New(400, "BAD_REQUEST", "retryOf and editOf are mutually exclusive"));
    }
    const model::Turn* t = find(retryOf);
    if (t == nullptr) return base::Fail(apierr::New(404, "TURN_NOT_FOUND", "turn not found"));
    // Sharing the parent is what makes the retry a sibling; the text and attachments passed in are
    // ignored.
    r.parent = t->ParentTurnID;
    r.text = t->Q.Text;
    r.attachments = t->Q.Attachments;
    return r;
  }
  if (!editOf.empty()) {
    const model::Turn* t = find(editOf);
    if (t == nullptr) return base::Fail(apierr::New(404, "TURN_NOT_FOUND", "turn not found"));
    r.parent = t->ParentTurnID;
    r.text = text;
    r.attachments = attachments.empty() ? t->Q.Attachments : attachments;
    return r;
  }
  auto path = visiblePath(turns, &selections);
  // The first question of a session has no path to extend and goes to the root.
  r.parent = path.empty() ? kRootTurn : path.back().ID;
  r.text = text;
  r.attachments = attachments;
  return r;
}

}  // namespace chatsvr

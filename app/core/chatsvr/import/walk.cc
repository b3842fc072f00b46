#include "core/chatsvr/import/walk.h"

#include <optional>
#include <unordered_map>

#include "core/apierr/apierr.h"
#include "core/httpx/http.h"

namespace chatsvr {
namespace {

using Index = std::unordered_map<std::string_view, std::vector<uint32_t>>;

const std::vector<uint32_t>& ChildrenOf(const Index& idx, std::string_view id) {
  static const std::vector<uint32_t> none;
  auto it = idx.find(id);
  return it == idx.end() ? none : it->second;
}

}  // namespace

std::string importAnswerStatus(std::string_view status) {
  if (httpx::EqualFold(status, "done") || httpx::EqualFold(status, "finished")) {
    return std::string(model::kStatusDone);
  }
  return std::string(model::kStatusAborted);
}

base::Result<WalkResult> WalkImport(std::vector<ImportMessage>& messages, const WalkOptions& opt,
                                    ImportWriter& w) {
  const size_t n = messages.size();
  // Children by parent id, every role, in document order. The keys point
  // into messages, which does not change size from here on.
  Index children;
  for (uint32_t i = 0; i < n; ++i) {
    if (messages[i].ParentID) children[*messages[i].ParentID].push_back(i);
  }
  std::vector<uint32_t> roots;
  std::optional<uint32_t> firstUser;
  for (uint32_t i = 0; i < n; ++i) {
    if (messages[i].Role != "user") continue;
    if (!firstUser) firstUser = i;
    if (!messages[i].ParentID) roots.push_back(i);
  }
  if (!firstUser) {
    return base::Fail(apierr::New(400, "EMPTY_IMPORT", "archive contains no user messages"));
  }
  if (roots.empty()) roots.push_back(*firstUser);

  // Assistant message id -> the turn made for it (a later reply with the
  // same id wins, as the parent lookup of its questions sees it).
  std::unordered_map<std::string_view, std::string> turnOf;
  // A message is queued (user) or made into a turn (assistant) once.
  std::vector<bool> used(n, false);
  WalkResult out;
  std::vector<uint32_t> stack;
  std::vector<uint32_t> replies, next;

  for (uint32_t root : roots) {
    if (used[root]) continue;
    used[root] = true;
    stack.push_back(root);
    while (!stack.empty()) {
      const ImportMessage& u = messages[stack.back()];
      stack.pop_back();

      std::string parent(model::kRootParentID);
      if (u.ParentID) {
        if (auto it = turnOf.find(*u.ParentID); it != turnOf.end()) parent = it->second;
      }
      auto atts = w.Attachments(u.Files);
      if (!atts) return base::Fail(atts.error());

      replies.clear();
      for (uint32_t c : ChildrenOf(children, u.ID)) {
        if (messages[c].Role == "assistant" && !used[c]) {
          used[c] = true;
          replies.push_back(c);
        }
      }

      model::Turn t;
      t.SessionID = opt.sessionID;
      t.ParentTurnID = parent;
      t.Q.Text = u.Content;
      t.Q.CreatedAt = u.CreatedAt;
      t.CreatedAt = u.CreatedAt != 0 ? u.CreatedAt : opt.now;
      std::string chosen;
      auto store = [&](model::Turn& made) -> base::Result<void> {
        if (auto r = w.PutTurn(made); !r) return r;
        out.turnCount++;
        if (opt.keepTurns) out.turns.push_back(std::move(made));
        return {};
      };
      if (replies.empty()) {
        t.ID = opt.newID();
        t.Q.Attachments = std::move(*atts);
        chosen = t.ID;
        if (auto r = store(t); !r) return base::Fail(r.error());
      }
      for (size_t k = 0; k < replies.size(); ++k) {
        ImportMessage& r = messages[replies[k]];
        model::Turn made = t;
        made.ID = opt.newID();
        made.Q.Attachments = *atts;
        model::Answer a;
        a.Status = importAnswerStatus(r.Status);
        a.Blocks = std::move(r.Blocks);
        a.Thinking = r.Thinking;
        a.Search = r.Search;
        a.StopReason = r.StopReason;
        a.Model = r.Model;
        a.CreatedAt = r.CreatedAt != 0 ? r.CreatedAt : u.CreatedAt;
        made.Answer = std::move(a);
        turnOf[r.ID] = made.ID;
        if (u.SelectedChildID && *u.SelectedChildID == r.ID) chosen = made.ID;
        // With no reply named, the last one made is shown.
        if (k + 1 == replies.size() && chosen.empty()) chosen = made.ID;
        if (auto res = store(made); !res) return base::Fail(res.error());
      }
      if (auto r = w.SetSelection(parent, chosen); !r) return base::Fail(r.error());

      // Questions under the replies, in reply order then document order; the
      // stack gets them reversed so they are walked in that order.
      next.clear();
      for (uint32_t rep : replies) {
        for (uint32_t c : ChildrenOf(children, messages[rep].ID)) {
          if (messages[c].Role == "user" && !used[c]) {
            used[c] = true;
            next.push_back(c);
          }
        }
      }
      stack.insert(stack.end(), next.rbegin(), next.rend());
    }
  }
  return out;
}

}  // namespace chatsvr

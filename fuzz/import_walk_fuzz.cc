// The import of a conversation from outside: an import document posted to
// the API, or a share site's answer mapped into one, then the turn walk.
//
// Input: byte 0 picks the form (even: an import document, odd: a share
// answer envelope); the rest is JSON text. Besides crashes and stack
// exhaustion it checks what the store relies on: every turn's parent is the
// root or a turn made before it, no turn id repeats, the walk uses each message
// at most once (no more turns than messages), and a selection names a parent and a child that
// exist with the child under that parent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/chatsvr/import/document.h"
#include "core/chatsvr/import/share.h"
#include "core/chatsvr/import/walk.h"
#include "core/model/records.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "import walk: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Records the walk's writes and checks each against what came before.
class CheckingWriter : public chatsvr::ImportWriter {
 public:
  base::Result<std::vector<model::Attachment>> Attachments(
      const std::vector<chatsvr::ImportFile>&) override {
    return std::vector<model::Attachment>{};
  }
  base::Result<void> PutTurn(const model::Turn& t) override {
    if (parents_.contains(t.ID)) Fail("turn id repeated", t.ID);
    if (t.ParentTurnID != model::kRootParentID && !parents_.contains(t.ParentTurnID)) {
      Fail("parent not made before its child", t.ID + " under " + t.ParentTurnID);
    }
    parents_[t.ID] = t.ParentTurnID;
    return {};
  }
  base::Result<void> SetSelection(const std::string& parent, const std::string& child) override {
    auto it = parents_.find(child);
    if (it == parents_.end()) Fail("selection of an unknown child", child);
    if (it->second != parent) Fail("selection under another parent", child + " under " + parent);
    return {};
  }
  size_t turns() const { return parents_.size(); }

 private:
  std::map<std::string, std::string> parents_;  // turn id -> parent turn id
};

void Walk(chatsvr::ImportSessionRequest& doc) {
  const size_t messages = doc.Messages.size();
  int next = 0;
  chatsvr::WalkOptions opt;
  opt.sessionID = "s";
  opt.now = 1;
  opt.newID = [&next] { return "t" + std::to_string(next++); };
  CheckingWriter w;
  auto r = chatsvr::WalkImport(doc.Messages, opt, w);
  if (!r) return;
  if (r->turnCount != w.turns()) Fail("turn count differs from the turns written", std::to_string(r->turnCount));
  if (w.turns() > messages) Fail("more turns than messages", std::to_string(w.turns()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto j = chatsvr::ParseJSONLimited(text);
  if (!j) return 0;
  if (data[0] % 2 == 0) {
    auto doc = chatsvr::ImportRequestFromJSON(*j);
    if (doc) Walk(*doc);
    return 0;
  }
  auto content = chatsvr::decodeOfficialShare(*j);
  if (!content) return 0;
  auto share = chatsvr::buildOfficialShareImport(content->title, content->messages, 1000);
  if (share) Walk(share->doc);
  return 0;
}

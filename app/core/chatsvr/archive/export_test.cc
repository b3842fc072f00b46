// Export through the local API of a real App: one conversation out and in
// again (a table of trees), and the whole-history archive restored on a
// second App.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/chatsvr/archive/zip_test_reader.h"
#include "core/chatsvr/core/app_fixture.h"
#include "core/chatsvr/store/batch.h"
#include "core/model/id.h"
#include "testsupport/bytes_reader.h"

namespace chatsvr {
namespace {

using nlohmann::json;

// One turn of a tree to build: an answer unless status is "".
struct T {
  // Ids are local to the tree, with "0" for the root. Build puts the session id in front of the
  // others.
  std::string id, parent, q;
  std::vector<json> blocks = {json{{"type", "text"}, {"text", "answer"}}};
  std::string status = "done";
  std::string stop;
  std::vector<std::string> files;  // names of attachments (bytes: "bytes of " + name)
  bool thinking = false, search = false;
  int64_t at = 0;
};

struct Tree {
  std::string name;
  std::vector<T> turns;
  // Parent id to the id of the child shown, in the tree's local ids. A parent without an entry
  // shows its newest child.
  std::map<std::string, std::string> sel;
};

json Text(std::string s) { return {{"type", "text"}, {"text", std::move(s)}}; }

// Order matters at both ends: the refusal test takes the first tree and expects its name as the
// Markdown title, and the archive test drops the last one, which must stay the long chain.
std::vector<Tree> Trees() {
  std::vector<Tree> out;
  // Three answers to one question, with the middle one selected although c is newer. Follow-ups
  // hang under both b and c, so an import that attached them to the wrong version would change the
  // shape.
  out.push_back({"versions of one turn",
                 {{.id = "a", .parent = "0", .q = "Q1", .blocks = {Text("v1")}, .at = 1},
                  {.id = "b", .parent = "0", .q = "Q1", .blocks = {Text("v2")}, .at = 2},
                  {.id = "c", .parent = "0", .q = "Q1", .blocks = {Text("v3")}, .at = 3},
                  {.id = "d", .parent = "b", .q = "under v2", .at = 4},
                  {.id = "e", .parent = "c", .q = "under v3", .at = 5}},
                 {{"0", "b"}}});
  // Under a, the turns c and d repeat one wording and are versions of each other, while b is a
  // separate edit.
  out.push_back({"edits that branch",
                 {{.id = "a", .parent = "0", .q = "start", .at = 1},
                  {.id = "b", .parent = "a", .q = "first wording", .at = 2},
                  {.id = "c", .parent = "a", .q = "second wording", .at = 3},
                  {.id = "d", .parent = "a", .q = "second wording", .blocks = {Text("again")}, .at = 4},
                  {.id = "e", .parent = "b", .q = "deeper", .at = 5}},
                 {{"a", "b"}}});  // the oldest edit shown
  // Covers an aborted answer that kept its partial text, a stopped one and a turn with no answer
  // at all. No selection is needed, as each parent has one child.
  out.push_back({"failed, stopped and unanswered",
                 {{.id = "a", .parent = "0", .q = "fails", .blocks = {Text("half")}, .status = "aborted", .at = 1},
                  {.id = "b", .parent = "a", .q = "stopped", .blocks = {Text("cut")}, .stop = "user_stopped", .at = 2},
                  {.id = "c", .parent = "b", .q = "no answer yet", .status = "", .at = 3}},
                 {}});
  // The signature, the citation and the tool call must all come back unchanged, because Shape
  // compares the blocks as whole JSON values.
  out.push_back({"thinking, citations, Chinese and emoji",
                 {{.id = "a", .parent = "0", .q = "你好 👋 什么是 $e^{i\\pi}$?",
                   .blocks = {json{{"type", "thinking"}, {"thinking", "想一想 🤔"}, {"signature", "sig"}},
                              json{{"type", "text"}, {"text", "答案是 −1 ✅"},
                                   {"citations", json::array({json{{"type", "web_search_result_location"},
                                                                   {"url", "https://example.org/e"},
                                                                   {"title", "欧拉"}, {"cited_text", "e"}}})}},
                              json{{"type", "server_tool_use"}, {"id", "tu1"}, {"name", "web_search"},
                                   {"input", {{"query", "euler"}}}}},
                   .thinking = true, .search = true, .at = 1}},
                 {}});
  // Both versions name the same two files. Build saves each name once, so the two turns refer to
  // the same attachment records.
  out.push_back({"attachments",
                 {{.id = "a", .parent = "0", .q = "look", .files = {"photo.png", "notes.pdf"}, .at = 1},
                  {.id = "b", .parent = "0", .q = "look", .blocks = {Text("v2")}, .files = {"photo.png", "notes.pdf"}, .at = 2}},
                 {{"0", "a"}}});
  Tree chain{"a chain of 10,000 turns", {}, {}};
  // Every turn is the only child of the one before, so the tree is 10,000 levels deep and code
  // that recursed once per level would need as many stack frames.
  for (int i = 0; i < 10000; ++i) {
    chain.turns.push_back({.id = "t" + std::to_string(i), .parent = i == 0 ? "0" : "t" + std::to_string(i - 1),
                           .q = "question " + std::to_string(i), .blocks = {Text("answer " + std::to_string(i))},
                           .at = i + 1});
  }
  out.push_back(std::move(chain));
  return out;
}

// Binary mode keeps the bytes as they are on every platform. A file that cannot be opened reads as
// an empty string.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testsupport::BytesReader;

// Writes a tree as a new session of app; the turn ids of the tree are
// prefixed to stay unique across trees.
std::string Build(App& app, const Tree& tree) {
  const std::string sid = model::NewID();
  model::Session s{.ID = sid, .Title = tree.name, .OwnerID = app.deviceID(), .CreatedAt = 10,
                   .UpdatedAt = 20, .SyncState = "local"};
  EXPECT_TRUE(app.db().CreateSession(s));
  // Saved attachments by file name, filled before the transaction starts so that the turns written
  // in it can refer to finished records.
  std::map<std::string, model::Attachment> files;
  for (const T& t : tree.turns) {
    for (const std::string& f : t.files) {
      if (files.contains(f)) continue;
      BytesReader r("bytes of " + f);
      auto a = app.attachments().Save(sid, f, f.ends_with(".png") ? "image/png" : "application/pdf", r,
                                      static_cast<int64_t>(("bytes of " + f).size()));
      EXPECT_TRUE(a) << a.error().Text();
      files[f] = *a;
    }
  }
  // The root marker "0" must stay as it is, or the first turns would have a parent that does not
  // exist. Any other id such as "a" becomes "<sid>-a".
  auto id = [&](const std::string& x) { return x == "0" ? x : sid + "-" + x; };
  // The first write that fails ends the lambda with its error, which the check after it reports.
  auto ok = store::InTransaction(app.db(), [&](store::Tx& tx) -> base::Result<void> {
    for (const T& t : tree.turns) {
      model::Turn turn;
      turn.ID = id(t.id);
      turn.SessionID = sid;
      turn.ParentTurnID = id(t.parent);
      turn.Q.Text = t.q;
      turn.Q.CreatedAt = t.at;
      turn.CreatedAt = t.at;
      for (const std::string& f : t.files) turn.Q.Attachments.push_back(files[f]);
      if (auto r = tx.UpsertTurn(turn); !r) return r;
      // The turn itself is already stored at this point, so an empty status leaves a question
      // without an answer.
      if (t.status.empty()) continue;
      model::Answer a{.Status = t.status, .StopReason = t.stop, .Blocks = t.blocks, .Model = "m-1",
                      .Thinking = t.thinking, .Search = t.search, .CreatedAt = t.at};
      if (auto r = tx.PutAnswer(turn.ID, store::kAnswerLocal, a); !r) return r;
    }
    for (const auto& [p, c] : tree.sel) {
      if (auto r = tx.SetSelection(sid, id(p), id(c)); !r) return r;
    }
    return {};
  });
  EXPECT_TRUE(ok) << ok.error().Text();
  return sid;
}

// A value for a session's tree that ignores ids and times: per turn its
// question, attachments (with their bytes), answer and whether it is the
// child shown, with its children's values in sorted order; children come
// before parents, so a chain of any length needs no recursion.
std::string Shape(App& app, const std::string& sid) {
  auto turns = app.db().Turns(sid);
  auto sel = app.db().Selections(sid);
  EXPECT_TRUE(turns && sel);
  // These maps hold pointers into *turns, which must not be changed while they are in use.
  std::map<std::string, std::vector<const model::Turn*>> kids;
  std::map<std::string, const model::Turn*> byID;
  for (const model::Turn& t : *turns) {
    kids[t.ParentTurnID].push_back(&t);
    byID[t.ID] = &t;
  }
  // The selection wins if it names one of the children. Otherwise the newest child is shown, and
  // the larger id decides between equal times. In the first tree b is shown because it is
  // selected; without that entry it would be c, with time 3.
  auto shown = [&](const std::string& parent) {
    const model::Turn* best = nullptr;
    for (const model::Turn* c : kids[parent]) {
      if (sel->contains(parent) && sel->at(parent) == c->ID) return c;
      if (!best || c->CreatedAt > best->CreatedAt || (c->CreatedAt == best->CreatedAt && c->ID > best->ID)) best = c;
    }
    return best;
  };
  // Depth of every turn, to go from the leaves up.
  std::vector<std::pair<int, const model::Turn*>> order;
  std::map<std::string, int> depth;
  // An explicit stack replaces recursion. Only turns that can be reached from "0" get into
  // `order`.
  std::vector<std::string> stack = {"0"};
  depth["0"] = 0;
  while (!stack.empty()) {
    std::string p = stack.back();
    stack.pop_back();
    for (const model::Turn* c : kids[p]) {
      depth[c->ID] = depth[p] + 1;
      order.push_back({depth[c->ID], c});
      stack.push_back(c->ID);
    }
  }
  // Deepest first, so that all children of a turn have left their values in childValues before the
  // turn itself is hashed. The order within one depth does not matter, as the values are sorted
  // before use.
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::map<std::string, size_t> value;  // turn id -> hash of its subtree
  std::map<std::string, std::vector<size_t>> childValues;
  for (const auto& [d, t] : order) {
    // Both pointers come from the same *turns, so comparing addresses is enough to tell whether
    // this is the shown child.
    json own = {{"q", t->Q.Text}, {"shown", shown(t->ParentTurnID) == t}};
    for (const model::Attachment& a : t->Q.Attachments) {
      auto rec = app.db().Attachment(a.ID);
      // The bytes are read back from the stored file, so a copy with the right name but other
      // content differs. A record that is not found gives "?", which no file saved by Build
      // contains.
      own["files"].push_back({a.Name, a.MIME, a.Size, a.IsImage, rec ? ReadBytes(rec->Path) : "?"});
    }
    // A turn without an answer has no "a" key, which keeps it distinct from one whose answer is
    // empty.
    if (t->Answer) {
      own["a"] = {t->Answer->Status, t->Answer->StopReason, t->Answer->Blocks, t->Answer->Thinking,
                  t->Answer->Search, t->Answer->Model};
    }
    auto& cv = childValues[t->ID];
    // Sorting removes the order of siblings, which may differ between two copies of a tree.
    std::sort(cv.begin(), cv.end());
    std::string text = own.dump();
    // The text hashed is the turn's own JSON followed by its children's hashes, as in own|h1|h2,
    // so a change anywhere below reaches the root.
    for (size_t v : cv) text += "|" + std::to_string(v);
    // std::hash promises equal results only within one run of the program. These values can be
    // compared with each other but not written into the test as constants.
    value[t->ID] = std::hash<std::string>{}(text);
    childValues[t->ParentTurnID].push_back(value[t->ID]);
  }
  auto& roots = childValues["0"];
  std::sort(roots.begin(), roots.end());
  // The count stands in front so that turns the walk did not reach from the root still make two
  // shapes differ.
  std::string out = std::to_string(turns->size());
  for (size_t v : roots) out += "|" + std::to_string(v);
  return out;
}

class ExportTest : public AppFixture {
 protected:
  // Each request opens its own connection with the token of the app passed in, since the restore
  // test talks to two apps at once.
  testsupport::HttpResponse Post(App& app, const std::string& path, const std::string& body) {
    auto c = testsupport::HttpClient::Connect(app.port());
    EXPECT_TRUE(c);
    auto r = c->Do("POST", path, {{"Authorization", "Bearer " + app.token()}, {"Content-Type", "application/json"}},
                   body, std::chrono::seconds(120));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::HttpResponse{};
  }
  testsupport::HttpResponse Get(App& app, const std::string& path) {
    auto c = testsupport::HttpClient::Connect(app.port());
    EXPECT_TRUE(c);
    auto r = c->Do("GET", path, {{"Authorization", "Bearer " + app.token()}}, "", std::chrono::seconds(120));
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : testsupport::HttpResponse{};
  }
  // A failed read counts as 0.
  size_t SessionCount(App& app) {
    auto all = app.db().Sessions();
    return all ? all->size() : 0;
  }
};

TEST_F(ExportTest, JSONExportImportsBackAsTheSameTree) {
  for (const Tree& tree : Trees()) {
    SCOPED_TRACE(tree.name);
    const std::string sid = Build(*app_, tree);
    auto res = Get(*app_, "/api/sessions/" + sid + "/export?format=json");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(res.Header("Content-Disposition").starts_with("attachment; filename=\"")) << res.Header("Content-Disposition");

    // The body goes back unchanged, without a sourceId added, and has to become a second session
    // even though the original is still there.
    auto imported = Post(*app_, "/api/sessions/import", res.body);
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
    const std::string copy = json::parse(imported.body)["session"]["id"];
    EXPECT_NE(copy, sid);
    EXPECT_EQ(Shape(*app_, copy), Shape(*app_, sid));
    EXPECT_EQ(app_->db().Session(copy)->Title, tree.name);

    // Named by its own id, the session is found here: nothing new.
    json doc = json::parse(res.body);
    doc["sourceId"] = sid;
    // Counted after the first import, so that only the repeated one could change the number.
    const size_t before = SessionCount(*app_);
    auto again = Post(*app_, "/api/sessions/import", doc.dump());
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(json::parse(again.body)["existing"], true);
    EXPECT_EQ(json::parse(again.body)["session"]["id"], sid);
    EXPECT_EQ(SessionCount(*app_), before);
  }
}

TEST_F(ExportTest, SessionExportRefusesUnknownSessionsAndFormats) {
  const std::string sid = Build(*app_, Trees()[0]);
  auto bad = Get(*app_, "/api/sessions/" + sid + "/export?format=pdf");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("BAD_FORMAT"), std::string::npos);
  // The format here is a valid one, so the refusal can only come from the id.
  auto missing = Get(*app_, "/api/sessions/nope/export?format=markdown");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("SESSION_NOT_FOUND"), std::string::npos);
  auto md = Get(*app_, "/api/sessions/" + sid + "/export?format=markdown&versions=all");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(md.Header("Content-Type"), "text/markdown; charset=utf-8");
  EXPECT_TRUE(md.body.starts_with("# versions of one turn\n")) << md.body;
}

// Restores an archive on app the way the data tab does: the present ids
// first, then per session its attachments uploaded and the document
// imported under its archive id. Returns archive id -> local id.
std::map<std::string, std::string> Restore(ExportTest& t, App& app, const std::vector<testzip::Entry>& entries,
                                           std::function<testsupport::HttpResponse(App&, const std::string&, const std::string&)> post) {
  std::map<std::string, std::string> made;
  json ids = json::array();
  for (const auto& e : entries) {
    // The prefix "sessions/" has 9 characters and ".json" has 5, so "sessions/abc.json" with 17
    // gives a name of 3: "abc".
    if (e.name.starts_with("sessions/")) ids.push_back(e.name.substr(9, e.name.size() - 9 - 5));
  }
  auto known = post(app, "/api/sessions/import/known", json{{"ids", ids}}.dump());
  EXPECT_EQ(known.status, 200);
  std::set<std::string> present;
  // Kept in a variable of its own: looping directly over the parsed temporary's "known" member
  // would leave a dangling reference.
  const json knownIDs = json::parse(known.body)["known"];
  for (const auto& k : knownIDs) present.insert(k);
  // Collects the attachments seen since the last session document. The pointers lead into
  // `entries`, which outlives the map.
  std::map<std::string, const testzip::Entry*> pending;  // attachment id -> entry
  for (const auto& e : entries) {
    if (e.name.starts_with("attachments/")) {
      pending[e.name.substr(12)] = &e;
      continue;
    }
    if (!e.name.starts_with("sessions/")) continue;
    const std::string source = e.name.substr(9, e.name.size() - 9 - 5);
    json doc = json::parse(e.data);
    // A session the app already has gets no uploads, but its document is still posted so that the
    // reply can be checked.
    if (!present.contains(source)) {
      std::map<std::string, std::string> uploaded;
      for (auto& m : doc["messages"]) {
        if (!m.contains("files")) continue;
        for (auto& f : m["files"]) {
          const std::string old = f["id"];
          // The archive leaves out attachments whose file is gone. Such a file keeps its old id in
          // the document.
          if (!pending.contains(old)) continue;
          // A file named by several messages is uploaded once, and each of them then gets the same
          // new id.
          if (!uploaded.contains(old)) {
            BytesReader r(pending[old]->data);
            auto a = app.attachments().Save("", f["name"], f["mime"], r,
                                            static_cast<int64_t>(pending[old]->data.size()));
            EXPECT_TRUE(a);
            uploaded[old] = a->ID;
          }
          f["id"] = uploaded[old];
        }
      }
    }
    // Attachments belong to the session right after them. One used by a second session is written
    // again before that one, so nothing has to be carried over.
    pending.clear();
    doc["sourceId"] = source;
    auto res = post(app, "/api/sessions/import", doc.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    json out = json::parse(res.body);
    // The import must agree with the earlier list: a session reported as known is found again, and
    // any other is created.
    EXPECT_EQ(out.value("existing", false), present.contains(source)) << source;
    made[source] = out["session"]["id"];
  }
  return made;
}

TEST_F(ExportTest, ArchiveRestoredOnAFreshAppHoldsTheSameSessionsAndBytes) {
  auto trees = Trees();
  trees.pop_back();  // the long chain is covered above
  std::map<std::string, std::string> built;  // session id -> tree name
  for (const Tree& t : trees) built[Build(*app_, t)] = t.name;

  auto res = Get(*app_, "/api/export");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/zip");
  auto entries = testzip::Read(res.body);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_FALSE(entries->empty());
  EXPECT_EQ(entries->front().name, "manifest.json");
  json manifest = json::parse(entries->front().data);
  EXPECT_EQ(manifest["formatVersion"], 1);
  EXPECT_EQ(manifest["device"]["id"], app_->deviceID());
  EXPECT_EQ(manifest["counts"]["sessions"], trees.size());
  // Only the "attachments" tree has files. Its two turns share both records, so the count is 2 and
  // not 4.
  EXPECT_EQ(manifest["counts"]["attachments"], 2);
  // Attachments come right before the session that holds them.
  for (size_t i = 0; i < entries->size(); ++i) {
    if (!(*entries)[i].name.starts_with("attachments/")) continue;
    // Moves j past the run of attachments to the first entry of another kind. That entry must
    // exist and its text must contain the attachment's id.
    size_t j = i;
    while (j < entries->size() && (*entries)[j].name.starts_with("attachments/")) ++j;
    ASSERT_LT(j, entries->size());
    EXPECT_NE((*entries)[j].data.find((*entries)[i].name.substr(12)), std::string::npos);
  }

  // A second app on its own data directory.
  testsupport::TempDir other;
  // `other` is declared before the app `b`, so it is destroyed after it and the directory outlives
  // its user.
  Config cfg;
  cfg.DataDir = other.path().string() + "/data";
  cfg.Port = testsupport::FreePort();
  auto b = App::New(cfg, FastTuning());
  ASSERT_TRUE(b) << b.error().Text();
  auto stop = base::WithCancel(base::Context::Background());
  ASSERT_TRUE((*b)->Start(stop.ctx));
  // Restore is a free function and cannot call the fixture's protected Post, so it gets this
  // wrapper.
  auto post = [this](App& a, const std::string& p, const std::string& body) { return Post(a, p, body); };

  auto made = Restore(*this, **b, *entries, post);
  ASSERT_EQ(made.size(), trees.size());
  for (const auto& [source, local] : made) {
    SCOPED_TRACE(built[source]);
    // The shapes are comparable across the two apps because they leave out ids and times but
    // include the attachment bytes.
    EXPECT_EQ(Shape(**b, local), Shape(*app_, source));
  }
  // Twice: nothing new.
  const size_t count = SessionCount(**b);
  auto again = Restore(*this, **b, *entries, post);
  // Equal maps mean that every archive id led to the same local session as the first time.
  EXPECT_EQ(again, made);
  EXPECT_EQ(SessionCount(**b), count);

  stop.cancel();
  EXPECT_TRUE((*b)->Close());
}

}  // namespace
}  // namespace chatsvr

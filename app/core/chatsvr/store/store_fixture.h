// Test fixture: a Store on a fresh data directory, and helpers that read or
// damage the database file through a second connection, as another process
// could.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/chatsvr/store/store.h"
#include "core/search/tokenizer.h"

namespace store {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "store_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto st = OpenStore(dir_);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
  }
  void TearDown() override {
    st_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::string DBPath() const { return dir_ + "/chatsvr.db"; }

  // A second connection to the same database file.
  xdb::Db Other() {
    auto db = xdb::Open(DBPath(), xdb::Options{.setup = search::RegisterTokenizer});
    EXPECT_TRUE(db) << db.error().Text();
    return db ? std::move(*db) : xdb::Db();
  }

  // Runs a statement on a second connection.
  void Raw(std::string_view sql, xdb::Args args = {}) {
    xdb::Db db = Other();
    auto r = db.Exec(sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().Text();
  }

  // The single integer a query returns.
  int64_t Int(std::string_view sql, xdb::Args args = {}) {
    int64_t v = -1;
    auto r = st_->db().QueryRow(sql, args, [&](const xdb::Row& row) -> base::Result<void> {
      v = row.Int(0);
      return {};
    });
    EXPECT_TRUE(r) << sql;
    return v;
  }

  static model::Session MakeSession(std::string id, int64_t updatedAt = 1000) {
    model::Session s;
    s.ID = std::move(id);
    s.Title = "";
    s.OwnerID = "dev-a";
    s.SyncState = "local";
    s.CreatedAt = 500;
    s.UpdatedAt = updatedAt;
    return s;
  }

  static model::Turn MakeTurn(std::string id, std::string sessionID, std::string parent,
                              int64_t createdAt, std::string text = "question") {
    model::Turn t;
    t.ID = std::move(id);
    t.SessionID = std::move(sessionID);
    t.ParentTurnID = std::move(parent);
    t.CreatedAt = createdAt;
    t.Q.Text = std::move(text);
    t.Q.CreatedAt = createdAt;
    return t;
  }

  static model::Answer MakeAnswer(int64_t createdAt, std::string text = "answer") {
    model::Answer a;
    a.Status = "done";
    a.StopReason = "end_turn";
    a.Blocks = {nlohmann::json{{"type", "text"}, {"text", std::move(text)}}};
    a.CreatedAt = createdAt;
    return a;
  }

  std::string dir_;
  std::unique_ptr<Store> st_;
};

}  // namespace store

// The FTS5 tokenizer "tessiv": the terms of core/search/tokens.h (folded
// words; CJK as characters and overlapping pairs). A full-text table uses it
// with `tokenize='tessiv'`; the table definition this unit is measured with
// (bench/search_tokenizer_bench.cc) is
//   CREATE VIRTUAL TABLE ... USING fts5(title, question, attachment, answer,
//       thinking, content=..., content_rowid=..., tokenize='tessiv',
//       prefix='3');
// FTS5's highlight() and snippet() map one term per position back to the
// text, so of a CJK pair they mark the first character only: results are
// marked with MakeSnippet (core/search/snippet.h).
#pragma once

#include <sqlite3.h>

#include "core/base/error.h"

namespace search {

// Registers the tokenizer on the connection (tokenizers are per connection:
// call it on every connection that reads or writes the table, before the
// first statement that touches it). Fails when SQLite has no FTS5.
base::Result<void> RegisterTokenizer(sqlite3* db);

}  // namespace search

// One conversation written out: as the import document (every version and
// branch, so that POST /api/sessions/import of it recreates the same tree,
// selections and answers), or as a readable Markdown text of the branch
// shown. Pure functions over a session's turns in store order (creation
// time, then id); the caller reads them from the store.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/chatsvr/engine/turn_tree.h"
#include "core/model/records.h"

namespace chatsvr {

// The import document of the session: {"title","createdAt","updatedAt",
// "messages"}. Each turn with an answer is an assistant message (id = the
// turn id) under a user message; the answered turns that share a parent,
// a question and its attachments are the versions of one user message
// (id "u-" + its first turn's id, selectedChildId the version shown). The
// user messages under one parent come in store order, except the one
// holding the child shown there, which comes last: the import selects the
// last one it walks. A turn without an answer is a user message of its own
// with no reply. Attachments are named by id and metadata; the answers
// carry "stopReason" and "model" beside the keys the import reads.
nlohmann::json ExportDocument(const model::Session& s, const std::vector<model::Turn>& turns,
                              const Selections& selections);

struct MarkdownOptions {
  std::string language;      // "zh..." for Chinese headings, else English
  bool allVersions = false;  // the other versions of each answer too
};

// The branch shown as Markdown: the title as a heading, each question and
// answer under "You" / "Assistant" headings, the answer text as it is (its
// fenced code and $ math unchanged), citations as numbered footnotes,
// thinking in a <details> block, attachments listed by name. With
// allVersions, the other versions of each answer follow under sub-headings.
std::string ExportMarkdown(const model::Session& s, const std::vector<model::Turn>& turns,
                           const Selections& selections, const MarkdownOptions& opt);

// A file name for the download made from the title: characters that file
// systems or headers refuse (/ \ : * ? " < > | and control characters)
// become "_", blanks at either end go, at most 80 bytes (whole UTF-8
// characters), "conversation" when nothing is left; then ext.
std::string ExportFileName(std::string_view title, std::string_view ext);
// The Content-Disposition value for a download of name: "attachment",
// an ASCII fallback name and the UTF-8 name percent-encoded.
std::string AttachmentDisposition(std::string_view name);

}  // namespace chatsvr

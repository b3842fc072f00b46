// JSONWriter: compact JSON text appended to a string as it is written, for
// answers too large to build as a document first (the session list, a long
// session). The text is byte for byte what DumpJSON gives for the same value
// when the caller writes object members in ascending key order, as
// nlohmann::json keeps them: strings are escaped the same way, and a string
// that is not valid UTF-8 is handed to DumpJSON for its replacement
// characters.
//
// Check: the checks that stored record text may be sent as it stands, i.e.
// decoding and encoding it again would give the same JSON value.
//
// A writer is a plain value owned by one thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace model {

class JSONWriter {
 public:
  JSONWriter() = default;
  explicit JSONWriter(size_t reserve) { out_.reserve(reserve); }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the member's value comes next.
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  // A value that is already JSON text.
  void Raw(std::string_view json);
  // A value of any shape, through DumpJSON.
  void Value(const nlohmann::json& j);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();

  std::string out_;
  bool first_ = true;  // no value yet in the innermost object or array
};

// Appends s as a JSON string literal, escaped as DumpJSON escapes it.
void AppendJSONString(std::string& out, std::string_view s);
// True when s is well-formed UTF-8.
bool ValidUTF8(std::string_view s);

// True when text is the stored form of a question (q_json) whose decoding
// and encoding again gives the same value: every member of the right type,
// none that the decoder drops or the encoder adds or leaves out.
bool CanonicalQ(std::string_view text);
// The same for an answer (a_json); *status receives its status.
bool CanonicalAnswer(std::string_view text, std::string* status);

}  // namespace model

// UploadFile: the Files API call with its multipart body built in memory.
#include <random>

#include "core/vantrel/client.h"
#include "core/vantrel/response.h"

namespace vantrel {
namespace {

using nlohmann::json;

constexpr size_t kAnswerLimit = 1 << 20;

std::string RandomBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 60; ++i) b += kHex[rd() % 16];
  return b;
}

// A name as the inside of a quoted Content-Disposition parameter: quotes and
// backslashes escaped with a backslash, control characters (CR and LF
// among them, which would end the header line) percent-encoded, so a name
// that came from a header or an archive cannot add part headers.
std::string EscapeQuotes(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
      continue;
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// A multipart/form-data body written part by part.
class FormWriter {
 public:
  FormWriter() : boundary_(RandomBoundary()) {}

  void Field(std::string_view name, std::string_view value) {
    Open();
    out_ += "Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"\r\n\r\n";
    out_.append(value);
  }
  void File(std::string_view name, std::string_view file_name, std::string_view bytes) {
    Open();
    out_ += "Content-Disposition: form-data; name=\"" + EscapeQuotes(name) + "\"; filename=\"" +
            EscapeQuotes(file_name) + "\"\r\n";
    out_ += "Content-Type: application/octet-stream\r\n\r\n";
    out_.append(bytes);
  }
  std::string Finish() {
    out_ += (parts_ > 0 ? "\r\n--" : "--") + boundary_ + "--\r\n";
    return std::move(out_);
  }
  std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

 private:
  void Open() {
    out_ += (parts_ > 0 ? "\r\n--" : "--") + boundary_ + "\r\n";
    ++parts_;
  }

  std::string boundary_;
  std::string out_;
  int parts_ = 0;
};

}  // namespace

base::Result<std::string> Client::UploadFile(const base::Context& ctx, std::string_view file_name,
                                             std::string_view media_type, base::Reader& content,
                                             std::string_view purpose) const {
  (void)media_type;  // the service works out the type itself
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    auto r = content.Read(buf, sizeof buf);
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    bytes.append(buf, *r);
  }

  FormWriter form;
  if (!purpose.empty()) form.Field("purpose", purpose);
  form.Field("expires_after[anchor]", "created_at");
  form.Field("expires_after[seconds]", "604800");
  form.File("file", file_name, bytes);

  httpx::ClientRequest hr;
  hr.method = "POST";
  hr.url = BaseURL + "/anthropic/v1/files";
  hr.headers.Set("Content-Type", form.ContentType());
  hr.headers.Set("x-api-key", APIKey);
  hr.headers.Set("anthropic-beta", "files-api-2025-04-14");
  std::string().swap(bytes);
  hr.body = form.Finish();

  auto resp = HTTP.Do(ctx, hr);
  if (!resp) return base::Fail(resp.error());
  std::string b = internal::ReadUpTo(*resp, ctx, kAnswerLimit);
  resp->Close();
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(APIError{resp->status, ExtractMessage(b, resp->status_text)}.ToError());
  }
  json j;
  try {
    j = json::parse(b);
  } catch (const json::exception& e) {
    return base::Fail(base::Error(std::string("decode files api answer: ") + e.what()));
  }
  if (!j.is_object()) return base::Fail(base::Error("decode files api answer: not an object"));
  std::string id;
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::Error("decode files api answer: id is not a string"));
    id = it->get<std::string>();
  }
  if (id.empty()) return base::Fail(base::Error("files api returned empty id"));
  return id;
}

}  // namespace vantrel

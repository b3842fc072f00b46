// POST /api/official/share/import: fetches a shared conversation from the
// official chat site and imports it as a new local session (never pushed).
//
// The fetch goes to "https://" + the official host. Tests of the real program
// point it at a fake site with the key-value entry dev_share_base_url (scheme,
// host and port, read at start-up); links are still recognised by the
// official host. Redirects are followed only while they stay on the fetch's
// own origin, the answer is read up to 8 MiB, and JSON nested deeper than
// kMaxJSONDepth is refused.
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cctype>

#include "core/apierr/apierr.h"
#include "core/base/log.h"
#include "core/base/strings.h"
#include "core/chatsvr/import/importer.h"
#include "core/chatsvr/import/share.h"
#include "core/chatsvr/store/store.h"
#include "core/httpx/client.h"
#include "core/httpx/json.h"
#include "core/model/id.h"

namespace chatsvr {
namespace {

constexpr auto kShareTimeout = std::chrono::seconds(30);
constexpr size_t kShareBodyLimit = 8 << 20;
constexpr int kShareMaxRequests = 10;
constexpr const char* kShareUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/144.0.0.0 Safari/537.36";

// "scheme://host:port" of an absolute URL, lower-cased scheme and host; ""
// when it does not parse.
std::string Origin(std::string_view url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || !u->has_authority()) return "";
  std::string scheme(u->scheme());
  std::string host(u->encoded_host());
  for (std::string* s : {&scheme, &host}) {
    for (char& c : *s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  std::string port(u->port());
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + host + ":" + port;
}

// "https://" + the official chat host, or dev_share_base_url when it is an
// http(s) URL.
std::string ShareBase(store::Store& store) {
  std::string base = "https://" + OfficialChatHost();
  std::string v = base::TrimSpace(store.KV("dev_share_base_url").value_or(""));
  while (v.ends_with("/")) v.pop_back();
  if (v.empty()) return base;
  if ((v.starts_with("http://") || v.starts_with("https://")) && !Origin(v).empty()) return v;
  base::Log("dev_share_base_url ignored: not an http(s) URL");
  return base;
}

}  // namespace

Importer::Importer(store::Store& store, hub::Hub& hub, Attachments& attachments, Outbox& outbox,
                   std::string deviceID)
    : store_(store), hub_(hub), attachments_(attachments), outbox_(outbox),
      deviceID_(std::move(deviceID)), shareBase_(ShareBase(store)) {}

base::Result<ImportSessionResult> Importer::ImportShare(const base::Context& ctx,
                                                       const std::string& link) {
  const std::string host = OfficialChatHost();
  auto id = officialShareID(link, host);
  if (!id) return base::Fail(id.error());
  auto [fetchCtx, cancel] = base::WithTimeout(ctx, kShareTimeout);
  struct CancelOnExit {
    base::CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  httpx::ClientRequest req;
  req.url = shareBase_ + "/api/v0/share/content?share_id=" +
            boost::urls::encode(*id, boost::urls::unreserved_chars);
  req.headers.Set("User-Agent", kShareUserAgent);
  req.headers.Set("Accept", "application/json, text/plain, */*");
  req.headers.Set("Referer", "https://" + host + "/share/" + *id);
  req.headers.Set("Origin", "https://" + host);
  httpx::ClientOptions opt;
  opt.connect_timeout = kShareTimeout;
  opt.total_timeout = kShareTimeout;
  const httpx::Client client(opt);

  // Same-origin redirects only: an answer that sends the fetch elsewhere is
  // reported with its status like any other answer but 200.
  const std::string origin = Origin(req.url);
  httpx::ClientResponse res;
  for (int n = 1;; ++n) {
    auto r = client.Do(fetchCtx, req);
    if (!r) return base::Fail(ShareUnavailable("无法读取 Vantrel 分享链接"));
    res = std::move(*r);
    const bool redirect = res.status == 301 || res.status == 302 || res.status == 303 ||
                          res.status == 307 || res.status == 308;
    if (!redirect || res.redirect_url.empty() || Origin(res.redirect_url) != origin ||
        n >= kShareMaxRequests) {
      break;
    }
    req.url = res.redirect_url;
    res.Close();
  }
  if (res.status != 200) {
    return base::Fail(ShareUnavailable("Vantrel 分享链接返回 HTTP " + std::to_string(res.status)));
  }
  auto body = res.ReadAll(fetchCtx, kShareBodyLimit);
  res.Close();
  if (!body) return base::Fail(ShareUnavailable("读取 Vantrel 分享内容失败"));
  auto env = ParseJSONLimited(*body);
  body->clear();
  body->shrink_to_fit();
  if (!env) return base::Fail(ShareInvalid());
  auto content = decodeOfficialShare(*env);
  *env = nullptr;
  if (!content) return base::Fail(content.error());
  auto built = buildOfficialShareImport(content->title, content->messages, model::NowMS());
  if (!built) return base::Fail(built.error());
  auto out = Import(std::move(built->doc.Title), 0, 0, std::move(built->doc.Messages), false);
  if (!out) return base::Fail(out.error());
  std::string warning;
  for (const std::string& w : built->warnings) {
    if (!warning.empty()) warning += "\uFF1B";
    warning += w;
  }
  if (!warning.empty()) out->Warning = std::move(warning);
  return out;
}

}  // namespace chatsvr

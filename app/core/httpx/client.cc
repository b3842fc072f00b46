/*
 * Sends HTTP requests through libcurl on the calling thread, with a multi and an easy handle made
 * for each request. Client::Do fills a heap-allocated Transfer with the options, body and header
 * list, then drives it until the final answer's header is complete. The Transfer then moves into
 * the ClientResponse, whose Read goes on driving the same handles for the body. Curl's callbacks
 * only change fields of the Transfer, and the Drive loop checks those fields between steps.
 * Because curl holds raw pointers into the Transfer, it must keep its address and outlive the easy
 * handle.
 */
#include "core/httpx/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

namespace httpx {

// The once flag makes concurrent first callers wait until the set-up has finished, so a caller
// that returns from here can go on to create handles.
void InitClientLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace internal {
namespace {

// Returns a view into the caller's buffer, so the result must be copied before that buffer goes
// away, as OnHeader does.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// One request in flight: its own multi handle (so that another thread can
// wake a waiting transfer with curl_multi_wakeup) and easy handle, the
// request data the transfer points into, and the response as it arrives.
// Driven only by the thread that owns the ClientResponse; the context
// callbacks touch nothing but curl_multi_wakeup.
struct Transfer {
  // Body bytes held before the transfer is paused until the reader catches up.
  static constexpr size_t kMaxBuffered = 256 * 1024;

  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // True only while easy is added to multi; Detach may remove the handle from the multi only then.
  bool attached = false;
  curl_slist* header_list = nullptr;
  // Curl reads a fixed body straight from this string (CURLOPT_POSTFIELDS does not copy), so it
  // must stay unchanged while the transfer runs.
  std::string body;
  std::unique_ptr<BodyReader> source;
  // The reader's own error. Curl would report just an aborted callback, so OnRead stores the cause
  // here for TransferError.
  std::optional<base::Error> source_err;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Kept beyond Do, so that the request's context still ends body reads made later with another
  // context.
  base::Context req_ctx;
  base::CancelRegistration req_reg;

  int status = 0;
  std::string reason;
  // Kept apart from headers because an interim answer's fields must be thrown away when the next
  // status line comes.
  std::vector<std::pair<std::string, std::string>> fields;  // of the answer being read
  Headers headers;  // set from fields once the header is complete
  bool headers_done = false;

  // Received body bytes; those before data_off have already been given to the reader.
  std::string data;
  size_t data_off = 0;
  // Set by OnData when it refuses bytes, cleared by Read once the buffer has been drained.
  bool paused = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The first error a Read returned. It stays set, so later reads repeat it instead of touching a
  // detached transfer.
  std::optional<base::Error> failure;

  ~Transfer() {
    req_reg.Reset();  // no wake-up may reach the handles once they are gone
    Detach();
    // The easy handle must leave the multi before the multi is cleaned up, and the header list may
    // be freed only after the easy handle that refers to it is gone.
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(header_list);
  }

  // Ends the transfer and closes its connection.
  void Detach() {
    // Makes a second call harmless: Read detaches after a failure, and the destructor calls this
    // again.
    if (easy == nullptr) return;
    if (attached) curl_multi_remove_handle(multi, easy);
    attached = false;
    curl_easy_cleanup(easy);
    easy = nullptr;
  }

  size_t buffered() const { return data.size() - data_off; }

  // Picks the most telling error: the body source's own, then curl's detailed message, then the
  // general text for the result code. Connect and total time-outs both end as
  // CURLE_OPERATION_TIMEDOUT and so get the deadline kind.
  base::Error TransferError() const {
    if (source_err) return *source_err;
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(result);
    if (result == CURLE_OPERATION_TIMEDOUT) return base::Error(text, base::ErrorKind::kDeadlineExceeded);
    return base::Error(text, base::ErrorKind::kNetwork);
  }

  // Takes finished messages off the multi handle. The result is copied at once, because the
  // message does not outlive the removal of the easy handle.
  void CollectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        done = true;
        result = m->data.result;
      }
    }
  }

  // Runs the transfer until ready() holds, the transfer has finished, or a
  // context ends (req_ctx, or extra when given).
  template <typename Ready>
  base::Result<void> Drive(const base::Context* extra, Ready ready) {
    for (;;) {
      // Tested before the contexts, so data that is already there wins over a cancellation.
      // Success can also mean that the transfer finished without ready() holding, so callers must
      // look at done and result afterwards.
      if (ready() || done) return {};
      if (req_ctx.Done()) return base::Fail(req_ctx.Err());
      if (extra != nullptr && extra->Done()) return base::Fail(extra->Err());
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        return base::Fail(base::Error(curl_multi_strerror(mc), base::ErrorKind::kNetwork));
      }
      CollectDone();
      // The callbacks run inside curl_multi_perform and may have made ready() true; without this
      // second test the loop would go to sleep although the caller's data is there.
      if (ready() || done) return {};
      // A context callback's wake-up ends this wait at once; the timeout only
      // bounds a wait in which nothing at all happens.
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        return base::Fail(base::Error(curl_multi_strerror(mc), base::ErrorKind::kNetwork));
      }
    }
  }

  // Curl hands over one header line at a time, without a terminating zero. Returning anything but
  // the full length would make curl abort the transfer.
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    if (t->headers_done) return len;  // trailers of a chunked body
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A status line: the first, or the one after an interim answer.
      t->fields.clear();
      t->reason.clear();
      t->status = 0;
      // For "HTTP/1.1 404 Not Found" the rest is "404 Not Found": the digits build 4, 40, 404, and
      // the reason becomes "Not Found". HTTP/2 style lines without a phrase leave the reason
      // empty.
      if (size_t sp = line.find(' '); sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        size_t i = 0;
        while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
          t->status = t->status * 10 + (rest[i] - '0');
          ++i;
        }
        t->reason = std::string(TrimBlank(rest.substr(i)));
      }
    } else if (line.empty()) {
      // The blank line ends a header block. After a 100 or 103 nothing is published, and the next
      // status line clears the collected fields.
      if (t->status >= 200) {
        for (auto& [name, value] : t->fields) t->headers.Add(name, value);
        t->headers_done = true;
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      // Obsolete line folding: continues the previous field.
      if (!t->fields.empty()) t->fields.back().second += " " + std::string(TrimBlank(line));
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      // Repeated names stay separate entries in the order received. A line without a colon is
      // ignored.
      t->fields.emplace_back(std::string(line.substr(0, colon)),
                             std::string(TrimBlank(line.substr(colon + 1))));
    }
    return len;
  }

  static size_t OnData(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    // The limit is tested before appending, so the buffer can pass 262144 bytes by up to one
    // piece. Pausing keeps a fast server from filling memory while the reader is slow.
    if (t->buffered() >= kMaxBuffered) {
      t->paused = true;  // curl hands the same bytes over again after unpausing
      return CURL_WRITEFUNC_PAUSE;
    }
    // Space is reclaimed only when everything has been read, which avoids shifting the remaining
    // bytes after each small read.
    if (t->data_off == t->data.size()) {
      t->data.clear();
      t->data_off = 0;
    }
    t->data.append(p, len);
    return len;
  }

  // Fills curl's upload buffer from the source; a result of 0 tells curl that the body has ended.
  static size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    auto r = t->source->Read(buf, size * n);
    if (!r) {
      t->source_err = r.error();
      return CURL_READFUNC_ABORT;
    }
    return *r;
  }
};

}  // namespace internal

using internal::Transfer;

// ---- ClientResponse ----

ClientResponse::ClientResponse() = default;
ClientResponse::ClientResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// Transfer type.
ClientResponse::~ClientResponse() = default;
ClientResponse::ClientResponse(ClientResponse&&) noexcept = default;
ClientResponse& ClientResponse::operator=(ClientResponse&&) noexcept = default;

void ClientResponse::Close() { t_.reset(); }

// Serves buffered bytes first, then a stored failure, then resumes a paused transfer, then reports
// the end, and only then waits. This order lets bytes received before a cut or a cancellation
// still reach the caller.
base::Result<size_t> ClientResponse::Read(const base::Context& ctx, char* buf, size_t n) {
  if (!t_) return base::Fail(base::Error("http: read on closed response body"));
  Transfer& t = *t_;
  if (n == 0) return 0;
  // Wakes the poll in Drive when ctx ends. The registration lasts until this call returns, so the
  // callback does not outlive its use of the multi handle.
  auto reg = ctx.OnDone([m = t.multi] { curl_multi_wakeup(m); });
  for (;;) {
    if (t.buffered() > 0) {
      size_t k = std::min(n, t.buffered());
      std::memcpy(buf, t.data.data() + t.data_off, k);
      t.data_off += k;
      return k;
    }
    if (t.failure) return base::Fail(*t.failure);
    if (t.paused && t.easy != nullptr) {
      // May hand over the held-back bytes from inside this call.
      t.paused = false;
      curl_easy_pause(t.easy, CURLPAUSE_CONT);
      continue;
    }
    // Reached only with an empty buffer, so neither the end nor a transport error can hide bytes
    // that arrived before it.
    if (t.done) {
      if (t.result != CURLE_OK) {
        t.failure = t.TransferError();
        return base::Fail(*t.failure);
      }
      return 0;
    }
    // Also stops on paused, so that the loop comes back to the branch that resumes the transfer.
    auto r = t.Drive(&ctx, [&t] { return t.buffered() > 0 || t.paused; });
    if (!r) {
      t.failure = r.error();
      // Closes the connection right away instead of waiting for the response object to be
      // destroyed.
      t.Detach();
      return base::Fail(*t.failure);
    }
  }
}

// Each read asks for no more than what is missing up to limit. On an error the bytes collected so
// far are discarded.
base::Result<std::string> ClientResponse::ReadAll(const base::Context& ctx, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    auto r = Read(ctx, buf, std::min(sizeof buf, limit - out.size()));
    if (!r) return base::Fail(r.error());
    if (*r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

// ---- Client ----

Client::Client(ClientOptions opt) : opt_(opt) { InitClientLibrary(); }

namespace {

// Methods that are sent with a length even when the body is empty. The comparison is
// case-sensitive.
bool MethodWantsBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

}  // namespace

// Builds the transfer, drives it to the end of the final header and hands it over to the response.
// On an early return the unique_ptr frees the handles, the list and the body source.
base::Result<ClientResponse> Client::Do(const base::Context& ctx, const ClientRequest& req) const {
  if (ctx.Done()) return base::Fail(ctx.Err());
  auto t = std::make_unique<Transfer>();
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) {
    return base::Fail(base::Error("http: cannot create transfer", base::ErrorKind::kNetwork));
  }
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(opt_.keepalive_idle.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(opt_.keepalive_interval.count()));
  // A proxy's 200 answer to CONNECT would otherwise reach OnHeader and be taken for the server's
  // final header.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opt_.connect_timeout.count()));
  if (opt_.total_timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.total_timeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

  const std::string method = req.method.empty() ? std::string("GET") : req.method;
  bool chunked = false;
  if (req.body_source) {
    auto src = req.body_source();
    if (!src) return base::Fail(src.error());
    t->source = std::move(*src);
  } else {
    t->body = req.body;
  }
  const bool has_body = t->source != nullptr || !t->body.empty() || MethodWantsBody(method);
  if (method == "HEAD") {
    // Curl then expects no body after the header. A body set in the request is not sent with HEAD.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!has_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // Requests with a body share curl's POST path; for PUT, PATCH and others only the method word
    // is replaced below.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (t->source) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      const int64_t len = t->source->ContentLength();
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
      chunked = len < 0;
    } else {
      // The explicit size lets the body hold zero bytes and makes an empty one go out with length
      // 0.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  for (const auto& [name, value] : req.headers.entries()) {
    // "Name;" is the form that sends a field with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // "Name:" removes a field the transport would otherwise add itself.
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req.headers.Has(name)) {
      t->header_list = curl_slist_append(t->header_list, (std::string(name) + ":").c_str());
    }
  }
  if (chunked && !req.headers.Has("Transfer-Encoding")) {
    t->header_list = curl_slist_append(t->header_list, "Transfer-Encoding: chunked");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  // From here curl may call back into the Transfer, so the options and the list must be complete
  // before this.
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) {
    return base::Fail(base::Error("http: cannot start transfer", base::ErrorKind::kNetwork));
  }
  t->attached = true;
  t->req_ctx = ctx;
  t->req_reg = ctx.OnDone([m = t->multi] { curl_multi_wakeup(m); });

  Transfer* tp = t.get();
  base::Result<void> r;
  if (opt_.header_timeout.count() > 0) {
    auto limit = base::WithTimeout(ctx, opt_.header_timeout);
    {
      // This inner scope drops the registration before limit.cancel(), so that the cancel does not
      // cause a needless wake-up.
      auto wake = limit.ctx.OnDone([m = t->multi] { curl_multi_wakeup(m); });
      r = t->Drive(&limit.ctx, [tp] { return tp->headers_done; });
    }
    limit.cancel();
    // Tells the header limit from the caller's own deadline: only if ctx is still live was it the
    // limit that ran out. With 200 ms the text is "http: no answer within 200 ms". Curl's own
    // time-outs end the transfer instead and are handled below.
    if (!r && !ctx.Done() && r.error().Is(base::ErrorKind::kDeadlineExceeded)) {
      return base::Fail(base::Error("http: no answer within " +
                                        std::to_string(opt_.header_timeout.count()) + " ms",
                                    base::ErrorKind::kDeadlineExceeded));
    }
  } else {
    r = t->Drive(nullptr, [tp] { return tp->headers_done; });
  }
  if (!r) return base::Fail(r.error());
  // The transfer finished before a final header was complete.
  if (!t->headers_done) {
    if (t->result != CURLE_OK) return base::Fail(t->TransferError());
    return base::Fail(base::Error("http: no response", base::ErrorKind::kNetwork));
  }

  const int status = t->status;
  std::string reason = t->reason.empty() ? std::string(StatusText(status)) : t->reason;
  std::string redirect;
  if (status >= 300 && status < 400) {
    char* loc = nullptr;
    // The string belongs to the easy handle, so it is copied before the transfer moves on.
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc != nullptr) redirect = loc;
  }
  Headers headers = t->headers;
  // Body bytes that came along with the header are already in the Transfer's buffer and move with
  // it to the first Read.
  ClientResponse out(std::move(t));
  out.status = status;
  out.status_text = std::to_string(status) + (reason.empty() ? "" : " " + reason);
  out.headers = std::move(headers);
  out.redirect_url = std::move(redirect);
  return out;
}

base::Result<ClientResponse> Client::DoFollow(const base::Context& ctx, const ClientRequest& req,
                                              const RedirectPolicy& policy) const {
  ClientRequest cur = req;
  // made counts requests, including the one about to be sent. With a limit of 10, nine redirects
  // followed by an answer succeed, while a redirect as the tenth answer fails.
  for (int made = 1;; ++made) {
    auto r = Do(ctx, cur);
    if (!r) return r;
    const int s = r->status;
    const bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    if (!redirect || r->redirect_url.empty()) return r;
    if (made >= policy.max_requests) {
      r->Close();
      return base::Fail(base::Error(
          "stopped after " + std::to_string(policy.max_requests) + " redirects",
          base::ErrorKind::kNetwork));
    }
    ClientRequest next;
    next.method = cur.method;
    next.url = r->redirect_url;
    next.body = cur.body;
    next.body_source = cur.body_source;
    // Copies from the previous hop, not the first request, with repeated values kept. A header
    // that is not listed is gone from the second request on.
    for (const auto& name : policy.keep_headers) {
      for (const auto& v : cur.headers.Values(name)) next.headers.Add(name, v);
    }
    // Closes this hop's connection before the next request opens its own.
    r->Close();
    cur = std::move(next);
  }
}

}  // namespace httpx

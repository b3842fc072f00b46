// The event-stream loop of Sync: Run keeps one connection open at a time,
// stream runs one connection.
#include <algorithm>
#include <cctype>

#include "core/base/log.h"
#include "core/chatsvr/sync/sessionsvr/redirect.h"
#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/model/id.h"

namespace sessionsvr {

namespace {

// The two codes that a new access token can cure; stream refreshes on these and on no others.
bool TokenRefused(const std::string& code) { return code == "Unauthorized" || code == "TokenExpired"; }

// The wait used when the options bring none. Its false makes Run stop, so a true WaitFor ends the
// loop.
bool WaitDelay(const base::Context& ctx, std::chrono::milliseconds delay) { return !ctx.WaitFor(delay); }

}  // namespace

// Blocks until ctx ends, Close is called or the wait returns false. The hook, OnError and the
// handler run on the calling thread, so a slow one holds up the stream.
void Sync::Run(const base::Context& ctx, const EventFn& handler, const ConnectFn& connectHook) {
  auto run = base::WithCancel(ctx);
  // Close ends the loop: it cancels life_, which cancels run.
  auto closed = life_.ctx.OnDone([cancel = run.cancel] { cancel(); });
  const auto& wait = opt_.wait ? opt_.wait : WaitDelay;
  std::chrono::milliseconds delay = kStreamFirstDelay;
  while (!run.ctx.Done()) {
    if (connectHook) connectHook();
    StreamEnd end = stream(run.ctx, handler);
    // Checked before reporting, so that an end by Close or by the caller is neither logged nor
    // passed to OnError.
    if (run.ctx.Done()) break;
    if (OnError) OnError(end.err);
    base::Log("sessionsvr stream: " + end.err.Text());
    // Reset before the wait, so a greeted connection that drops is retried after the first delay,
    // however long the earlier waits had grown.
    if (end.greeted) delay = kStreamFirstDelay;
    // The context is looked at again because a custom wait may return true although the loop was
    // cancelled meanwhile.
    if (!wait(run.ctx, delay) || run.ctx.Done()) break;
    // The limit is compared before doubling, so the last delay may lie above it. The stream test
    // sees 1, 2, 4, 8, 16, 32, 32 seconds.
    if (delay < kStreamDelayGrowthLimit) delay *= 2;
  }
  run.cancel();
}

// Runs one connection to its end and returns why it ended, and whether a hello arrived, which Run
// uses to reset its delay.
Sync::StreamEnd Sync::stream(const base::Context& ctx, const EventFn& handler) {
  StreamEnd out;
  if (auto r = ensureAccess(ctx); !r) {
    out.err = r.error();
    return out;
  }
  // Taken after ensureAccess, so it holds any token renewed there. The generation in it lets
  // refreshAfter see whether this very token has been replaced since.
  const TokenState t = tokens();
  const std::vector<std::string> hide{t.access, t.refresh};
  // A refused token is refreshed once per connection (unless another
  // refresh already replaced it); the refresh's own failure shows up as the
  // next connection's.
  auto refreshIfRefused = [&](const std::string& code) {
    if (TokenRefused(code) && !t.refresh.empty()) (void)refreshAfter(ctx, t.gen);
  };

  httpx::ClientRequest req;
  req.method = "POST";
  req.url = baseURL_ + "/v1/stream";
  req.body = "{}";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + t.access);
  req.headers.Set("X-Language", language());
  req.headers.Set("X-Trace-Id", model::NewID());
  req.headers.Set("Accept", "text/event-stream");
  auto resp = doFollow(streamHTTP_, ctx, std::move(req), /*authCall=*/false);
  if (!resp) {
    out.err = resp.error();
    return out;
  }
  // No refresh happens on this path, even if the envelope says TokenExpired. A body that cannot be
  // read counts as empty.
  if (resp->status != 200) {
    auto body = resp->ReadAll(ctx, kStreamErrorBodyLimit);
    out.err = ResultError(resp->status, body.value_or(""), hide).ToError();
    return out;
  }
  // Lowered and compared by prefix, so "Application/JSON; charset=utf-8" is recognised too.
  std::string type = resp->headers.Get("Content-Type");
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (type.starts_with("application/json")) {
    // The service refused the stream with an envelope.
    auto body = resp->ReadAll(ctx, kActionBodyLimit);
    RemoteError re = ResultError(200, body.value_or(""), hide);
    refreshIfRefused(re.Code);
    out.err = re.ToError();
    return out;
  }

  // Lives outside the read loop because a message may be split over several reads.
  EventStreamParser parser;
  const EventStreamParser::MessageFn onMessage = [&](std::string data) {
    auto m = DecodeStreamMessage(data);
    if (!m) return true;  // undecodable messages are skipped
    // A refusal inside the stream ends the connection: err is set first, then false stops the
    // parser and the read loop.
    if (!m->Success) {
      RemoteError re{200, m->ErrCode.empty() ? "HttpError" : m->ErrCode, CleanText(m->Error, hide),
                     nullptr};
      refreshIfRefused(re.Code);
      out.err = re.ToError();
      return false;
    }
    if (m->Event.Type == "hello") out.greeted = true;
    if (handler) handler(m->Event);
    return true;
  };
  char buf[16 * 1024];
  for (;;) {
    auto n = resp->Read(ctx, buf, sizeof buf);
    if (!n) {
      // After a cancel the read fails as well; the context's error is the one that tells the
      // reason.
      out.err = ctx.Done() ? ctx.Err() : n.error();
      return out;
    }
    // Zero bytes mean that the service closed the stream. Even an orderly close is an error here,
    // since the stream is meant to stay open.
    if (*n == 0) {
      out.err = base::Error("unexpected EOF", base::ErrorKind::kNetwork);
      return out;
    }
    if (!parser.Feed(std::string_view(buf, *n), onMessage)) return out;
  }
}

}  // namespace sessionsvr

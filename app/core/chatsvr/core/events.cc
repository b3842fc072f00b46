// GET /api/events: the browser's event feed.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"

namespace chatsvr {
namespace {

// Queued frames written in one send reach at most about this many bytes.
constexpr size_t kFeedBatchBytes = 32 * 1024;

}  // namespace

void App::handleEvents(httpx::Request& r, httpx::ResponseWriter& w) {
  if (!w.CanFlush()) {
    apierr::Write(w, apierr::New(500, "STREAM_UNSUPPORTED", "streaming unsupported"));
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.header().Set("X-Accel-Buffering", "no");

  auto q = hub_.Subscribe();
  struct Unsub {
    hub::Hub& h;
    std::shared_ptr<hub::Queue>& q;
    ~Unsub() { h.Unsubscribe(q); }
  } unsub{hub_, q};

  w.WriteHeader(200);
  httpx::WriteSSE(w, {{"type", "hello"}});
  w.Flush();

  auto next_ping = base::Clock::now() + tuning_.ping_interval;
  std::string frame;
  for (;;) {
    hub::Frame ev;
    switch (q->Pop(&ev, r.ctx, next_ping)) {
      case base::PopStatus::kTimeout:
        w.Write(": ping\n\n");
        w.Flush();
        next_ping += tuning_.ping_interval;
        break;
      case base::PopStatus::kItem:
        // Frames that queued up while the last write ran go out together in
        // one write (one chunk, one send), so a feed that falls behind during
        // a fast stream catches up with fewer system calls.
        frame.clear();
        do {
          frame += "data: ";
          frame += *ev;
          frame += "\n\n";
        } while (frame.size() < kFeedBatchBytes && q->TryPop(&ev));
        w.Write(frame);
        w.Flush();
        break;
      case base::PopStatus::kClosed:
      case base::PopStatus::kCanceled:
        return;
    }
  }
}

}  // namespace chatsvr

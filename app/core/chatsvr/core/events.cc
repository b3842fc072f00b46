// GET /api/events: the browser's event feed.
#include "core/apierr/apierr.h"
#include "core/chatsvr/core/app.h"
#include "core/httpx/json.h"

namespace chatsvr {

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
        frame.assign("data: ");
        frame += *ev;
        frame += "\n\n";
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

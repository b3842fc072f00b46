// The event stream: the greeting, then every change made by the account's
// other devices, with a comment line when nothing happened for a while so
// proxies keep the connection and a departed client is noticed.
#include "syncsvr/service.h"

namespace syncsvr {

void Service::ServeStream(httpx::Request& req, httpx::ResponseWriter& w, const std::string& device) {
  auto s = fanout_.Open(
      device,
      "data: " + wire::Ok({{"type", "hello"}, {"protocol", kProtocol}, {"serverId", serverId_}}) + "\n\n",
      opt_.maxStreamsPerDevice);
  auto reg = req.ctx.OnDone([this, s] { fanout_.Close(s); });
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  std::deque<std::string> out;
  while (!req.ctx.Done()) {
    out.clear();
    if (!fanout_.Next(s, opt_.pingInterval, &out)) break;
    if (out.empty()) w.Write(": ping\n\n");
    for (const auto& m : out) w.Write(m);
    if (!w.Flush()) break;
  }
  reg.Reset();
  fanout_.Close(s);
}

}  // namespace syncsvr

/*
 * Serves prepared replies for share ids over loopback HTTP and records the requests that ask for
 * them. A reply is stored by Put, PutRaw or a control PUT, and Handle later finds it by the
 * share_id in the query. Tests and server handlers share the replies and the log, so both are
 * touched only under mu_. Start has to run before the base URL means anything.
 */
#include "testsupport/fake_share.h"

#include <cstdio>
#include <cstdlib>

#include "core/httpx/server.h"

namespace testsupport {

using json = nlohmann::json;

json ShareEnvelope(const std::string& title, const json& messages) {
  return {{"code", 0},
          {"msg", ""},
          {"data",
           {{"biz_code", 0}, {"biz_msg", ""}, {"biz_data", {{"title", title}, {"messages", messages}}}}}};
}

json ShareMessage(const json& id, const std::string& role, const json& parent,
                  const json& fragments, double insertedAt) {
  return {{"message_id", id},     {"role", role},         {"parent_id", parent},
          {"inserted_at", insertedAt}, {"fragments", fragments}, {"status", "FINISHED"}};
}

FakeShare::FakeShare() = default;
FakeShare::~FakeShare() { Stop(); }

std::string FakeShare::Start() {
  server_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& req, httpx::ResponseWriter& w) { Handle(req, w); });
  auto port = server_->Listen("127.0.0.1", 0);
  if (!port) {
    std::fprintf(stderr, "fake share: %s\n", port.error().Text().c_str());
    std::abort();
  }
  base_url_ = "http://127.0.0.1:" + std::to_string(*port);
  server_->Start();
  return base_url_;
}

void FakeShare::Stop() {
  // The check lets the destructor run on an object that was never started.
  if (server_) server_->Shutdown(std::chrono::milliseconds(0));
}

void FakeShare::Put(const std::string& id, const json& envelope) {
  PutRaw(id, ShareReply{200, "application/json", envelope.dump(), {}});
}

void FakeShare::PutRaw(const std::string& id, ShareReply reply) {
  std::lock_guard lk(mu_);
  replies_[id] = std::move(reply);
}

std::vector<ShareRequest> FakeShare::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

void FakeShare::Handle(httpx::Request& req, httpx::ResponseWriter& w) {
  constexpr std::string_view kControl = "/_shares/";
  if (req.method == "PUT" && req.path.starts_with(kControl)) {
    auto body = httpx::ReadAll(*req.body, 16u << 20);
    // The id is whatever follows the prefix in the path. A body that could not be read is stored
    // as an empty reply.
    PutRaw(req.path.substr(kControl.size()),
           ShareReply{200, "application/json", body ? *body : "", {}});
    w.WriteHeader(204);
    return;
  }
  if (req.method != "GET" || req.path != "/api/v0/share/content") {
    w.WriteHeader(404);
    return;
  }
  // The reply is copied out under the lock and sent after it is released, so a slow client does
  // not hold up other requests or the test.
  ShareReply reply;
  {
    std::lock_guard lk(mu_);
    requests_.push_back({req.target, req.headers});
    auto it = replies_.find(req.Query("share_id"));
    if (it != replies_.end()) {
      reply = it->second;
    } else {
      // The refusal is in the body alone: the HTTP status stays at the default 200 and the outer
      // code at 0, while biz_code 1 and a null biz_data mark the unknown id.
      json gone = {{"code", 0},
                   {"msg", ""},
                   {"data", {{"biz_code", 1}, {"biz_msg", ""}, {"biz_data", nullptr}}}};
      reply.body = gone.dump();
    }
  }
  w.header().Set("Content-Type", reply.content_type);
  for (const auto& [k, v] : reply.headers) w.header().Set(k, v);
  w.WriteHeader(reply.status);
  w.Write(reply.body);
}

}  // namespace testsupport

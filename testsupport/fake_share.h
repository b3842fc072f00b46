// FakeShare: a stand-in for the official chat site's share endpoint, served
// over real HTTP on a loopback port by the project's own server.
//
//   GET /api/v0/share/content?share_id=<id>
//       the reply set for <id> (Put / PutRaw); for an unknown id the site's
//       "not found" envelope: code 0, data.biz_code 1, empty messages
//   PUT /_shares/<id>   (test control) the body becomes the JSON reply for <id>
//   anything else       404
//
// Every content request is recorded with its headers. Thread-safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/httpx/http.h"

namespace httpx {
class Server;
}

namespace testsupport {

struct ShareReply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // e.g. Location
};

// The site's envelope around a shared conversation: code 0, biz_code 0,
// biz_data {title, messages}.
nlohmann::json ShareEnvelope(const std::string& title, const nlohmann::json& messages);
// One message object in the site's format. fragments: its parts, e.g.
// {{"type","REQUEST"},{"content","hi"}}.
nlohmann::json ShareMessage(const nlohmann::json& id, const std::string& role,
                            const nlohmann::json& parent, const nlohmann::json& fragments,
                            double insertedAt = 1700000000.5);

struct ShareRequest {
  std::string target;
  httpx::Headers headers;
};

class FakeShare {
 public:
  FakeShare();
  ~FakeShare();
  FakeShare(const FakeShare&) = delete;
  FakeShare& operator=(const FakeShare&) = delete;

  // Serves on 127.0.0.1 at a free port; returns "http://127.0.0.1:<port>".
  std::string Start();
  void Stop();
  const std::string& base_url() const { return base_url_; }

  void Put(const std::string& id, const nlohmann::json& envelope);
  void PutRaw(const std::string& id, ShareReply reply);
  std::vector<ShareRequest> Requests() const;

 private:
  void Handle(httpx::Request& req, httpx::ResponseWriter& w);

  std::unique_ptr<httpx::Server> server_;
  std::string base_url_;
  mutable std::mutex mu_;
  std::map<std::string, ShareReply> replies_;
  std::vector<ShareRequest> requests_;
};

}  // namespace testsupport

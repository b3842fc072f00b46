#include "testsupport/fake_llm.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/httpx/multipart.h"
#include "core/httpx/server.h"

namespace testsupport {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr size_t kBodyLimit = 256u << 20;

// Feeds a body already in memory to MultipartReader. It borrows the bytes, so the string behind s
// must outlive the reader; at the end Read copies nothing and returns 0.
class StringReader : public base::Reader {
 public:
  explicit StringReader(std::string_view s) : s_(s) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t off_ = 0;
};

void WriteJSON(httpx::ResponseWriter& w, int status, const json& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body.dump());
}

json ErrorBody(std::string type, std::string message) {
  return {{"type", "error"}, {"error", {{"type", std::move(type)}, {"message", std::move(message)}}}};
}

}  // namespace

FakeLLM::FakeLLM() {
  default_messages_ = std::make_unique<FakeReply>(
      FakeReply::Stream(TextAnswer({"Hello", " from the fake service."}, "end_turn", "Fake title")));
  // 0.1 s of a rising ramp, 16-bit little-endian mono at 24 kHz.
  for (int i = 0; i < 2400; ++i) {
    // The largest sample is 2399 * 8 = 19192, within the positive 16-bit range. Sample 100 is 800
    // (0x0320), stored as 0x20, then 0x03.
    auto v = static_cast<uint16_t>(i * 8);
    tts_audio_ += static_cast<char>(v & 0xff);
    tts_audio_ += static_cast<char>(v >> 8);
  }
}

FakeLLM::~FakeLLM() { Stop(); }

std::string FakeLLM::Start(int want_port) {
  server_ = std::make_unique<httpx::Server>(
      [this](httpx::Request& req, httpx::ResponseWriter& w) { Handle(req, w); });
  auto port = server_->Listen("127.0.0.1", want_port);
  if (!port) {
    std::fprintf(stderr, "fake llm: %s\n", port.error().Text().c_str());
    std::abort();
  }
  port_ = *port;
  base_url_ = "http://127.0.0.1:" + std::to_string(port_);
  server_->Start();
  return base_url_;
}

void FakeLLM::Stop() {
  if (server_) server_->Shutdown(0ms);
}

void FakeLLM::Queue(std::string method, std::string path, FakeReply reply) {
  std::lock_guard lk(mu_);
  // The query string is not part of the key: Handle looks up method and path alone.
  queued_[method + " " + path].push_back(std::move(reply));
}

void FakeLLM::SetDefaultMessages(FakeReply reply) {
  std::lock_guard lk(mu_);
  default_messages_ = std::make_unique<FakeReply>(std::move(reply));
}

void FakeLLM::SetMessagesChooser(Chooser choose) {
  std::lock_guard lk(mu_);
  // An empty function brings the default reply back into use.
  chooser_ = std::move(choose);
}

void FakeLLM::SetAPIKey(std::string key) {
  std::lock_guard lk(mu_);
  api_key_ = std::move(key);
}

void FakeLLM::SetASRText(std::string text) {
  std::lock_guard lk(mu_);
  asr_text_ = std::move(text);
}

void FakeLLM::SetTTSAudio(std::string pcm, int pieces) {
  std::lock_guard lk(mu_);
  tts_audio_ = std::move(pcm);
  // ServeTTS divides by this, so it must stay at least 1.
  tts_pieces_ = std::max(1, pieces);
}

void FakeLLM::Release(const std::string& gate) {
  std::lock_guard lk(mu_);
  // Names are never taken out again, so a gate released before a stream reaches it does not hold
  // that stream.
  released_.insert(gate);
  cv_.notify_all();
}

std::vector<FakeRequest> FakeLLM::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeLLM::Requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<FakeUpload> FakeLLM::Uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

bool FakeLLM::WaitForRequests(std::string_view method, std::string_view path, size_t n,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts from the start of the fake, not from this call: to wait for one more request after two
  // have arrived, pass n = 3.
  return cv_.wait_for(lk, timeout, [&] {
    size_t k = 0;
    for (const auto& r : requests_) k += r.method == method && r.path == path;
    return k >= n;
  });
}

int FakeLLM::active() const {
  std::lock_guard lk(mu_);
  return active_;
}

bool FakeLLM::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Also holds before the first request has come in, so wait for that with WaitForRequests first.
  // Handle records a request and raises active_ under the same lock, which leaves no gap between
  // the two waits.
  return cv_.wait_for(lk, timeout, [&] { return active_ == 0; });
}

bool FakeLLM::Sleep(const base::Context& ctx, int ms) {
  if (ms <= 0) return !ctx.Done();
  return !ctx.WaitFor(std::chrono::milliseconds(ms));
}

bool FakeLLM::WaitGate(const base::Context& ctx, const std::string& gate) {
  // Wakes the wait below when the client leaves. Taking mu_ in the callback keeps the notification
  // from falling between the predicate's check and the sleep. The order of declaration matters
  // too: reg is made before mu_ is locked here, and lk unlocks before reg is destroyed.
  auto reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return released_.contains(gate) || ctx.Done(); });
  return !ctx.Done();
}

// Uses nothing but r, so Handle can call it without the lock. On an error the parts completed so
// far are kept and the unfinished one is dropped.
FakeUpload FakeLLM::ParseUpload(const FakeRequest& r) const {
  FakeUpload up;
  auto boundary = httpx::FormDataBoundary(r.headers.Get("Content-Type"));
  if (!boundary) {
    up.error = boundary.error().Text();
    return up;
  }
  StringReader body(r.body);
  httpx::MultipartReader mr(body, *boundary);
  for (;;) {
    auto part = mr.NextPart();
    if (!part) {
      up.error = part.error().Text();
      return up;
    }
    if (*part == nullptr) return up;
    FakeUpload::Part p;
    p.name = (*part)->name();
    p.has_filename = (*part)->hasFilename();
    p.filename = (*part)->filename();
    p.content_type = (*part)->contentType();
    char buf[8192];
    for (;;) {
      auto n = (*part)->Read(buf, sizeof buf);
      if (!n) {
        up.error = n.error().Text();
        return up;
      }
      if (*n == 0) break;
      p.data.append(buf, *n);
    }
    up.parts.push_back(std::move(p));
  }
}

void FakeLLM::Handle(httpx::Request& req, httpx::ResponseWriter& w) {
  FakeRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.query = req.raw_query;
  rec.headers = req.headers;
  // When the read fails the body stays empty, and the request is still recorded and answered.
  if (auto body = httpx::ReadAll(*req.body, kBodyLimit)) rec.body = std::move(*body);

  const bool is_upload = rec.method == "POST" && rec.path == "/anthropic/v1/files";
  FakeUpload upload;
  if (is_upload) upload = ParseUpload(rec);

  std::unique_ptr<FakeReply> reply;
  std::string file_id;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(rec);
    if (auto it = queued_.find(rec.method + " " + rec.path); it != queued_.end() && !it->second.empty()) {
      reply = std::make_unique<FakeReply>(std::move(it->second.front()));
      it->second.pop_front();
    }
    if (is_upload) {
      uploads_.push_back(upload);
      // A number is used up only when the default answer will be sent: if the first upload gets a
      // queued reply, the second is still "file_1".
      if (!reply && upload.error.empty()) file_id = "file_" + std::to_string(next_file_++);
    }
    ++active_;
    cv_.notify_all();
  }
  // Lowers active_ on whichever return path Handle takes, once the answer has been written or
  // given up.
  struct Done {
    FakeLLM* self;
    ~Done() {
      std::lock_guard lk(self->mu_);
      --self->active_;
      self->cv_.notify_all();
    }
  } done{this};

  // Comes before the route checks, so a queued reply also answers unknown paths and uploads that
  // could not be parsed. mu_ must be free by now, since WaitGate locks it.
  if (reply) return Serve(*reply, req, w);

  if (rec.method == "POST" && rec.path == "/anthropic/v1/messages") {
    FakeReply r;
    Chooser choose;
    {
      std::lock_guard lk(mu_);
      // Copied so that it runs without mu_; a chooser may then call Requests(), which already
      // includes this request.
      choose = chooser_;
      if (!choose) r = *default_messages_;
    }
    if (choose) r = choose(rec);
    return Serve(r, req, w);
  }
  if (is_upload) {
    if (!upload.error.empty()) return WriteJSON(w, 400, ErrorBody("invalid_request_error", upload.error));
    return WriteJSON(w, 200,
                     {{"id", file_id},
                      {"type", "file"},
                      {"filename", upload.Find("file") ? upload.Find("file")->filename : ""}});
  }
  if (rec.method == "DELETE" && rec.path.starts_with("/anthropic/v1/files/")) {
    // 20 is the length of "/anthropic/v1/files/", so ".../files/file_3" gives "file_3".
    return WriteJSON(w, 200, {{"id", rec.path.substr(20)}, {"type", "file_deleted"}});
  }
  if (rec.method == "GET" && rec.path == "/models") return ServeModels(req, w);
  if (rec.method == "POST" && rec.path == "/v1/tools/asr") {
    std::lock_guard lk(mu_);
    return WriteJSON(w, 200, {{"text", asr_text_}});
  }
  if (rec.method == "POST" && rec.path == "/v1/tools/tts") return ServeTTS(req, w);
  WriteJSON(w, 404, ErrorBody("not_found_error", "not found: " + rec.method + " " + rec.path));
}

void FakeLLM::ServeModels(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string key;
  {
    std::lock_guard lk(mu_);
    key = api_key_;
  }
  if (req.headers.Get("Authorization") != "Bearer " + key) {
    return WriteJSON(w, 401, ErrorBody("authentication_error", "invalid x-api-key"));
  }
  WriteJSON(w, 200,
            {{"object", "list"},
             {"data", json::array({{{"id", "fake-model"}, {"object", "model"}},
                                   {{"id", "fake-model-mini"}, {"object", "model"}}})}});
}

void FakeLLM::ServeTTS(httpx::Request& req, httpx::ResponseWriter& w) {
  std::string audio;
  int pieces = 1;
  {
    std::lock_guard lk(mu_);
    audio = tts_audio_;
    pieces = tts_pieces_;
  }
  w.header().Set("Content-Type", "application/octet-stream");
  w.WriteHeader(200);
  // Rounded up, so there are at most `pieces` writes: 10 bytes in 4 pieces give a step of 3 and
  // writes of 3, 3, 3 and 1. An odd step splits a 16-bit sample between two writes. Empty audio
  // gives step 0, but then the loop does not run.
  const size_t step = (audio.size() + pieces - 1) / pieces;
  for (size_t off = 0; off < audio.size(); off += step) {
    if (!w.Write(std::string_view(audio).substr(off, step)) || !w.Flush()) return;
    if (!Sleep(req.ctx, 5)) return;
  }
}

void FakeLLM::Serve(const FakeReply& reply, httpx::Request& req, httpx::ResponseWriter& w) {
  if (!Sleep(req.ctx, reply.delay_ms)) return;
  for (const auto& [name, value] : reply.headers) w.header().Add(name, value);
  if (!reply.content_type.empty()) w.header().Set("Content-Type", reply.content_type);
  if (!reply.stream) {
    w.WriteHeader(reply.status);
    w.Write(reply.body);
    return;
  }
  // Pointers into reply.steps, which the caller keeps alive during the call. For kCut and kBreak
  // the first stop step and all after it are left out: a TextAnswer with two pieces has 7 steps,
  // of which 6 are sent.
  std::vector<const SSEStep*> steps;
  for (const auto& s : reply.steps) {
    if (s.is_stop && (reply.end == FakeReply::End::kCut || reply.end == FakeReply::End::kBreak)) break;
    steps.push_back(&s);
  }
  if (reply.end == FakeReply::End::kBreak) {
    // Promise more than will come: the server closes the connection when
    // the handler returns short of the declared length.
    size_t total = 0;
    for (const auto* s : steps) total += s->text.size();
    w.header().Set("Content-Length", std::to_string(total + 1024));
  }
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(reply.status);
  // Sends the response head at once, so the client sees the stream open even while the first step
  // waits for its delay or gate.
  if (!w.Flush()) return;
  for (const auto* s : steps) {
    if (!Sleep(req.ctx, s->delay_ms)) return;
    if (!s->gate.empty() && !WaitGate(req.ctx, s->gate)) return;
    if (!w.Write(s->text) || !w.Flush()) return;
  }
  // The request counts as active until the client leaves or the server ends the stream, so
  // WaitIdle does not succeed before that.
  if (reply.end == FakeReply::End::kHang) req.ctx.Wait();
}

}  // namespace testsupport

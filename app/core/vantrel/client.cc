#include "core/vantrel/client.h"

#include <system_error>
#include <thread>

#include "core/vantrel/response.h"
#include "core/vantrel/sse.h"

#ifndef TESSIV_DEFAULT_LLM_BASE_URL
#error "TESSIV_DEFAULT_LLM_BASE_URL must be defined by the build"
#endif

namespace vantrel {

using nlohmann::json;

std::string_view DefaultBaseURL() { return TESSIV_DEFAULT_LLM_BASE_URL; }

Client New(std::string_view base_url, std::string_view api_key) {
  std::string base(base_url.empty() ? DefaultBaseURL() : base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return Client{std::move(base), std::string(api_key), httpx::Client()};
}

// ---- APIError ----

namespace {
constexpr std::string_view kPrefix = "vantrel api: ";
}

std::string APIError::Error() const {
  if (Status <= 0) return std::string(kPrefix) + Message;
  return std::string(kPrefix) + std::to_string(Status) + " " + Message;
}

base::Error APIError::ToError() const {
  base::Error e = base::Error::WrapAs(base::ErrorKind::kRemote, base::Error(Message), Error());
  e.set_value(Status);
  return e;
}

std::optional<APIError> APIError::From(const base::Error& err) {
  for (const base::Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == base::ErrorKind::kRemote && e->message().starts_with(kPrefix)) {
      return APIError{static_cast<int>(e->value()), e->cause() ? e->cause()->message() : ""};
    }
  }
  return std::nullopt;
}

std::string ExtractMessage(std::string_view body, std::string_view fallback) {
  json j = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_object()) {
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
        return m->get<std::string>();
      }
    }
  }
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = body.find_first_not_of(kSpace);
  if (b != std::string_view::npos) {
    size_t e = body.find_last_not_of(kSpace);
    std::string_view t = body.substr(b, e - b + 1);
    if (t.size() > 300) {
      // Cut before a UTF-8 continuation byte's character, never inside it.
      size_t cut = 300;
      while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
      t = t.substr(0, cut);
    }
    return std::string(t);
  }
  return std::string(fallback);
}

namespace internal {

std::string ReadUpTo(httpx::ClientResponse& resp, const base::Context& ctx, size_t limit) {
  std::string out;
  char buf[8192];
  while (out.size() < limit) {
    auto r = resp.Read(ctx, buf, std::min(sizeof buf, limit - out.size()));
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  return out;
}

}  // namespace internal

// ---- Stream ----

json BuildStreamBody(const StreamRequest& req) {
  json tools = json::array();
  if (req.ReadURL || req.Search) {
    tools.push_back({{"type", "vantrel_read_url"}, {"name", "vantrel_read_url"}});
  }
  if (req.Search) {
    tools.push_back({{"type", "vantrel_web_search"}, {"name", "vantrel_web_search"}});
  }
  json body = json::object();
  body["model"] = req.Model;
  body["system"] = req.System;
  body["messages"] = json::array();
  for (const auto& m : req.Messages) body["messages"].push_back(m);
  body["thinking"] = {{"type", req.Thinking ? "enabled" : "disabled"}};
  body["tools"] = std::move(tools);
  body["stream"] = true;
  if (req.SafetyCheck) body["safety_check"] = {{"level", "high"}};
  if (req.Title) body["title"] = {{"enabled", true}};
  if (req.MaxTokens > 0) body["max_tokens"] = req.MaxTokens;
  return body;
}

namespace {

constexpr const char* kFilesBeta = "files-api-2025-04-14";

// The reader task of one stream: the only writer of q, which it closes last.
void ReadStream(base::Context ctx, std::unique_ptr<EventStream> events, std::shared_ptr<EventQueue> q) {
  Event ev;
  while (events->Next(&ev)) {
    const std::string& t = ev.Type;
    const bool drop_on_cancel = t == "block_start" || t == "text" || t == "thinking" ||
                                t == "signature" || t == "citation";
    // Waits for room unless ctx ends; a dropped content event ends the
    // reader, other events leave it to notice the end at its next read.
    if (!q->Push(std::move(ev), ctx) && drop_on_cancel) break;
  }
  events.reset();  // closes the body
  q->Close();
}

}  // namespace

// ---- EventStream ----

EventStream::EventStream(base::Context ctx, httpx::ClientResponse body)
    : ctx_(std::move(ctx)),
      body_(std::move(body)),
      sse_(std::make_unique<SSEReader>(
          [this](char* buf, size_t n) { return body_.Read(ctx_, buf, n); })),
      decoder_(std::make_unique<EventDecoder>()) {}

EventStream::~EventStream() { body_.Close(); }

bool EventStream::Next(Event* out) {
  while (!over_) {
    auto data = sse_->Next();
    if (!data) {
      over_ = true;
      body_.Close();
      if (ctx_.Done()) return false;
      Event ev;
      ev.Type = "error";
      ev.Err = base::Error::WrapAs(base::ErrorKind::kNetwork, data.error(),
                                   "stream interrupted before message_stop");
      *out = std::move(ev);
      return true;
    }
    auto step = decoder_->Decode(*data);
    if (step.stop) {
      over_ = true;
      body_.Close();
    }
    if (step.event) {
      *out = std::move(*step.event);
      return true;
    }
  }
  return false;
}

// ---- Stream and Open ----

base::Result<std::unique_ptr<EventStream>> Client::Open(const base::Context& ctx,
                                                        const StreamRequest& req) const {
  httpx::ClientRequest hr;
  hr.method = "POST";
  hr.url = BaseURL + "/anthropic/v1/messages";
  hr.headers.Set("Content-Type", "application/json");
  hr.headers.Set("Accept", "text/event-stream");
  hr.headers.Set("x-api-key", APIKey);
  if (req.Files) hr.headers.Set("anthropic-beta", kFilesBeta);
  hr.body = BuildStreamBody(req).dump(-1, ' ', false, json::error_handler_t::replace);

  auto resp = HTTP.Do(ctx, hr);
  if (!resp) return base::Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) {
    std::string b = internal::ReadUpTo(*resp, ctx, 8192);
    resp->Close();
    return base::Fail(APIError{resp->status, ExtractMessage(b, resp->status_text)}.ToError());
  }
  const std::string ct = resp->headers.Get("Content-Type");
  if (ct.find("text/event-stream") == std::string::npos) {
    std::string b = internal::ReadUpTo(*resp, ctx, 8192);
    resp->Close();
    return base::Fail(APIError{resp->status,
                               "unexpected content type: " + ct + " " + ExtractMessage(b, "")}
                          .ToError());
  }
  return std::make_unique<EventStream>(ctx, std::move(*resp));
}

base::Result<std::shared_ptr<EventQueue>> Client::Stream(const base::Context& ctx,
                                                         const StreamRequest& req) const {
  auto events = Open(ctx, req);
  if (!events) return base::Fail(events.error());
  auto q = std::make_shared<EventQueue>(kEventQueueSize);
  try {
    std::thread(ReadStream, ctx, std::move(*events), q).detach();
  } catch (const std::system_error& e) {
    return base::Fail(base::Error(std::string("cannot start stream reader: ") + e.what()));
  }
  return q;
}

// ---- VerifyKey ----

base::Result<void> Client::VerifyKey(const base::Context& ctx) const {
  httpx::ClientRequest hr;
  hr.method = "GET";
  hr.url = BaseURL + "/models";
  hr.headers.Set("Authorization", "Bearer " + APIKey);
  auto resp = HTTP.Do(ctx, hr);
  if (!resp) return base::Fail(resp.error());
  std::string b = internal::ReadUpTo(*resp, ctx, 4096);
  resp->Close();
  if (resp->status >= 200 && resp->status <= 299) return {};
  return base::Fail(APIError{resp->status, ExtractMessage(b, resp->status_text)}.ToError());
}

}  // namespace vantrel

// fake_llm_server: the fake LLM service as a process, for browser tests that
// drive the real program.
//
// It prints its base URL ("http://127.0.0.1:<port>") as the first line on
// standard output and serves until SIGTERM or SIGINT. Flags:
//   -port N   listen on that port instead of one chosen by the system
//   -key K    the API key that GET /models accepts (default "test-key")
//
// Messages requests are answered here, chosen by markers in the text of the
// last user message, so a test decides the answer by what it asks:
//
//   (none)          "Answer <n>: you asked “<question>”." in word pieces,
//                   30 ms apart; n counts answers from 1; the title is the
//                   question's first 24 characters
//   [slow]          60 words, 200 ms apart (12 s; long enough to stop it)
//   [tokens:N]      N one-word tokens, [interval:MS] apart (default 10 ms)
//   [think]         a thinking block before the text
//   [search]        a web search (input and kind in the block start) with two
//                   results, then a text citing one
//   [md]            a Markdown sample: heading, list, table, code, math
//                   (with [search]: after the citing text)
//   [refuse]        no text; stop reason "refusal"
//   [error]         the service fails: HTTP 500 with an error envelope
//   [cut]           a few words, then the stream ends without message_stop
//
// Every other route (models with the key check, files, asr, tts) is relayed
// to a testsupport::FakeLLM running behind this front on its own port.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "core/httpx/client.h"
#include "core/httpx/server.h"
#include "testsupport/fake_llm.h"

namespace {

using json = nlohmann::json;
using testsupport::SSEScript;

constexpr size_t kBodyLimit = 256u << 20;

// The text of the last "user" message of a Messages request body: a string
// content, or the joined text blocks of an array content.
std::string LastUserText(const json& body) {
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "";
  const auto& msgs = body["messages"];
  for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    const auto& c = (*it)["content"];
    if (c.is_string()) return c.get<std::string>();
    std::string out;
    if (c.is_array()) {
      for (const auto& b : c) {
        if (b.is_object() && b.value("type", "") == "text" && b["text"].is_string()) {
          out += b["text"].get<std::string>();
        }
      }
    }
    return out;
  }
  return "";
}

// First 24 characters (code points) of s, for a proposed title.
std::string TitleOf(const std::string& q) {
  std::string out;
  int chars = 0;
  for (size_t i = 0; i < q.size() && chars < 24; ++chars) {
    size_t len = 1;
    unsigned char c = q[i];
    if (c >= 0xf0) len = 4;
    else if (c >= 0xe0) len = 3;
    else if (c >= 0xc0) len = 2;
    out += q.substr(i, len);
    i += len;
  }
  return out.empty() ? "Fake title" : out;
}

// The question without its markers, trimmed.
std::string StripMarkers(const std::string& q) {
  std::string s = std::regex_replace(q, std::regex(R"(\[[a-z]+(:\d+)?\])"), "");
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

int MarkerNumber(const std::string& q, const std::string& name, int fallback) {
  std::smatch m;
  if (std::regex_search(q, m, std::regex("\\[" + name + ":(\\d+)\\]"))) {
    return std::atoi(m[1].str().c_str());
  }
  return fallback;
}

// Text pieces of s split after each space, every piece delayed by ms.
void Words(SSEScript& s, int index, const std::string& text, int ms) {
  size_t start = 0;
  while (start < text.size()) {
    size_t sp = text.find(' ', start);
    size_t end = sp == std::string::npos ? text.size() : sp + 1;
    s.Delay(ms).TextDelta(index, text.substr(start, end - start));
    start = end;
  }
}

const char* kMarkdown =
    "## A short overview\n\n"
    "Some **bold** text, some `inline code` and a list:\n\n"
    "1. first item\n2. second item\n\n"
    "| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n"
    "```python\ndef square(x):\n    return x * x\n```\n\n"
    "Inline math $e^{i\\pi} + 1 = 0$ and display math:\n\n$$\n\\int_0^1 x^2\\,dx = \\frac{1}{3}\n$$\n";

// The Markdown sample as one text block, streamed in 16-byte pieces.
void MarkdownBlock(SSEScript& s, int index, const std::string& md) {
  s.BlockStart(index, {{"type", "text"}, {"text", ""}});
  for (size_t off = 0; off < md.size(); off += 16) s.Delay(15).TextDelta(index, md.substr(off, 16));
  s.BlockStop(index);
}

struct Plan {
  int status = 200;
  std::string error_body;
  SSEScript script;
  bool cut = false;
};

Plan Decide(const std::string& question, int n) {
  Plan p;
  const std::string plain = StripMarkers(question);
  const std::string title = TitleOf(plain);
  SSEScript& s = p.script;
  auto has = [&](const char* m) { return question.find(m) != std::string::npos; };

  if (has("[error]")) {
    p.status = 500;
    p.error_body = json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", "fake service failure"}}}}.dump();
    return p;
  }
  s.MessageStart();
  int index = 0;
  if (has("[think]")) {
    s.Delay(30).ThinkingBlock(index++, {"Let me ", "think about ", "this question."}, "sig-fake");
  }
  if (has("[search]")) {
    json results = json::array(
        {{{"type", "web_search_result"}, {"url", "https://example.com/one"}, {"title", "Example one"},
          {"page_age", "2024-05-01"}},
         {{"type", "web_search_result"}, {"url", "https://example.org/two"}, {"title", "Example two"}}});
    // The tool use names its action and queries in the block itself, as the
    // service's stored blocks do (input deltas are not kept).
    const std::string query = plain.empty() ? "fake query" : plain;
    const std::string use_id = "srvtoolu_fake_" + std::to_string(index);
    s.Delay(30).BlockStart(index, {{"type", "server_tool_use"},
                                   {"id", use_id},
                                   {"name", "web_search"},
                                   {"kind", "search"},
                                   {"input", {{"action", "search"}, {"query", query}, {"queries", {query}}}}});
    s.BlockStop(index++);
    s.Delay(30).BlockStart(index, {{"type", "web_search_tool_result"},
                                   {"tool_use_id", use_id},
                                   {"kind", "search"},
                                   {"content", std::move(results)}});
    s.BlockStop(index++);
    json cite = {{"type", "web_search_result_location"}, {"url", "https://example.com/one"},
                 {"title", "Example one"}, {"cited_text", "one"}};
    s.TextBlock(index++, {"According to the first source, ", "the answer is 42."}, {cite});
    if (has("[md]")) MarkdownBlock(s, index++, std::string("\n\n") + kMarkdown);
  } else if (has("[refuse]")) {
    s.MessageDelta("refusal", {{"output_tokens", 1}}, title).MessageStop();
    return p;
  } else if (has("[md]")) {
    MarkdownBlock(s, index++, kMarkdown);
  } else if (has("[slow]")) {
    s.BlockStart(index, {{"type", "text"}, {"text", ""}});
    for (int i = 1; i <= 60; ++i) s.Delay(200).TextDelta(index, "word" + std::to_string(i) + " ");
    s.BlockStop(index++);
  } else if (question.find("[tokens:") != std::string::npos) {
    const int count = MarkerNumber(question, "tokens", 100);
    const int interval = MarkerNumber(question, "interval", 10);
    s.BlockStart(index, {{"type", "text"}, {"text", ""}});
    for (int i = 1; i <= count; ++i) s.Delay(interval).TextDelta(index, "tok" + std::to_string(i) + " ");
    s.BlockStop(index++);
  } else {
    s.BlockStart(index, {{"type", "text"}, {"text", ""}});
    Words(s, index, "Answer " + std::to_string(n) + ": you asked \u201c" + plain + "\u201d.", 30);
    s.BlockStop(index++);
  }
  if (has("[cut]")) {
    p.cut = true;
    return p;
  }
  s.MessageDelta("end_turn", {{"output_tokens", 20}}, title).MessageStop();
  return p;
}

class Front {
 public:
  explicit Front(std::string inner) : inner_(std::move(inner)) {}

  void Handle(httpx::Request& req, httpx::ResponseWriter& w) {
    if (req.method == "POST" && req.path == "/anthropic/v1/messages") return Messages(req, w);
    Relay(req, w);
  }

 private:
  void Messages(httpx::Request& req, httpx::ResponseWriter& w) {
    auto body = httpx::ReadAll(*req.body, kBodyLimit);
    json j = body ? json::parse(*body, nullptr, false) : json();
    int n;
    {
      std::lock_guard lk(mu_);
      n = ++answers_;
    }
    Plan p = Decide(LastUserText(j), n);
    if (p.status != 200) {
      w.header().Set("Content-Type", "application/json");
      w.WriteHeader(p.status);
      w.Write(p.error_body);
      return;
    }
    w.header().Set("Content-Type", "text/event-stream; charset=utf-8");
    w.header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    if (!w.Flush()) return;
    for (const auto& step : p.script.steps()) {
      if (step.delay_ms > 0 && req.ctx.WaitFor(std::chrono::milliseconds(step.delay_ms))) return;
      if (!w.Write(step.text) || !w.Flush()) return;
    }
  }

  // Passes the request on to the inner fake service and streams its answer
  // back piece by piece.
  void Relay(httpx::Request& req, httpx::ResponseWriter& w) {
    httpx::ClientRequest cr;
    cr.method = req.method;
    cr.url = inner_ + req.target;
    for (const auto& [k, v] : req.headers.entries()) {
      if (httpx::EqualFold(k, "Host") || httpx::EqualFold(k, "Content-Length") ||
          httpx::EqualFold(k, "Transfer-Encoding") || httpx::EqualFold(k, "Connection") ||
          httpx::EqualFold(k, "Expect")) {
        continue;
      }
      cr.headers.Add(k, v);
    }
    auto body = httpx::ReadAll(*req.body, kBodyLimit);
    if (body) cr.body = std::move(*body);
    auto res = client_.Do(req.ctx, cr);
    if (!res) {
      w.WriteHeader(502);
      w.Write(res.error().Text());
      return;
    }
    for (const auto& [k, v] : res->headers.entries()) {
      if (httpx::EqualFold(k, "Content-Length") || httpx::EqualFold(k, "Transfer-Encoding") ||
          httpx::EqualFold(k, "Connection")) {
        continue;
      }
      w.header().Add(k, v);
    }
    w.WriteHeader(res->status);
    char buf[16384];
    for (;;) {
      auto k = res->Read(req.ctx, buf, sizeof buf);
      if (!k || *k == 0) return;
      if (!w.Write(std::string_view(buf, *k)) || !w.Flush()) return;
    }
  }

  std::string inner_;
  httpx::Client client_;
  std::mutex mu_;
  int answers_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string key = "test-key";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "-key" && i + 1 < argc) {
      key = argv[++i];
    } else {
      std::fprintf(stderr, "usage: fake_llm_server [-port N] [-key K]\n");
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts
  // so that every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  httpx::InitClientLibrary();

  testsupport::FakeLLM inner;
  inner.SetAPIKey(key);
  Front front(inner.Start());

  httpx::Server server([&front](httpx::Request& req, httpx::ResponseWriter& w) { front.Handle(req, w); });
  auto bound = server.Listen("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "fake_llm_server: %s\n", bound.error().Text().c_str());
    return 1;
  }
  server.Start();
  std::printf("http://127.0.0.1:%d\n", *bound);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::milliseconds(0));
  inner.Stop();
  return 0;
}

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
// It is a testsupport::FakeLLM whose messages chooser reads the markers; the
// other routes (models with the key check, files, asr, tts) are the fake's
// own.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "testsupport/fake_llm.h"

namespace {

using json = nlohmann::json;
using testsupport::FakeReply;
using testsupport::SSEScript;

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

// The reply to question, the n-th messages request.
FakeReply Decide(const std::string& question, int n) {
  const std::string plain = StripMarkers(question);
  const std::string title = TitleOf(plain);
  SSEScript s;
  auto has = [&](const char* m) { return question.find(m) != std::string::npos; };

  if (has("[error]")) return FakeReply::Error(500, "fake service failure");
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
    return FakeReply::Stream(s);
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
  // Without message_stop the body just ends.
  if (!has("[cut]")) s.MessageDelta("end_turn", {{"output_tokens", 20}}, title).MessageStop();
  return FakeReply::Stream(s);
}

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

  testsupport::FakeLLM fake;
  fake.SetAPIKey(key);
  auto answers = std::make_shared<std::atomic<int>>(0);
  fake.SetMessagesChooser([answers](const testsupport::FakeRequest& req) {
    return Decide(LastUserText(req.JSON()), ++*answers);
  });
  std::printf("%s\n", fake.Start(port).c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  fake.Stop();
  return 0;
}

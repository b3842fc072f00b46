// ResponseRecorder: an in-memory ResponseWriter for tests of
// handlers and response helpers that need no socket.
#pragma once

#include <string>

#include "core/httpx/http.h"

namespace httpx {

class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return headers; }
  void WriteHeader(int s) override {
    if (!sent) {
      code = s;
      sent = true;
    }
  }
  bool Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
    return true;
  }
  bool Flush() override {
    WriteHeader(200);
    flushes++;
    return true;
  }
  int status() const override { return code; }
  bool header_sent() const override { return sent; }

  httpx::Headers headers;
  std::string body;
  int code = 200;
  bool sent = false;
  int flushes = 0;
};

}  // namespace httpx

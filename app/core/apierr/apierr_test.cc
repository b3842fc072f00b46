/*
 * Checks the exact status, body and content type written for a direct API error, a wrapped one, a
 * plain one and one with extras, then the text form of an API error.
 */
#include "core/apierr/apierr.h"

#include <gtest/gtest.h>

#include "core/httpx/response_recorder.h"

namespace apierr {
namespace {

TEST(APIErrorTest, EnvelopeForAPIWrappedAndPlainErrors) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  base::Error with_extra =
      base::Error::Api(409, "TURN_IN_PROGRESS", "busy", nlohmann::json{{"turnId", "T1"}});
  Case cases[] = {
      {New(404, "NOT_FOUND", "not found"), 404,
       R"({"error":{"code":"NOT_FOUND","message":"not found"}})"},
      {base::Error::Wrap(New(400, "BAD_REQUEST", "x"), "outer"), 400,
       R"({"error":{"code":"BAD_REQUEST","message":"x"}})"},
      {base::Error("disk full"), 500, R"({"error":{"code":"INTERNAL","message":"disk full"}})"},
      {with_extra, 409, R"({"error":{"code":"TURN_IN_PROGRESS","message":"busy"},"turnId":"T1"})"},
  };
  for (const Case& c : cases) {
    httpx::ResponseRecorder w;
    Write(w, c.err);
    EXPECT_EQ(w.code, c.status) << c.body;
    // Bodies are compared as text, which relies on nlohmann::json sorting object keys by default:
    // "code" before "message" and "error" before "turnId". The response also ends with a newline.
    EXPECT_EQ(w.body, c.body + "\n");
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(New(404, "SESSION_NOT_FOUND", "session not found").Text(),
            "SESSION_NOT_FOUND: session not found");
}

}  // namespace
}  // namespace apierr

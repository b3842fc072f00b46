/*
 * Checks that service answers, well formed or not, turn into bounded errors without tokens and
 * into complete records. The error cases push raw bodies through ResultError, then carry a
 * RemoteError through a wrapped base::Error and back. The record cases build JSON in place, parse
 * it and, for lists, encode it again, so that both directions are covered. No test here starts a
 * service.
 */
#include "core/chatsvr/sync/sessionsvr/records.h"

#include <gtest/gtest.h>

#include "core/chatsvr/sync/sessionsvr/sync.h"

namespace sessionsvr {
namespace {

TEST(ResultErrorTest, EnvelopesAndRawBodies) {
  // The letters fill offsets 0 to 298 and é takes bytes 299 and 300, so a cut at 300 bytes would
  // split it. The cut has to step back to 299 before the ellipsis is added.
  const std::string longBody = std::string(299, 'x') + "é and more";  // é straddles byte 300
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string code, message;
    bool hasData;
  } cases[] = {
      {"envelope", 200, R"({"success":false,"errCode":"NotOwner","error":"nope","data":{"owner":"d2"}})",
       "NotOwner", "nope", true},
      {"no errCode: whole body", 200, R"( {"success":false,"error":"x"} )", "HttpError",
       R"({"success":false,"error":"x"})", false},
      {"success true on error path", 500, R"({"success":true,"errCode":"X"})", "HttpError",
       R"({"success":true,"errCode":"X"})", false},
      {"html", 502, "<html><body>Bad gateway</body></html>\n", "HttpError",
       "<html><body>Bad gateway</body></html>", false},
      {"data not an object", 200, R"({"success":false,"errCode":"E","error":"m","data":[1]})", "E", "m",
       false},
      {"long body cut on a character boundary", 500, longBody, "HttpError",
       std::string(299, 'x') + "…", false},
      {"tokens removed", 401, "bad token at-SECRET1 and rt-SECRET2", "HttpError", "bad token *** and ***",
       false},
  };
  for (const auto& c : cases) {
    RemoteError e = ResultError(c.status, c.body, {"at-SECRET1", "rt-SECRET2", ""});
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_EQ(e.Data.is_object(), c.hasData) << c.name;
  }
}

TEST(ResultErrorTest, EnvelopeMessageIsCleanedToo) {
  std::string msg(1000, 'a');
  // The token sits at offset 10, far before the cut at 300, so only replacement can make it
  // disappear from the message.
  msg.replace(10, 9, "at-SECRET");
  nlohmann::json env = {{"success", false}, {"errCode", "Unknown"}, {"error", msg}};
  RemoteError e = ResultError(200, env.dump(), {"at-SECRET"});
  EXPECT_EQ(e.Message.find("SECRET"), std::string::npos);
  // The 3 on top of the limit are the UTF-8 bytes of the appended "…".
  EXPECT_LE(e.Message.size(), kErrorTextLimit + 3);
}

TEST(RemoteErrorTest, SurvivesWrapping) {
  RemoteError e{409, "OpenTurn", "busy", {{"turnId", "t1"}}};
  base::Error err = base::Error::Wrap(e.ToError(), "claim s1");
  auto back = RemoteError::From(err);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Status, 409);
  EXPECT_EQ(back->Code, "OpenTurn");
  EXPECT_EQ(back->Message, "busy");
  EXPECT_EQ(back->Data["turnId"], "t1");
  EXPECT_EQ(e.ToError().Text(), "OpenTurn: busy");
  // The kind alone is not enough: a kRemote error without the detail that ToError stores gives
  // nothing back.
  EXPECT_FALSE(RemoteError::From(base::Error("plain", base::ErrorKind::kRemote)));
}

TEST(RecordsTest, NullListsBecomeEmpty) {
  auto d = ParseDevices({{"currentDeviceId", "a"}, {"devices", nullptr}});
  ASSERT_TRUE(d);
  EXPECT_EQ(ToJSON(*d)["devices"], nlohmann::json::array());
  auto a = ParseAccount({{"items", nullptr}});
  ASSERT_TRUE(a);
  EXPECT_EQ(ToJSON(*a)["items"], nlohmann::json::array());
  auto acc = ParseAccount({{"items", {{{"name", "Plan"}, {"value", "Pro"}, {"action", {{"text", "Manage"}, {"url", "https://x"}}}}}}});
  ASSERT_TRUE(acc);
  EXPECT_EQ(ToJSON(*acc)["items"][0]["action"]["url"], "https://x");
  // Text in the numeric lastSeen fails the whole parse instead of yielding a device whose time is
  // 0.
  EXPECT_FALSE(ParseDevices({{"devices", {{{"lastSeen", "soon"}}}}}));
}

TEST(RecordsTest, LoginResultExpiry) {
  auto r = ParseLoginResult({{"accessToken", "a"}, {"refreshToken", "r"}, {"expiresIn", 0}, {"deviceId", "d"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->AccessExpiresAt, 0);
  EXPECT_EQ(r->ServerID, "");
  // An answer without refreshToken and deviceId still parses. The expiry depends on the clock, so
  // only its sign is checked.
  r = ParseLoginResult({{"accessToken", "a"}, {"expiresIn", 60}});
  ASSERT_TRUE(r);
  EXPECT_GT(r->AccessExpiresAt, 0);
}

TEST(NormalizePhoneTest, Forms) {
  // Surrounding spaces go and a bare 11-digit number gets +86; a number with a plus, or with only
  // 10 digits, comes back unchanged.
  struct {
    const char* in;
    const char* out;
  } cases[] = {{" 13800000000 ", "+8613800000000"}, {"+4412345678901", "+4412345678901"},
               {"1380000000", "1380000000"},       {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(normalizePhone(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace sessionsvr

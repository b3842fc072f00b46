// The service over real HTTP on loopback, with its SQLite file in a
// temporary data directory.
#include "syncsvr/service.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/base/fs.h"
#include "core/httpx/server.h"
#include "core/model/id.h"
#include "testsupport/http_client.h"
#include "testsupport/temp_dir.h"

namespace syncsvr {
namespace {

using json = nlohmann::json;
using testsupport::HttpClient;
using namespace std::chrono_literals;

// Runs the sync service as a client sees it: requests go out as JSON over a loopback connection,
// and replies are checked both as HTTP and as the success/errCode/data envelope. The fixture sets
// a password in a fresh directory, builds a Service and puts an httpx::Server in front of it; its
// helpers build on one another, from Login through Act down to Raw. A test that needs other
// Options calls Stop, then Start again, and what lives in the database carries over between the
// two. RecordingStorage sits between service and SQLite in one test, to show which storage
// operations the requests reached.
constexpr const char* kPassword = "correct horse";

// Digests data with the OpenSSL algorithm of that name and returns lower-case hex. EVP_Digest
// reports the real length in n, so "MD5" gives 32 characters and "SHA256" gives 64 from the same
// buffer. The name must be one OpenSSL knows, as an unknown one yields no digest type.
std::string Hex(const std::string& algo, const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_get_digestbyname(algo.c_str()), nullptr);
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes. The zero padding matters: byte
  // 10 must come out as "0a", or the string would be too short to match a digest.
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// A storage that forwards every operation to another one and records the
// names of the operations that reached it (from any connection thread).
class RecordingStorage : public Storage {
 public:
  // Takes over the inner storage, which then lives exactly as long as this wrapper.
  explicit RecordingStorage(std::unique_ptr<Storage> inner) : inner_(std::move(inner)) {}

  // Hands out a copy made under the lock, so a test can inspect it while connection threads go on
  // inserting.
  std::multiset<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  base::Result<std::string> GetMeta(const std::string& key) override { return Via("GetMeta")->GetMeta(key); }
  base::Result<void> SetMeta(const std::string& key, const std::string& value) override {
    return Via("SetMeta")->SetMeta(key, value);
  }
  base::Result<void> SetPassword(const std::string& hash) override { return Via("SetPassword")->SetPassword(hash); }
  base::Result<void> LoginDevice(const Device& d, const std::vector<Token>& tokens) override {
    return Via("LoginDevice")->LoginDevice(d, tokens);
  }
  base::Result<std::optional<Token>> FindToken(const std::string& hash) override {
    return Via("FindToken")->FindToken(hash);
  }
  base::Result<bool> RotateRefresh(const std::string& oldHash, const std::vector<Token>& tokens) override {
    return Via("RotateRefresh")->RotateRefresh(oldHash, tokens);
  }
  base::Result<std::string> RevokeReusedRefresh(const std::string& hash, int64_t now) override {
    return Via("RevokeReusedRefresh")->RevokeReusedRefresh(hash, now);
  }
  base::Result<std::optional<Device>> GetDevice(const std::string& id) override {
    return Via("GetDevice")->GetDevice(id);
  }
  base::Result<std::vector<Device>> ListDevices() override { return Via("ListDevices")->ListDevices(); }
  base::Result<void> TouchDevice(const std::string& id, int64_t now) override {
    return Via("TouchDevice")->TouchDevice(id, now);
  }
  base::Result<bool> RevokeDevice(const std::string& id, int64_t now) override {
    return Via("RevokeDevice")->RevokeDevice(id, now);
  }
  base::Result<void> DeleteExpiredTokens(int64_t now) override {
    return Via("DeleteExpiredTokens")->DeleteExpiredTokens(now);
  }
  base::Result<std::vector<SessionEntry>> ListSessions() override { return Via("ListSessions")->ListSessions(); }
  base::Result<json> CreateSession(const std::string& id, const std::string& title, const std::string& device,
                                   int64_t now) override {
    return Via("CreateSession")->CreateSession(id, title, device, now);
  }
  base::Result<SessionDetail> GetSession(const std::string& id) override { return Via("GetSession")->GetSession(id); }
  // The out parameter changed goes through as it is, so the inner storage fills the caller's
  // variable directly; freedPaths in DeleteSessions works the same way.
  base::Result<json> ClaimSession(const std::string& id, const std::string& device, bool force, int64_t now,
                                  bool* changed) override {
    return Via("ClaimSession")->ClaimSession(id, device, force, now, changed);
  }
  base::Result<void> AppendTurn(const std::string& sessionId, const std::string& device, const json& turn,
                                int64_t now) override {
    return Via("AppendTurn")->AppendTurn(sessionId, device, turn, now);
  }
  base::Result<void> AnswerTurn(const std::string& sessionId, const std::string& device, const std::string& turnId,
                                const json& answer, int64_t now) override {
    return Via("AnswerTurn")->AnswerTurn(sessionId, device, turnId, answer, now);
  }
  base::Result<std::string> RenameSession(const std::string& id, const std::string& title, int64_t now) override {
    return Via("RenameSession")->RenameSession(id, title, now);
  }
  base::Result<std::vector<std::string>> DeleteSessions(const std::vector<std::string>& ids, int64_t now,
                                                        std::vector<std::string>* freedPaths) override {
    return Via("DeleteSessions")->DeleteSessions(ids, now, freedPaths);
  }
  base::Result<std::optional<AttachmentRecord>> GetAttachment(const std::string& id) override {
    return Via("GetAttachment")->GetAttachment(id);
  }
  base::Result<void> PutUpload(const UploadTicket& t) override { return Via("PutUpload")->PutUpload(t); }
  base::Result<std::optional<UploadTicket>> GetUpload(const std::string& key) override {
    return Via("GetUpload")->GetUpload(key);
  }
  base::Result<std::string> SetUploadReceived(const std::string& key, int64_t size, const std::string& sha256,
                                              const std::string& md5, const std::string& path) override {
    return Via("SetUploadReceived")->SetUploadReceived(key, size, sha256, md5, path);
  }
  base::Result<bool> FinishUpload(const std::string& key, const AttachmentRecord& a) override {
    return Via("FinishUpload")->FinishUpload(key, a);
  }
  base::Result<std::string> DeleteUpload(const std::string& key) override {
    return Via("DeleteUpload")->DeleteUpload(key);
  }
  base::Result<std::vector<UploadTicket>> TakeExpiredUploads(int64_t now) override {
    return Via("TakeExpiredUploads")->TakeExpiredUploads(now);
  }
  base::Result<std::vector<std::string>> ReferencedPaths() override {
    return Via("ReferencedPaths")->ReferencedPaths();
  }
  base::Result<Stats> GetStats() override { return Via("GetStats")->GetStats(); }

 private:
  // Notes the operation, then hands back the storage to run it on. The name goes in before the
  // call, so an operation that fails is recorded too. The lock ends with this function, before the
  // caller invokes the inner method, so the recorder does not make storage calls wait for one
  // another. A new override has to go through here under its own name, or Calls() will not show
  // it.
  Storage* Via(const char* op) {
    std::lock_guard lk(mu_);
    calls_.insert(op);
    return inner_.get();
  }

  std::unique_ptr<Storage> inner_;
  // Mutable because Calls() is const and still has to lock.
  mutable std::mutex mu_;
  // A multiset keeps repeats, so count() would tell how often an operation ran, not just that it
  // did.
  std::multiset<std::string> calls_;
};

// One reply in three forms: the HTTP status, the parsed envelope and the response as received.
// Tests look at both status and code(), because a refusal can arrive as status 200 with an
// errCode. The accessors use json::value, which throws unless body is an object, so replies that
// carry plain bytes are checked through raw.
struct Answer {
  int status = 0;
  json body;
  testsupport::HttpResponse raw;
  bool ok() const { return body.value("success", false); }
  // A success carries no errCode and reads as "", which can never equal an expected error code.
  std::string code() const { return body.value("errCode", ""); }
  json data() const { return body.value("data", json()); }
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scrypt cost of 1024 keeps each login quick; ParallelLoginsStayWithinTheLimits uses 16384
    // when it wants a slow one. The password has to be set before Start, since Service::Open
    // refuses a directory that has none.
    ASSERT_TRUE(InitPassword(dir_.path().string(), kPassword, ScryptParams{1u << 10, 8, 1}));
    Start();
  }
  void TearDown() override { Stop(); }

  // With a storage: Service::New over it (the data directory as opt says,
  // by default the test's one); without: Service::Open of the test's directory.
  void Start(Options opt = {}, std::unique_ptr<Storage> storage = nullptr) {
    // An empty dataDir stands for the test's own directory. A test that wants its files elsewhere
    // sets it before calling.
    if (opt.dataDir.empty()) opt.dataDir = dir_.path().string();
    // An interval of exactly 20000 ms is taken as not chosen by the test and cut to 200 ms, so
    // pings come often enough to matter in short tests. A test can therefore not ask for 20
    // seconds itself.
    if (opt.pingInterval == std::chrono::milliseconds(20000)) opt.pingInterval = 200ms;
    auto s = storage ? Service::New(opt, std::move(storage)) : Service::Open(opt);
    // A failed ASSERT leaves Start but not the test that called it. svc_ then stays null if the
    // old service was stopped, so a caller that goes on to use it directly should check it first.
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
    server_ = std::make_unique<httpx::Server>(svc_->Handler());
    // Port 0 lets the system pick a free one, so test runs side by side do not collide. The number
    // is known only after Listen, and Raw and the stream tests connect through port_.
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port);
    port_ = *port;
    server_->Start();
  }
  // Takes everything down in dependency order: open streams are ended first, then the server gets
  // a second to shut down, and the server goes before the service its handler came from. The null
  // checks make a second call harmless, so TearDown works after a test that has already stopped,
  // or after a Start that failed.
  void Stop() {
    if (svc_) svc_->CloseStreams();
    if (server_) server_->Shutdown(1s);
    server_.reset();
    svc_.reset();
  }

  // Sends one request on a connection of its own and returns the parsed reply. An empty token
  // means no Authorization header at all, which is how tests make unauthenticated calls. If the
  // transport fails, the failure is recorded and the Answer keeps status 0 and a null body.
  Answer Raw(const std::string& method, const std::string& target, const std::string& token,
             const std::string& body, testsupport::HeaderList headers = {}) {
    auto c = HttpClient::Connect(port_);
    EXPECT_TRUE(c);
    if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
    auto r = c->Do(method, target, headers, body);
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = *r;
    // Parsing with exceptions off turns a body that is not JSON into a discarded value. Downloads
    // need this, because their bytes come through here as well and are read from raw.body.
    a.body = json::parse(r->body, nullptr, false);
    return a;
  }
  // Posts to an action by name. A null body is sent as no bytes at all, while json::object() is
  // sent as "{}"; devices.list and account.info are called the first way, sessions.list the
  // second.
  Answer Act(const std::string& action, const json& body, const std::string& token = "") {
    return Raw("POST", "/v1/" + action, token, body.is_null() ? "" : body.dump(),
               {{"Content-Type", "application/json"}});
  }
  // Logs a device in; returns {access, refresh}.
  std::pair<std::string, std::string> Login(const std::string& device, const std::string& name = "dev") {
    auto a = Act("auth.login", {{"password", kPassword}, {"name", name}, {"platform", "linux"}, {"deviceId", device}});
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
    // function has to return one. After a failed login the caller gets empty tokens.
    EXPECT_TRUE(a.ok()) << a.body.dump();
    EXPECT_EQ(a.data()["deviceId"], device);
    EXPECT_EQ(a.data()["serverId"], svc_->serverId());
    return {a.data().value("accessToken", ""), a.data().value("refreshToken", "")};
  }
  // The smallest turn the tests append: a question without an answer, so the turn counts as open
  // until sessions.turn.answer closes it. Parent "0" makes it a root turn.
  json Turn(const std::string& id, const std::string& parent) {
    return {{"id", id}, {"parentTurnId", parent}, {"q", {{"text", "question " + id}, {"createdAt", 1}}}, {"createdAt", 1}};
  }
  // A finished answer with one text block. The status matters: SessionRules shows that an answer
  // marked "streaming" is refused. json::array states the type outright, as bare braces leave the
  // library to choose between array and object.
  json AnswerRec(const std::string& text) {
    return {{"status", "done"}, {"blocks", json::array({{{"type", "text"}, {"text", text}}})}, {"createdAt", 2}};
  }

  // Declared first and so destroyed last, after the service and server that have files open in it.
  testsupport::TempDir dir_{"syncsvr-test"};
  std::unique_ptr<Service> svc_;
  std::unique_ptr<httpx::Server> server_;
  int port_ = 0;
};

// Follows one device through its token chain: login, two refreshes, a replay and a second login,
// and then looks for the secrets in the database file itself.
TEST_F(ServiceTest, LoginTokensAndRefreshRotation) {
  auto bad = Act("auth.login", {{"password", "wrong"}, {"deviceId", "A"}});
  // A wrong password is an answer of the service, not an HTTP error: status 200, with the reason
  // in errCode.
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.code(), "InvalidPassword");

  auto [access, refresh] = Login("A");
  ASSERT_FALSE(access.empty());
  ASSERT_FALSE(refresh.empty());
  EXPECT_NE(access, refresh);

  // No token, a wrong one and the refresh token in place of the access token are refused.
  for (const std::string& tok : {std::string(), std::string("nope"), refresh}) {
    EXPECT_EQ(Act("sessions.list", json::object(), tok).code(), "Unauthorized") << tok;
  }
  EXPECT_TRUE(Act("sessions.list", json::object(), access).ok());

  auto r1 = Act("auth.refresh", {{"refreshToken", refresh}});
  ASSERT_TRUE(r1.ok()) << r1.body.dump();
  const std::string refresh2 = r1.data()["refreshToken"];
  EXPECT_NE(refresh2, refresh);
  // The access token's lifetime in seconds under default Options, one hour.
  EXPECT_EQ(r1.data()["expiresIn"], 3600);
  EXPECT_TRUE(Act("sessions.list", json::object(), r1.data()["accessToken"]).ok());
  // Its successor works once.
  auto r2 = Act("auth.refresh", {{"refreshToken", refresh2}});
  ASSERT_TRUE(r2.ok()) << r2.body.dump();
  // refresh2 was spent by the call before, so this second use is refused. A replay also ends the
  // device's tokens, so the login below starts a new chain.
  EXPECT_EQ(Act("auth.refresh", {{"refreshToken", refresh2}}).code(), "Unauthorized");

  // A new login of the same device ends its earlier tokens.
  auto [access3, refresh3] = Login("A");
  EXPECT_EQ(Act("sessions.list", json::object(), access).code(), "Unauthorized");
  EXPECT_TRUE(Act("sessions.list", json::object(), access3).ok());

  // Neither tokens nor the password are stored as they are.
  Stop();
  std::ifstream f(dir_.Join(kDatabaseFile), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  // SQLite in write-ahead mode may hold recent commits in the "-wal" file, so a secret could sit
  // there and not in the main file. If there is no such file, nothing is added and the bytes
  // already gathered in ss stay.
  for (std::string wal : {kDatabaseFile + std::string("-wal")}) {
    std::ifstream w(dir_.Join(wal), std::ios::binary);
    ss << w.rdbuf();
  }
  const std::string bytes = ss.str();
  for (const std::string& secret : {access3, refresh3, std::string(kPassword)}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

// A spent refresh token presented again means two holders of one chain (a
// copied token): the device's tokens end, whoever holds them, and its open
// stream with them; the device logs in again with the password. Other
// devices are not touched.
TEST_F(ServiceTest, ReusedRefreshTokenEndsTheDevicesTokens) {
  // A's first refresh token ar is spent by r1, which hands out access1 and refresh1; presenting ar
  // once more is the replay. B logs in beside it to show that the damage stays with one device.
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  auto r1 = Act("auth.refresh", {{"refreshToken", ar}});
  ASSERT_TRUE(r1.ok()) << r1.body.dump();
  const std::string access1 = r1.data()["accessToken"], refresh1 = r1.data()["refreshToken"];
  // The stream uses the current access token, and its hello is read before the replay. That way
  // the stream is known to be running when the tokens end, and its closing can be put down to the
  // replay.
  auto stream = HttpClient::Connect(port_);
  ASSERT_TRUE(stream->Send("POST", "/v1/stream", {{"Authorization", "Bearer " + access1}}, "{}"));
  ASSERT_TRUE(stream->ReadHead());
  ASSERT_TRUE(stream->ReadEvent());  // hello

  EXPECT_EQ(Act("auth.refresh", {{"refreshToken", ar}}).code(), "Unauthorized");  // the replay
  auto rest = stream->ReadRest(3s);  // the stream ends
  EXPECT_TRUE(rest) << rest.error().Text();
  // access1 and refresh1 were never misused, yet they fall with the chain, since the service
  // cannot tell which holder is the rightful one.
  EXPECT_EQ(Act("sessions.list", json::object(), access1).code(), "Unauthorized");
  EXPECT_EQ(Act("auth.refresh", {{"refreshToken", refresh1}}).code(), "Unauthorized");
  EXPECT_TRUE(Act("sessions.list", json::object(), b).ok());
  EXPECT_TRUE(Act("auth.refresh", {{"refreshToken", br}}).ok());
  // The password brings the device back.
  auto [a2, ar2] = Login("A");
  EXPECT_TRUE(Act("sessions.list", json::object(), a2).ok());
}

// -init on a running service: the new password counts from the next login
// on, the old one no more, and every paired device logs in again (the only
// way to lock out a stolen device whose password is not known).
TEST_F(ServiceTest, NewPasswordTakesEffectAndEndsEveryDevicesTokens) {
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  // Written to the data directory with the service still running and not restarted afterwards, so
  // the checks below pass only if the service notices the stored change by itself.
  ASSERT_TRUE(InitPassword(dir_.path().string(), "a new password", ScryptParams{1u << 10, 8, 1}));
  EXPECT_EQ(Act("auth.login", {{"password", kPassword}, {"deviceId", "C"}}).code(), "InvalidPassword");
  // Access tokens and refresh tokens are both tried for both devices: if refresh tokens survived,
  // a device could fetch itself new access without the new password.
  for (const std::string& access : {a, b}) {
    EXPECT_EQ(Act("sessions.list", json::object(), access).code(), "Unauthorized");
  }
  for (const std::string& refresh : {ar, br}) {
    EXPECT_EQ(Act("auth.refresh", {{"refreshToken", refresh}}).code(), "Unauthorized");
  }
  // Spelled out because Login() sends kPassword, which is no longer the password here.
  auto again = Act("auth.login", {{"password", "a new password"}, {"deviceId", "A"}});
  ASSERT_TRUE(again.ok()) << again.body.dump();
  EXPECT_TRUE(Act("sessions.list", json::object(), again.data()["accessToken"]).ok());
}

TEST_F(ServiceTest, ExpiredAccessTokenAndRateLimitedLogin) {
  Stop();
  Options opt;
  // A lifetime of 0 makes the access token expire as soon as it is issued. The first use then
  // gives TokenExpired, a different code from the Unauthorized given for an unknown or revoked
  // token, so a client can tell when refreshing will help.
  opt.accessLifetimeSec = 0;
  // Two attempts, and an hour before another is granted, so none comes back while the test runs.
  opt.limiter.burst = 2;
  opt.limiter.interval = 1h;
  Start(opt);
  auto [access, refresh] = Login("A");
  EXPECT_EQ(Act("sessions.list", json::object(), access).code(), "TokenExpired");
  // With A this makes three good logins against a burst of 2. If successes used up attempts, the
  // login of C would already be refused.
  Login("B");
  Login("C");  // successful logins do not count
  EXPECT_EQ(Act("auth.login", {{"password", "x"}}).code(), "InvalidPassword");
  EXPECT_EQ(Act("auth.login", {{"password", "y"}}).code(), "InvalidPassword");
  // After two failures this address waits, even with the right password.
  auto limited = Act("auth.login", {{"password", kPassword}, {"deviceId", "A"}});
  // Unlike a wrong password, the rate limit shows in the HTTP status as well as in errCode.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.code(), "RateLimited");
  // The wait is in the Retry-After header and in the envelope's retryAfter.
  ASSERT_FALSE(limited.raw.Header("Retry-After").empty());
  // At least one second: a wait rounded down to 0 would invite the client to try again at once.
  EXPECT_GE(std::stoi(limited.raw.Header("Retry-After")), 1);
  EXPECT_EQ(limited.body.value("retryAfter", 0), std::stoi(limited.raw.Header("Retry-After")));
  // Refreshing is not a login and is not limited.
  EXPECT_TRUE(Act("auth.refresh", {{"refreshToken", refresh}}).ok());
}

// Wrong passwords sent all at once from one address: each login takes its
// limiter token before the password is hashed, so no more than the burst
// are ever checked, and a bounded number wait for the hash at all.
TEST_F(ServiceTest, ParallelLoginsStayWithinTheLimits) {
  Stop();
  // A hash slow enough that the requests overlap.
  ASSERT_TRUE(InitPassword(dir_.path().string(), kPassword, ScryptParams{1u << 14, 8, 1}));
  // Each case puts one limit to work and sets the other out of reach. In the first, a burst of 3
  // allows 3 password checks, and 64 hashing places are more than 24 clients can fill. In the
  // second, a burst of 1000 never runs out, and maxHashing 2 has to turn clients away. How many
  // depends on timing, so the test asks for at least one refusal: 24 - 1 = 23 checked at most.
  struct Case {
    const char* what;
    int burst, maxHashing;
    int checkedAtMost;
  };
  for (const Case& c : {Case{"per-address burst", 3, 64, 3}, Case{"hashing queue", 1000, 2, 23}}) {
    Options opt;
    opt.limiter.burst = c.burst;
    opt.limiter.interval = 1h;
    // Kept far above the number of clients, so that the limit across all addresses plays no part
    // in either case.
    opt.limiter.globalBurst = 1000;
    opt.maxHashing = c.maxHashing;
    Start(opt);
    // More clients than the first case's burst and fewer than the second's, which is what the
    // comparison with c.burst below relies on.
    constexpr int kClients = 24;
    std::vector<HttpClient> conns;
    // All connections are opened first, then all requests are sent, and only then is a reply read.
    // Sending and reading one at a time would queue the logins behind one another, and neither
    // limit would see them overlap.
    for (int i = 0; i < kClients; ++i) {
      auto cl = HttpClient::Connect(port_);
      ASSERT_TRUE(cl);
      conns.push_back(std::move(*cl));
    }
    for (auto& cl : conns) ASSERT_TRUE(cl.Send("POST", "/v1/auth.login", {}, R"({"password":"wrong one"})"));
    int checked = 0, limited = 0;
    for (auto& cl : conns) {
      // A generous wait, since a login may sit in the queue behind other slow hashes.
      auto r = cl.ReadResponse(30s);
      ASSERT_TRUE(r) << c.what << ": " << r.error().Text();
      json body = json::parse(r->body, nullptr, false);
      if (body.value("errCode", "") == "InvalidPassword") {
        ++checked;
      } else {
        EXPECT_EQ(r->status, 429) << c.what << ": " << r->body;
        EXPECT_EQ(body.value("errCode", ""), "RateLimited") << c.what;
        ++limited;
      }
    }
    EXPECT_LE(checked, c.checkedAtMost) << c.what;
    EXPECT_GE(checked, 1) << c.what;
    // Each client got one of the two expected answers; none was dropped.
    EXPECT_EQ(checked + limited, kClients) << c.what;
    if (c.burst < kClients) {
      // The burst is spent: even the right password waits now.
      EXPECT_EQ(Act("auth.login", {{"password", kPassword}, {"deviceId", "A"}}).status, 429) << c.what;
    } else {
      Login("A");  // a busy hash queue is no failure: the address is not held back
    }
    Stop();
  }
  Start();
}

// Behind a trusted proxy the client address comes from Forwarded or
// X-Forwarded-For, so one guesser does not lock out everyone behind the
// proxy; from any other peer those headers are ignored, so they do not buy
// a guesser fresh attempts. IPv6 clients count by their /64.
TEST_F(ServiceTest, ClientAddressBehindATrustedProxy) {
  // Both logins use a wrong password under a burst of 1. The first spends its address's one
  // attempt, so the second gets 429 exactly when the service counts it to the same address.
  // secondLimited says whether it should.
  struct Case {
    const char* what;
    std::vector<std::string> trusted;
    testsupport::HeaderList first, second;
    bool secondLimited;
  };
  // In the third case the first list ends in a trusted hop, which is passed over, so the middle
  // entry counts. The second list ends in that same entry, and the differing leftmost ones, which
  // a client can write itself, make no difference. In the Forwarded cases the port after the
  // address must not take part in the comparison. With no trusted proxy, both logins count to the
  // loopback peer.
  const std::vector<Case> cases = {
      {"same forwarded client", {"127.0.0.1"}, {{"X-Forwarded-For", "203.0.113.5"}},
       {{"X-Forwarded-For", "203.0.113.5"}}, true},
      {"other forwarded client", {"127.0.0.1"}, {{"X-Forwarded-For", "203.0.113.5"}},
       {{"X-Forwarded-For", "203.0.113.6"}}, false},
      {"rightmost untrusted hop counts", {"127.0.0.1", "10.0.0.2"}, {{"X-Forwarded-For", "198.51.100.1, 203.0.113.5, 10.0.0.2"}},
       {{"X-Forwarded-For", "198.51.100.9, 203.0.113.5"}}, true},
      {"Forwarded header", {"127.0.0.1"}, {{"Forwarded", "for=203.0.113.5;proto=https"}},
       {{"Forwarded", "for=\"203.0.113.6:4711\""}}, false},
      {"Forwarded, one IPv6 /64", {"127.0.0.1"}, {{"Forwarded", "for=\"[2001:db8:1:2::1]:4711\""}},
       {{"Forwarded", "for=\"[2001:db8:1:2::ff]\""}}, true},
      {"untrusted peer's headers are ignored", {}, {{"X-Forwarded-For", "203.0.113.5"}},
       {{"X-Forwarded-For", "203.0.113.6"}}, true},
  };
  for (const auto& c : cases) {
    // A restart per case gives a fresh limiter; attempts spent in one case would otherwise spoil
    // the next.
    Stop();
    Options opt;
    opt.limiter.burst = 1;
    opt.limiter.interval = 1h;
    opt.trustedProxies = c.trusted;
    Start(opt);
    auto login = [&](const testsupport::HeaderList& h) {
      testsupport::HeaderList all = h;
      all.push_back({"Content-Type", "application/json"});
      return Raw("POST", "/v1/auth.login", "", R"({"password":"wrong one"})", all);
    };
    EXPECT_EQ(login(c.first).code(), "InvalidPassword") << c.what;
    // Compared as a yes or no, so a second login that is wrongly let through fails just like one
    // wrongly held back.
    EXPECT_EQ(login(c.second).status == 429, c.secondLimited) << c.what;
  }
}

TEST_F(ServiceTest, DevicesAndRevocation) {
  auto [a, ar] = Login("A", "laptop");
  auto [b, br] = Login("B", "phone");
  // The devices come back in the order they first logged in here, A before B. The "current" flag
  // is relative to the token that asks, so the same list looks different to B.
  auto list = Act("devices.list", nullptr, a);
  ASSERT_TRUE(list.ok()) << list.body.dump();
  EXPECT_EQ(list.data()["currentDeviceId"], "A");
  ASSERT_EQ(list.data()["devices"].size(), 2u);
  EXPECT_EQ(list.data()["devices"][0]["name"], "laptop");
  EXPECT_EQ(list.data()["devices"][0]["current"], true);
  EXPECT_EQ(list.data()["devices"][1]["current"], false);

  // B's open stream ends when A revokes it.
  auto stream = HttpClient::Connect(port_);
  ASSERT_TRUE(stream->Send("POST", "/v1/stream", {{"Authorization", "Bearer " + b}}, "{}"));
  ASSERT_TRUE(stream->ReadHead());
  ASSERT_TRUE(stream->ReadEvent());  // hello

  EXPECT_TRUE(Act("devices.revoke", {{"deviceId", "B"}}, a).ok());
  auto rest = stream->ReadRest(3s);  // the body ends
  EXPECT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(Act("sessions.list", json::object(), b).code(), "Unauthorized");
  EXPECT_EQ(Act("auth.refresh", {{"refreshToken", br}}).code(), "Unauthorized");
  // A revoked device is gone as far as the actions are concerned: a second revoke does not find
  // it, and the list below is down to one entry.
  EXPECT_EQ(Act("devices.revoke", {{"deviceId", "B"}}, a).code(), "DeviceNotFound");
  EXPECT_EQ(Act("devices.list", nullptr, a).data()["devices"].size(), 1u);
  // The password brings a revoked device back.
  auto [b2, br2] = Login("B", "phone");
  EXPECT_TRUE(Act("sessions.list", json::object(), b2).ok());

  auto info = Act("account.info", nullptr, a);
  ASSERT_TRUE(info.ok());
  // The first account item shows the same id that login and the stream's hello report as serverId.
  EXPECT_EQ(info.data()["items"][0]["value"], svc_->serverId());
}

// Runs a table of steps against one session shared by two devices, then reads the session back,
// and then covers renaming, listing and deletion.
TEST_F(ServiceTest, SessionRules) {
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}, {"title", "first"}}, a).ok());

  // One request and the errCode it must give. Steps are not independent: each runs on the state
  // the earlier ones left.
  struct Step {
    const char* what;
    std::string token;
    std::string action;
    json body;
    std::string code;  // "" = success
  };
  // The order carries the story. T1 is open, so nothing can go under it and B cannot claim the
  // session without force. Once T1 is answered, T2 goes under it; B then takes the session by
  // force while T2 is open, and A becomes a stranger to its own session. B answers T2, nothing is
  // open any more, and A claims the session back without force. Moving a step changes the codes
  // expected after it.
  const std::vector<Step> steps = {
      {"create again", a, "sessions.create", {{"id", "S"}}, "SessionExists"},
      {"root turn", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T1", "0")}}, ""},
      {"same turn", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T1", "0")}}, "TurnExists"},
      {"under open parent", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T2", "T1")}}, "ParentOpen"},
      {"under unknown parent", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T2", "X")}}, "TurnNotFound"},
      {"not the owner", b, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T9", "0")}}, "NotOwner"},
      {"answer by other", b, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", AnswerRec("x")}}, "NotOwner"},
      {"claim, turn open", b, "sessions.claim", {{"sessionId", "S"}, {"force", false}}, "OpenTurn"},
      {"answer", a, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", AnswerRec("hi")}}, ""},
      {"answer twice", a, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", AnswerRec("x")}}, "AnswerExists"},
      {"answer unknown turn", a, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T7"}, {"answer", AnswerRec("x")}}, "TurnNotFound"},
      {"child", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T2", "T1")}}, ""},
      {"force claim", b, "sessions.claim", {{"sessionId", "S"}, {"force", true}}, ""},
      {"old owner appends", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T3", "0")}}, "NotOwner"},
      {"new owner answers", b, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T2"}, {"answer", AnswerRec("b")}}, ""},
      {"claim back, nothing open", a, "sessions.claim", {{"sessionId", "S"}}, ""},
      {"get unknown", a, "sessions.get", {{"sessionId", "nope"}}, "SessionNotFound"},
      {"append to unknown", a, "sessions.turn.append", {{"sessionId", "nope"}, {"turn", Turn("T1", "0")}}, "SessionNotFound"},
      {"bad turn", a, "sessions.turn.append", {{"sessionId", "S"}, {"turn", {{"id", "T5"}, {"q", "text"}}}}, "BadRequest"},
      {"streaming answer", a, "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T2"}, {"answer", {{"status", "streaming"}}}}, "BadRequest"},
      {"bad id", a, "sessions.create", {{"id", "../x"}}, "BadRequest"},
  };
  for (const auto& s : steps) {
    auto r = Act(s.action, s.body, s.token);
    if (s.code.empty()) {
      EXPECT_TRUE(r.ok()) << s.what << ": " << r.body.dump();
    } else {
      EXPECT_EQ(r.code(), s.code) << s.what << ": " << r.body.dump();
    }
  }

  auto got = Act("sessions.get", {{"sessionId", "S"}}, b);
  ASSERT_TRUE(got.ok());
  // A owns the session again through the last claim in the table, not because it created it.
  EXPECT_EQ(got.data()["session"]["ownerDeviceId"], "A");
  EXPECT_EQ(got.data()["session"]["title"], "first");
  // T1 and T2 only: the refused appends (T9, T3, T5) left nothing behind.
  ASSERT_EQ(got.data()["turns"].size(), 2u);
  EXPECT_EQ(got.data()["turns"][0]["id"], "T1");
  EXPECT_EQ(got.data()["turns"][0]["q"]["text"], "question T1");
  EXPECT_EQ(got.data()["turns"][0]["answer"]["blocks"][0]["text"], "hi");
  // Written by B while it held the session; the answer stays when ownership goes back to A.
  EXPECT_EQ(got.data()["turns"][1]["answer"]["blocks"][0]["text"], "b");

  // Any device may rename and delete; a deletion stays listed as a tombstone.
  EXPECT_TRUE(Act("sessions.rename", {{"sessionId", "S"}, {"title", "renamed"}}, b).ok());
  ASSERT_TRUE(Act("sessions.create", {{"id", "S2"}}, b).ok());
  ASSERT_TRUE(Act("sessions.turn.append", {{"sessionId", "S2"}, {"turn", Turn("U1", "0")}}, b).ok());
  // S comes first as the older session. Both of its turns are answered, so hasOpenTurn is false,
  // while U1 in S2 still waits for an answer.
  auto list = Act("sessions.list", json::object(), a).data()["sessions"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["title"], "renamed");
  EXPECT_EQ(list[0]["hasOpenTurn"], false);
  EXPECT_EQ(list[1]["hasOpenTurn"], true);
  EXPECT_FALSE(list[0].contains("deletedAt"));

  EXPECT_TRUE(Act("sessions.delete", {{"sessionId", "S"}}, b).ok());
  EXPECT_EQ(Act("sessions.delete", {{"sessionId", "S"}}, b).code(), "SessionNotFound");
  EXPECT_EQ(Act("sessions.get", {{"sessionId", "S"}}, a).code(), "SessionNotFound");
  // A bulk delete takes a mix of a live id, one already deleted and one that never existed, and
  // still succeeds, where sessions.delete reports SessionNotFound for a missing session.
  EXPECT_TRUE(Act("sessions.deleteAll", {{"sessionIds", {"S2", "S", "unknown"}}}, a).ok());
  list = Act("sessions.list", json::object(), a).data()["sessions"];
  // The tombstones of S and S2. The id "unknown" does not get one.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GT(list[0].value("deletedAt", int64_t{0}), 0);
  EXPECT_GT(list[1].value("deletedAt", int64_t{0}), 0);
  // The tombstone keeps the id and the time but gives up the title, so the text does not outlive
  // the session.
  EXPECT_EQ(list[0]["title"], "");

  // The id of a deleted session cannot be made again: the delete stands.
  EXPECT_EQ(Act("sessions.create", {{"id", "S"}, {"title", "again"}}, b).code(), "SessionDeleted");
  EXPECT_EQ(Act("sessions.get", {{"sessionId", "S"}}, a).code(), "SessionNotFound");
}

// The time rules (token expiry, update and delete times) with the clock moved
// 2^31 and 2^32 ms ahead: a time kept or read anywhere as a 32-bit number
// comes out wrong on every day, not only on some.
TEST_F(ServiceTest, TimesPastThirtyTwoBits) {
  // 2^31 ms is about 25 days and 2^32 ms about 50. The first passes the range of a signed 32-bit
  // number, the second wraps an unsigned one fully round.
  for (const int64_t shift : {int64_t{1} << 31, int64_t{1} << 32}) {
    SCOPED_TRACE(shift);
    // Lives for one round of the loop, and everything below runs under it, including the service's
    // own reading of the time, since it shares this process.
    model::ScopedClockShift moved(shift);
    const int64_t before = model::NowMS();
    // The shift is part of the id because the first round's session leaves a tombstone, and a
    // deleted id cannot be created again.
    const std::string id = "S" + std::to_string(shift);
    auto [a, ar] = Login("A");
    ASSERT_TRUE(Act("sessions.create", {{"id", id}, {"title", "t"}}, a).ok());
    ASSERT_TRUE(Act("sessions.deleteAll", {{"sessionIds", {id}}}, a).ok());
    auto refreshed = Act("auth.refresh", {{"refreshToken", ar}});
    ASSERT_TRUE(refreshed.ok()) << refreshed.body.dump();
    auto list = Act("sessions.list", json::object(), refreshed.data()["accessToken"]).data()["sessions"];
    const int64_t after = model::NowMS();
    // The list also holds the tombstone of the round before, so this round's entry is looked up by
    // id and not by position.
    json mine;
    for (const json& s : list) {
      if (s.value("id", "") == id) mine = s;
    }
    ASSERT_TRUE(mine.is_object()) << list.dump();
    // Both times must lie between the clock readings taken before and after the requests. A value
    // cut to 32 bits would land weeks or years outside that span.
    for (const char* key : {"deletedAt", "updatedAt"}) {
      const int64_t at = mine.value(key, int64_t{0});
      EXPECT_GE(at, before) << key;
      EXPECT_LE(at, after) << key;
    }
  }
}

TEST_F(ServiceTest, MalformedRequests) {
  auto [a, ar] = Login("A");
  // "[1]" is valid JSON but not an object, and "{" is not complete JSON; both are turned away with
  // 400.
  EXPECT_EQ(Raw("POST", "/v1/sessions.list", a, "[1]").status, 400);
  EXPECT_EQ(Raw("POST", "/v1/sessions.list", a, "{").status, 400);
  auto unknown = Act("sessions.frobnicate", json::object(), a);
  // An unknown action is 404 and a known one called with GET is 405, so a client can tell a wrong
  // name from a wrong method.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.code(), "UnknownAction");
  EXPECT_EQ(Raw("GET", "/v1/sessions.list", a, "").status, 405);
  EXPECT_EQ(Act("sessions.create", {{"id", 5}}, a).code(), "BadRequest");
  // The health check needs no token.
  EXPECT_EQ(Raw("GET", "/healthz", "", "").status, 200);
}

// Request JSON is held to 128 levels of nesting when it is parsed, for every
// action: deeper text is a 400 before any handler sees it, and the service
// serves on. 60,000 levels once ended the process in a recursive copy.
TEST_F(ServiceTest, DeepJSONIsRefusedAtParseTime) {
  auto [a, ar] = Login("A");
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}}, a).ok());
  // Arrays inside one another and nothing else: nest(3) is "[[[]]]". The depth grows with hardly
  // any other content, so the level limit is what decides.
  auto nest = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string turn = Turn("T1", "0").dump();
  struct Case {
    const char* what;
    std::string body;
    bool refused;
  };
  // The body's own object counts as one level, so nest(128) makes 129 and is refused, while
  // nest(127) makes exactly 128 and passes. The accepted case stands last and creates T1; had a
  // refused one got through before it, the append would fail with TurnExists.
  const std::vector<Case> cases = {
      {"60,000 levels inside the turn", R"({"sessionId":"S","turn":{"id":"T1","q":{"text":"x","deep":)" +
                                            nest(60000) + R"(},"createdAt":1}})", true},
      {"60,000 levels in another member", R"({"sessionId":"S","turn":)" + turn + R"(,"x":)" + nest(60000) + "}",
       true},
      {"129 levels", R"({"sessionId":"S","turn":)" + turn + R"(,"x":)" + nest(128) + "}", true},
      {"128 levels", R"({"sessionId":"S","turn":)" + turn + R"(,"x":)" + nest(127) + "}", false},
  };
  for (const auto& c : cases) {
    auto r = Raw("POST", "/v1/sessions.turn.append", a, c.body, {{"Content-Type", "application/json"}});
    if (c.refused) {
      EXPECT_EQ(r.status, 400) << c.what;
      EXPECT_EQ(r.code(), "BadRequest") << c.what;
    } else {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.raw.body;
    }
  }
  // Deep text is refused for a login too, before the password is looked at.
  auto login = Raw("POST", "/v1/auth.login", "", R"({"password":"x","x":)" + nest(30000) + "}");
  EXPECT_EQ(login.status, 400);
  EXPECT_EQ(login.code(), "BadRequest");
  // The process is still there and serving after the deep bodies.
  EXPECT_EQ(Raw("GET", "/healthz", "", "").status, 200);
  auto got = Act("sessions.get", {{"sessionId", "S"}}, a);
  ASSERT_TRUE(got.ok());
  // One turn, from the case at the limit.
  EXPECT_EQ(got.data()["turns"].size(), 1u);
}

// What one token can make the service hold: a device's streams (a new one
// ends its oldest), one turn and one answer, and the values of one body.
TEST_F(ServiceTest, OneDeviceCannotExhaustTheService) {
  Stop();
  // Limits small enough to reach with a few requests. The answer limit lies below the turn limit,
  // so an answer can be too large while the turn around it still fits.
  Options opt;
  opt.maxStreamsPerDevice = 2;
  opt.maxTurnBytes = 4096;
  opt.maxAnswerBytes = 2048;
  opt.maxBodyValues = 1000;
  Start(opt);
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  std::vector<HttpClient> streams;
  // Three streams against a limit of two. Each hello is read before the next stream opens, which
  // fixes their order and makes streams[0] the oldest.
  for (int i = 0; i < 3; ++i) {
    auto s = HttpClient::Connect(port_);
    ASSERT_TRUE(s->Send("POST", "/v1/stream", {{"Authorization", "Bearer " + a}}, "{}"));
    ASSERT_TRUE(s->ReadHead());
    ASSERT_TRUE(s->ReadEvent());  // hello
    streams.push_back(std::move(*s));
  }
  auto rest = streams[0].ReadRest(3s);  // the oldest ended
  EXPECT_TRUE(rest) << rest.error().Text();
  auto sb = HttpClient::Connect(port_);  // another device's stream is not counted with A's
  ASSERT_TRUE(sb->Send("POST", "/v1/stream", {{"Authorization", "Bearer " + b}}, "{}"));
  ASSERT_TRUE(sb->ReadHead());
  // Two left of A's three, and one of B's.
  EXPECT_EQ(svc_->openStreams(), 3);

  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}}, a).ok());
  // 5000 characters pass the turn limit of 4096. The answer's 3000 lie between the two limits, so
  // withAnswer can be refused only for the answer inside it.
  json big = Turn("T1", "0");
  big["q"]["text"] = std::string(5000, 'x');
  json bigAnswer = AnswerRec(std::string(3000, 'y'));
  json withAnswer = Turn("T1", "0");
  withAnswer["answer"] = bigAnswer;
  // 1200 empty objects against a limit of 1000 values. They take few bytes, so it is the count
  // that is over and not the size.
  json many = json::array();
  for (int i = 0; i < 1200; ++i) many.push_back(json::object());
  struct Case {
    const char* what;
    std::string action;
    json body;
    int status;
  };
  // The small turn has to come after the oversized ones and before the answers. The refused
  // appends must not have created T1, and the answers need it to exist. The oversized answer in
  // turn must leave T1 open for the small one.
  const std::vector<Case> cases = {
      {"turn too large", "sessions.turn.append", {{"sessionId", "S"}, {"turn", big}}, 413},
      {"answer too large", "sessions.turn.append",
       {{"sessionId", "S"}, {"turn", withAnswer}}, 413},
      {"too many values", "sessions.list", {{"x", many}}, 413},
      {"small turn", "sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T1", "0")}}, 200},
      {"answer too large alone", "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", bigAnswer}}, 413},
      {"small answer", "sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", AnswerRec("y")}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Act(c.action, c.body, a);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw.body;
    if (c.status == 200) {
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.raw.body;
    } else {
      // Too large is told by the status 413; the errCode is the general BadRequest.
      EXPECT_EQ(r.code(), "BadRequest") << c.what;
    }
  }
  auto got = Act("sessions.get", {{"sessionId", "S"}}, b);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.data()["turns"].size(), 1u);
  EXPECT_EQ(got.data()["turns"][0]["answer"]["blocks"][0]["text"], "y");
}

TEST_F(ServiceTest, EventsReachOtherDevicesOnly) {
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  auto [c, cr] = Login("C");
  // Opens a stream and reads its headers but no event, so the hello is still there for the caller
  // to check.
  auto open = [&](const std::string& tok) {
    auto s = HttpClient::Connect(port_);
    EXPECT_TRUE(s->Send("POST", "/v1/stream", {{"Authorization", "Bearer " + tok}, {"Accept", "text/event-stream"}}, "{}"));
    auto head = s->ReadHead();
    EXPECT_TRUE(head);
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    return std::move(*s);
  };
  // Reads the next data message, skipping pings.
  auto next = [](HttpClient& s) -> json {
    // Bounded so that a stream with nothing but pings cannot hold the test for ever: at one ping
    // every 200 ms, 50 events are about 10 seconds. Giving up, or a read that times out, yields
    // null, which matches no expected event.
    for (int i = 0; i < 50; ++i) {
      auto ev = s.ReadEvent(3s);
      if (!ev) return json();
      // "data: " is 6 characters long; the rest is the JSON envelope.
      if (ev->starts_with("data: ")) return json::parse(ev->substr(6), nullptr, false);
    }
    return json();
  };
  // Both hellos are read before the first change is made, so both devices are listening by then
  // and no event can be missed.
  auto sa = open(a), sb = open(b);
  auto hello = next(sb);
  EXPECT_EQ(hello["data"]["type"], "hello");
  EXPECT_EQ(hello["data"]["serverId"], svc_->serverId());
  EXPECT_EQ(hello["data"]["protocol"], kProtocol);
  EXPECT_EQ(next(sa)["data"]["type"], "hello");

  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}}, a).ok());
  ASSERT_TRUE(Act("sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T1", "0")}}, a).ok());
  ASSERT_TRUE(Act("sessions.turn.answer", {{"sessionId", "S"}, {"turnId", "T1"}, {"answer", AnswerRec("x")}}, a).ok());
  // C has no stream, so its claim must reach both A and B.
  ASSERT_TRUE(Act("sessions.claim", {{"sessionId", "S"}, {"force", true}}, c).ok());
  ASSERT_TRUE(Act("sessions.delete", {{"sessionId", "S"}}, b).ok());

  // The events in the order of the requests above, without B's own delete. They are compared
  // whole, so an extra member fails the test. They carry ids and the owner, not the text of a turn
  // or answer; a device fetches that with sessions.get.
  std::vector<json> expectB = {
      {{"type", "session"}, {"sessionId", "S"}, {"ownerDeviceId", "A"}},
      {{"type", "turn"}, {"sessionId", "S"}, {"turnId", "T1"}, {"parentTurnId", "0"}},
      {{"type", "answer"}, {"sessionId", "S"}, {"turnId", "T1"}},
      {{"type", "session"}, {"sessionId", "S"}, {"ownerDeviceId", "C"}},
  };
  for (const auto& want : expectB) {
    auto got = next(sb);
    EXPECT_EQ(got["success"], true);
    EXPECT_EQ(got["data"], want);
  }
  // A saw none of its own changes: its first event is C's claim, then B's delete.
  EXPECT_EQ(next(sa)["data"]["ownerDeviceId"], "C");
  EXPECT_EQ(next(sa)["data"], (json{{"type", "deleted"}, {"sessionId", "S"}}));
  // A's and B's; C only made requests.
  EXPECT_EQ(svc_->openStreams(), 2);

  // A stream with a bad token is refused with an envelope and status 200.
  auto bad = Raw("POST", "/v1/stream", "bad", "{}");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(bad.code(), "Unauthorized");
}

TEST_F(ServiceTest, AttachmentTransfer) {
  auto [a, ar] = Login("A");
  auto [b, br] = Login("B");
  // 300003 bytes, with a distinct ending, so a transfer that stops short or loses its last piece
  // is noticed.
  const std::string bytes = std::string(300000, 'x') + "end";
  // Asks for an upload by announcing size and digests. Content and size are parameters, so a test
  // can announce one thing and send another.
  auto ticket = [&](const std::string& id, const std::string& content, int64_t size) {
    return Act("attachments.getUploadUrl",
               {{"id", id}, {"sessionId", "S"}, {"name", "a b+c.png"}, {"mime", "image/png"}, {"size", size},
                {"md5", Hex("MD5", content)}, {"sha256", Hex("SHA256", content)}},
               a);
  };
  // Follows the instruction from the ticket: its method and its url, which is relative and needs
  // the leading slash.
  auto put = [&](const json& info, const std::string& body, const std::string& tok) {
    return Raw(info.value("method", "POST"), "/" + info.value("url", ""), tok, body);
  };

  // Asking about an unknown attachment is no error; it reports exists as false.
  EXPECT_EQ(Act("attachments.head", {{"attachmentId", "F1"}}, a).data()["exists"], false);
  auto t = ticket("F1", bytes, static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(t.ok()) << t.body.dump();
  // rfind with position 0 looks at the start of the string alone, so this checks for a prefix.
  EXPECT_EQ(t.data()["url"].get<std::string>().rfind("v1/transfer/up/", 0), 0u);
  // Only the device that asked may send the bytes.
  EXPECT_EQ(put(t.data(), bytes, b).status, 404);
  // A's ticket still works after B's refused attempt.
  auto up = put(t.data(), bytes, a);
  ASSERT_EQ(up.status, 200) << up.raw.body;
  auto fin = Act("attachments.finishUpload",
                 {{"id", "F1"}, {"sessionId", "S"}, {"objectKey", t.data()["objectKey"]}, {"name", "x"},
                  {"size", bytes.size()}, {"sha256", Hex("SHA256", bytes)}},
                 a);
  ASSERT_TRUE(fin.ok()) << fin.body.dump();
  // Uploaded by A and visible to B: attachments are shared between the devices.
  EXPECT_EQ(Act("attachments.head", {{"attachmentId", "F1"}}, b).data()["exists"], true);
  // Announcing content that is already there is answered with alreadyExists, so a client can leave
  // out the transfer.
  EXPECT_EQ(ticket("F1", bytes, static_cast<int64_t>(bytes.size())).data()["alreadyExists"], true);

  auto dl = Act("attachments.getDownloadUrl", {{"attachmentId", "F1"}}, b);
  ASSERT_TRUE(dl.ok());
  // The name given when the ticket was asked for. finishUpload sent "x", and that did not replace
  // it.
  EXPECT_EQ(dl.data()["name"], "a b+c.png");
  auto got = Raw("GET", "/" + dl.data()["url"].get<std::string>(), b, "");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.raw.body, bytes);
  // The bytes are served with a neutral type whatever the uploader claimed. The real name and type
  // travel percent-encoded in headers of their own: space becomes %20, "+" becomes %2B and "/"
  // becomes %2F.
  EXPECT_EQ(got.raw.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.raw.Header("X-Attachment-Name"), "a%20b%2Bc.png");
  EXPECT_EQ(got.raw.Header("X-Attachment-Mime"), "image%2Fpng");
  // The url alone does not open the file; it needs a device's token too.
  EXPECT_EQ(Raw("GET", "/" + dl.data()["url"].get<std::string>(), "", "").code(), "Unauthorized");
  EXPECT_EQ(Act("attachments.getDownloadUrl", {{"attachmentId", "F9"}}, b).code(), "AttachmentNotFound");

  // Bytes that differ from what was announced are refused at finish and dropped.
  struct Bad {
    const char* what;
    std::string announced, sent;
    std::string code;
  };
  // "jello" is as long as "hello", so the size agrees and the digest has to catch it. "hell" has 4
  // bytes where 5 were announced, so the size does.
  for (const auto& c : std::vector<Bad>{{"other bytes", "hello", "jello", "ChecksumMismatch"},
                                        {"fewer bytes", "hello", "hell", "SizeMismatch"}}) {
    auto tk = ticket("F2", c.announced, static_cast<int64_t>(c.announced.size()));
    ASSERT_TRUE(tk.ok());
    // The transfer itself succeeds in both cases; the comparison with the announcement comes at
    // finish.
    ASSERT_EQ(put(tk.data(), c.sent, a).status, 200) << c.what;
    auto f = Act("attachments.finishUpload",
                 {{"id", "F2"}, {"sessionId", "S"}, {"objectKey", tk.data()["objectKey"]}, {"size", c.announced.size()},
                  {"sha256", Hex("SHA256", c.announced)}},
                 a);
    EXPECT_EQ(f.code(), c.code) << c.what;
    EXPECT_EQ(Act("attachments.head", {{"attachmentId", "F2"}}, a).data()["exists"], false) << c.what;
  }
  // Here 12 bytes are sent where 5 were announced. Too many bytes are refused during the transfer,
  // unlike too few, and finish then finds no received upload.
  auto tk = ticket("F2", "hello", 5);
  EXPECT_EQ(put(tk.data(), "hello, world", a).status, 413);
  EXPECT_EQ(Act("attachments.finishUpload", {{"id", "F2"}, {"objectKey", tk.data()["objectKey"]}}, a).code(),
            "UploadNotFound");
  // 2^40 bytes is refused when the ticket is asked for, before a byte is sent. The digest is made
  // up but has the 64 characters of a SHA-256.
  EXPECT_EQ(Act("attachments.getUploadUrl",
                {{"id", "F3"}, {"sessionId", "S"}, {"size", 1LL << 40}, {"sha256", std::string(64, 'a')}}, a)
                .code(),
            "StorageLimit");

  // Deleting the session frees its attachments; only F1's file was kept.
  int files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_.Join(kAttachmentDir))) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
  // The session is created only now: the uploads above named S before it existed. It has to exist
  // here so that it can be deleted and release F1.
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}}, a).ok());
  ASSERT_TRUE(Act("sessions.delete", {{"sessionId", "S"}}, a).ok());
  EXPECT_EQ(Act("attachments.head", {{"attachmentId", "F1"}}, a).data()["exists"], false);
  // Counted afresh, to show that the file itself is gone and not merely its record.
  files = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_.Join(kAttachmentDir))) files += e.is_regular_file();
  EXPECT_EQ(files, 0);
}

// An upload ticket that expired cannot be finished, even with its bytes
// received in time: the sweep may be removing them at that moment.
TEST_F(ServiceTest, ExpiredUploadCannotBeFinished) {
  auto [a, ar] = Login("A");
  const std::string bytes = "late bytes";
  auto t = Act("attachments.getUploadUrl",
               {{"id", "F1"}, {"sessionId", "S"}, {"name", "f.txt"}, {"mime", "text/plain"}, {"size", bytes.size()},
                {"sha256", Hex("SHA256", bytes)}},
               a);
  ASSERT_TRUE(t.ok()) << t.body.dump();
  // The bytes arrive while the ticket is valid, so the refusal below comes from the expiry and not
  // from missing data.
  ASSERT_EQ(Raw(t.data().value("method", "POST"), "/" + t.data().value("url", ""), a, bytes).status, 200);
  // Two hours ahead, past the lifetime of the ticket and past the one hour of an access token.
  model::ScopedClockShift later(2LL * 3600 * 1000);
  auto [a2, ar2] = Login("A");  // the access token of before has expired too
  auto fin = Act("attachments.finishUpload",
                 {{"id", "F1"}, {"sessionId", "S"}, {"objectKey", t.data()["objectKey"]}, {"size", bytes.size()},
                  {"sha256", Hex("SHA256", bytes)}},
                 a2);
  // The same code as for an upload that never was; expiry gets no code of its own here.
  EXPECT_EQ(fin.code(), "UploadNotFound") << fin.body.dump();
  EXPECT_EQ(Act("attachments.head", {{"attachmentId", "F1"}}, a2).data()["exists"], false);
}

// With multipart uploads the instruction asks for a form; the endpoint
// takes the bytes of its part "file" only when the fields name this upload
// and the form is whole.
TEST_F(ServiceTest, MultipartUploadForms) {
  Stop();
  Options opt;
  opt.multipartUploads = true;
  Start(opt);
  auto [a, ar] = Login("A");
  const std::string bytes = std::string(100000, 'y') + "\r\n--B";  // a boundary-like tail inside the bytes
  // Builds a form by hand, with the text fields first and the file last. With whole set to false
  // the closing delimiter is left off, as when a connection breaks partway, so nothing marks where
  // the file's bytes end.
  auto form = [&](const std::string& id, const std::string& sid, bool whole) {
    std::string f;
    for (auto [k, v] : {std::pair<std::string, std::string>{"id", id}, {"sessionId", sid}, {"name", "n.bin"},
                        {"mime", "application/octet-stream"}}) {
      f += "--XYZ\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    f += "--XYZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"n.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" + bytes;
    if (whole) f += "\r\n--XYZ--\r\n";
    return f;
  };
  auto t = Act("attachments.getUploadUrl",
               {{"id", "M1"}, {"sessionId", "S"}, {"name", "n.bin"}, {"mime", "application/octet-stream"},
                {"size", bytes.size()}, {"md5", Hex("MD5", bytes)}, {"sha256", Hex("SHA256", bytes)}},
               a);
  ASSERT_TRUE(t.ok()) << t.body.dump();
  // The ticket tells the client which way to send: multipart is set, and the method is POST.
  EXPECT_EQ(t.data()["multipart"], true);
  EXPECT_EQ(t.data()["method"], "POST");
  const std::string target = "/" + t.data()["url"].get<std::string>();
  const testsupport::HeaderList type = {{"Content-Type", "multipart/form-data; boundary=XYZ"}};
  struct Bad {
    const char* what;
    std::string body;
  };
  // Each form departs from the good one below in one respect, apart from the last, which ends
  // before a file part. All go to the same ticket, so the good form also shows that refused
  // attempts do not use it up.
  for (const Bad& c : {Bad{"another attachment's id", form("M2", "S", true)},
                       Bad{"another session", form("M1", "T", true)},
                       Bad{"no closing boundary", form("M1", "S", false)},
                       Bad{"no file part", "--XYZ\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nM1\r\n--XYZ--\r\n"}}) {
    auto r = Raw("POST", target, a, c.body, type);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.raw.body;
    EXPECT_EQ(r.code(), "BadRequest") << c.what;
  }
  // The ticket exists, but none of the refused forms counts as received, so there is nothing to
  // finish. This attempt does not use up the ticket either.
  EXPECT_EQ(Act("attachments.finishUpload", {{"id", "M1"}, {"objectKey", t.data()["objectKey"]}}, a).code(),
            "UploadNotFound");
  auto up = Raw("POST", target, a, form("M1", "S", true), type);
  ASSERT_EQ(up.status, 200) << up.raw.body;
  auto fin = Act("attachments.finishUpload",
                 {{"id", "M1"}, {"sessionId", "S"}, {"objectKey", t.data()["objectKey"]}, {"name", "n.bin"},
                  {"size", bytes.size()}, {"sha256", Hex("SHA256", bytes)}},
                 a);
  ASSERT_TRUE(fin.ok()) << fin.body.dump();
  auto dl = Act("attachments.getDownloadUrl", {{"attachmentId", "M1"}}, a);
  // Equal to the byte: the line break and dashes at the end of the content were not taken for a
  // delimiter, and no part of the form's framing slipped in.
  EXPECT_EQ(Raw("GET", "/" + dl.data()["url"].get<std::string>(), a, "").raw.body, bytes);
}

TEST_F(ServiceTest, StateSurvivesRestartAndSweepDropsStrayFiles) {
  auto [a, ar] = Login("A");
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}, {"title", "kept"}}, a).ok());
  ASSERT_TRUE(Act("sessions.turn.append", {{"sessionId", "S"}, {"turn", Turn("T1", "0")}}, a).ok());
  const std::string id = svc_->serverId();
  Stop();
  // A file left by a kill between writing and recording it.
  std::filesystem::create_directories(dir_.Join(kAttachmentDir) / "ab");
  // No record in the database names this file, which is what marks it as a stray for the sweep.
  ASSERT_TRUE(base::fs::WriteFile((dir_.Join(kAttachmentDir) / "ab" / "abcd.part").string(), "x", 0600));
  Start();
  ASSERT_TRUE(svc_->Sweep(true));
  EXPECT_FALSE(std::filesystem::exists(dir_.Join(kAttachmentDir) / "ab" / "abcd.part"));
  // The id belongs to the data and not to the process, so devices recognise the service after a
  // restart.
  EXPECT_EQ(svc_->serverId(), id);
  // Uses the access token from before the restart; tokens are kept in the database and stay valid.
  auto got = Act("sessions.get", {{"sessionId", "S"}}, a);
  ASSERT_TRUE(got.ok()) << got.body.dump();
  EXPECT_EQ(got.data()["session"]["title"], "kept");
  EXPECT_EQ(got.data()["turns"].size(), 1u);
  // A backup is a database of its own with the same content.
  const std::string copy = dir_.Join("backup.db").string();
  // Taken while the service is running on the same database.
  ASSERT_TRUE(BackupSQLite(dir_.Join(kDatabaseFile).string(), copy));
  auto st = OpenSQLite(copy);
  ASSERT_TRUE(st);
  auto d = (*st)->GetSession("S");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->turns.size(), 1u);
  EXPECT_FALSE(BackupSQLite(dir_.Join(kDatabaseFile).string(), copy)) << "an existing file is not overwritten";
}

// The backup holds every chat and the password hash: it is made readable
// by its owner only whatever the umask, and never into a file that exists,
// not even an empty one someone else put there.
TEST_F(ServiceTest, BackupIsPrivateAndNew) {
  auto [a, ar] = Login("A");
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}, {"title", "secret"}}, a).ok());
  // Under mask 022 a file created the ordinary way would be readable by everyone, so mode 0600 can
  // only come from the backup code. The mask belongs to the whole process, so the results are kept
  // in made and over and checked once the old one is back.
  const mode_t old = ::umask(022);
  const std::string copy = dir_.Join("copy.db").string();
  auto made = BackupSQLite(dir_.Join(kDatabaseFile).string(), copy);
  const std::string planted = dir_.Join("planted.db").string();
  ASSERT_TRUE(base::fs::WriteFile(planted, "", 0644));
  auto over = BackupSQLite(dir_.Join(kDatabaseFile).string(), planted);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  // The word struct is needed because the function stat has the same name and hides the type.
  struct stat sb {};
  ASSERT_EQ(::stat(copy.c_str(), &sb), 0);
  // st_mode also holds the file type; 0777 leaves just the permission bits.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto st = OpenSQLite(copy);
  ASSERT_TRUE(st);
  auto d = (*st)->GetSession("S");
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->session["title"], "secret");
  EXPECT_FALSE(over);
  // Refusing is not enough: the planted file must not have been written to either.
  EXPECT_EQ(std::filesystem::file_size(planted), 0u);
}

// New serves from the storage it is given, not from a database of the data
// directory: the password, the service id and every record come from it and
// go to it, while the attachment bytes land under the data directory.
TEST_F(ServiceTest, NewServesFromTheGivenStorage) {
  Stop();
  const std::string dbFile = dir_.Join("elsewhere.db").string();
  const std::filesystem::path data = dir_.Join("data");  // not there yet: New makes its attachment folder
  std::string serverId;
  // Valid until the service is stopped, so the calls are copied out before that.
  RecordingStorage* recorder = nullptr;  // owned by the service
  {
    auto inner = OpenSQLite(dbFile);
    ASSERT_TRUE(inner) << inner.error().Text();
    // The password goes straight into the storage, not into a directory, so the service can learn
    // it from nowhere else.
    ASSERT_TRUE(InitPassword(**inner, kPassword, ScryptParams{1u << 10, 8, 1}));
    // The id is already there before any service runs on this storage. The service has to take it
    // over and not make up its own.
    auto id = (*inner)->GetMeta("server_id");
    ASSERT_TRUE(id);
    serverId = *id;
    auto rec = std::make_unique<RecordingStorage>(std::move(*inner));
    recorder = rec.get();
    Options opt;
    // Set explicitly, since Start would otherwise fill in the test's directory, where SetUp has
    // already put a database with a password.
    opt.dataDir = data.string();
    Start(opt, std::move(rec));
  }
  // Stops the test here if Start failed, because a failed ASSERT in there does not end this
  // function.
  ASSERT_TRUE(svc_);
  EXPECT_FALSE(serverId.empty());
  EXPECT_EQ(svc_->serverId(), serverId);

  auto [a, ar] = Login("A");  // the password hash came from the given storage
  ASSERT_TRUE(Act("sessions.create", {{"id", "S"}, {"title", "given"}}, a).ok());
  const std::string bytes = "attachment bytes";
  auto t = Act("attachments.getUploadUrl",
               {{"id", "F1"}, {"sessionId", "S"}, {"name", "f.txt"}, {"mime", "text/plain"}, {"size", bytes.size()},
                {"sha256", Hex("SHA256", bytes)}},
               a);
  ASSERT_TRUE(t.ok()) << t.body.dump();
  ASSERT_EQ(Raw(t.data().value("method", "POST"), "/" + t.data().value("url", ""), a, bytes).status, 200);
  auto fin = Act("attachments.finishUpload",
                 {{"id", "F1"}, {"sessionId", "S"}, {"objectKey", t.data()["objectKey"]}, {"name", "f.txt"},
                  {"size", bytes.size()}, {"sha256", Hex("SHA256", bytes)}},
                 a);
  ASSERT_TRUE(fin.ok()) << fin.body.dump();

  const auto calls = recorder->Calls();
  // One operation from each stage of the requests above: the password lookup, the login, the token
  // check, the session, and the three steps of an upload.
  for (const char* op : {"GetMeta", "LoginDevice", "FindToken", "CreateSession", "PutUpload", "SetUploadReceived",
                         "FinishUpload"}) {
    EXPECT_TRUE(calls.contains(op)) << op;
  }
  Stop();  // the service, and with it the storage, goes
  EXPECT_FALSE(std::filesystem::exists(data / kDatabaseFile));

  // Opened again from the file once the service has gone, so the records read here were really
  // stored and not just held in memory.
  auto st = OpenSQLite(dbFile);
  ASSERT_TRUE(st);
  auto got = (*st)->GetSession("S");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->session["title"], "given");
  auto att = (*st)->GetAttachment("F1");
  // Two questions in one: whether the lookup worked, and whether it found a record.
  ASSERT_TRUE(att && *att);
  // The path is stored relative to the data directory, so it is joined with data before the file
  // is read. Keeping it relative lets the directory move without touching the records.
  EXPECT_TRUE((*att)->path.starts_with(std::string(kAttachmentDir) + "/")) << (*att)->path;
  auto onDisk = base::fs::ReadFile((data / (*att)->path).string());
  ASSERT_TRUE(onDisk) << onDisk.error().Text();
  EXPECT_EQ(*onDisk, bytes);
}

// Stands outside the fixture because SetUp would set a password, and this is about having none.
TEST(ServiceOpen, RefusesWithoutPassword) {
  testsupport::TempDir dir("syncsvr-test");
  Options opt;
  opt.dataDir = dir.path().string();
  auto s = Service::Open(opt);
  ASSERT_FALSE(s);
  // The message has to name -init, the option that sets a password, so whoever starts the service
  // knows what to do next.
  EXPECT_NE(s.error().Text().find("-init"), std::string::npos);
  // A password of five characters is turned down.
  EXPECT_FALSE(InitPassword(dir.path().string(), "short"));
  // New likewise refuses a storage without a password, and no storage at all.
  auto st = OpenSQLite(dir.Join("other.db").string());
  ASSERT_TRUE(st);
  auto n = Service::New(opt, std::move(*st));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().Text().find("-init"), std::string::npos);
  EXPECT_FALSE(Service::New(opt, nullptr));
}

}  // namespace
}  // namespace syncsvr

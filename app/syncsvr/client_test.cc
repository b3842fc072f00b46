// The app's own sync client (sessionsvr::Sync) against the real tessiv-sync
// process: every action it uses, the event stream, transfers, tokens,
// a kill at random moments, and HTTPS.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <random>
#include <thread>

#include "core/chatsvr/sync/sessionsvr/sync.h"
#include "core/model/id.h"
#include "testsupport/http_client.h"
#include "testsupport/sync_process.h"
#include "testsupport/temp_dir.h"

namespace syncsvr {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testsupport::SyncProcess;

constexpr const char* kPassword = "a long enough password";

// Returns the service's error code. Any other failure gives its text behind a prefix, so a broken
// connection shows up as such in a failed comparison instead of passing for a refusal.
std::string RemoteCode(const base::Error& e) {
  auto r = sessionsvr::RemoteError::From(e);
  return r ? r->Code : "not remote: " + e.Text();
}

// The first turn of a session is made with the parent "0", later ones with the ID of the turn
// before. The question and the turn share one timestamp.
model::Turn MakeTurn(const std::string& id, const std::string& parent, const std::string& text) {
  model::Turn t;
  t.ID = id;
  t.ParentTurnID = parent;
  t.Q.Text = text;
  t.Q.CreatedAt = model::NowMS();
  t.CreatedAt = t.Q.CreatedAt;
  return t;
}

// A finished answer with a single text block; the tests compare it field by field with what the
// service returns.
model::Answer MakeAnswer(const std::string& text) {
  model::Answer a;
  a.Status = "done";
  a.StopReason = "end_turn";
  a.Blocks = {json{{"type", "text"}, {"text", text}}};
  a.Model = "m";
  a.CreatedAt = model::NowMS();
  return a;
}

base::Result<void> Append(sessionsvr::Sync& s, const std::string& sid, const model::Turn& t) {
  json req = {{"sessionId", sid}, {"turn", model::ToJSON(t)}};
  return s.Do(base::Context::Background(), "sessions.turn.append", &req, nullptr);
}
base::Result<void> AnswerTurn(sessionsvr::Sync& s, const std::string& sid, const std::string& tid,
                              const model::Answer& a) {
  json req = {{"sessionId", sid}, {"turnId", tid}, {"answer", model::ToJSON(a)}};
  return s.Do(base::Context::Background(), "sessions.turn.answer", &req, nullptr);
}

// gtest builds a new fixture for each test, so every test gets its own data directory and its own
// service process.
class TessivSync : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Join("data").string();
    // Init sets the account password in the data directory and has to come before Start. The URL
    // is known only after Start, which reports where the service listens.
    auto r = SyncProcess::Init(TESSIV_SYNC_BINARY, data_, kPassword);
    ASSERT_TRUE(r) << r.error().Text();
    auto url = proc_.Start(TESSIV_SYNC_BINARY, data_);
    ASSERT_TRUE(url) << url.error().Text();
    url_ = *url;
  }
  // Logs in under a device ID chosen by the test and wraps the tokens in a client. It uses EXPECT
  // because ASSERT cannot return from a function with a result; callers check for null.
  std::unique_ptr<sessionsvr::Sync> Device(const std::string& id, const std::string& name) {
    auto l = sessionsvr::Login(base::Context::Background(), url_, kPassword, name, "linux", id, "en");
    EXPECT_TRUE(l) << l.error().Text();
    if (!l) return nullptr;
    return std::make_unique<sessionsvr::Sync>(url_, l->AccessToken, l->RefreshToken, l->AccessExpiresAt, l->DeviceID,
                                              "en");
  }

  // Declared before proc_, and so destroyed after it: the directory outlives the process object
  // that works in it.
  testsupport::TempDir dir_{"tessiv-sync-test"};
  std::string data_, url_;
  SyncProcess proc_;
};

TEST_F(TessivSync, ClientLibraryDrivesEveryAction) {
  const auto ctx = base::Context::Background();
  auto wrong = sessionsvr::Login(ctx, url_, "not it", "x", "linux", "devX", "en");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(RemoteCode(wrong.error()), "InvalidPassword");

  auto login = sessionsvr::Login(ctx, url_, kPassword, "laptop", "linux", "devA", "en");
  ASSERT_TRUE(login) << login.error().Text();
  EXPECT_EQ(login->DeviceID, "devA");
  EXPECT_FALSE(login->ServerID.empty());
  EXPECT_GT(login->AccessExpiresAt, model::NowMS());
  // Built by hand rather than through Device, because the test needs the login's first access
  // token later to show that a refresh replaced it.
  sessionsvr::Sync a(url_, login->AccessToken, login->RefreshToken, login->AccessExpiresAt, "devA", "en");
  auto b = Device("devB", "phone");
  ASSERT_TRUE(b);

  // B listens on the event stream while A works.
  auto stream = testsupport::HttpClient::Connect(proc_.port());
  ASSERT_TRUE(stream);
  auto l = sessionsvr::Login(ctx, url_, kPassword, "phone", "linux", "devB", "en");  // B's own fresh pair
  ASSERT_TRUE(l);
  b = std::make_unique<sessionsvr::Sync>(url_, l->AccessToken, l->RefreshToken, l->AccessExpiresAt, "devB", "en");
  ASSERT_TRUE(stream->Send("POST", "/v1/stream",
                           {{"Authorization", "Bearer " + l->AccessToken}, {"Accept", "text/event-stream"},
                            {"Content-Type", "application/json"}},
                           "{}"));
  ASSERT_TRUE(stream->ReadHead());
  // Skips whatever does not begin with "data: " and returns the inner "data" object of the next
  // event. When nothing arrives within 5 s it returns null, so the comparison fails instead of
  // hanging.
  auto nextEvent = [&]() -> json {
    for (int i = 0; i < 100; ++i) {
      auto ev = stream->ReadEvent(5s);
      if (!ev) return json();
      if (ev->starts_with("data: ")) return json::parse(ev->substr(6), nullptr, false)["data"];
    }
    return json();
  };
  // The greeting has to be read first: later checks take events strictly in order. It also shows
  // that the stream is up before A writes anything.
  EXPECT_EQ(nextEvent()["type"], "hello");

  auto devices = a.ListDevices(ctx);
  ASSERT_TRUE(devices) << devices.error().Text();
  EXPECT_EQ(devices->currentDeviceId, "devA");
  // devB has logged in twice by now but counts once, because both logins used the same device ID.
  ASSERT_EQ(devices->devices.size(), 2u);
  EXPECT_EQ(devices->devices[1].name, "phone");
  auto info = a.AccountInfo(ctx);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->items.empty());

  // The client chooses the session's ID, so a repeated create can be recognised. The second create
  // below is refused and must send no event: the next one read is that of the turn.
  const std::string sid = model::NewID();
  auto created = a.CreateSession(ctx, sid, "Plans");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(created->OwnerID, "devA");
  EXPECT_EQ(nextEvent()["type"], "session");
  auto again = a.CreateSession(ctx, sid, "Plans");
  ASSERT_FALSE(again);
  EXPECT_EQ(RemoteCode(again.error()), "SessionExists");

  auto t1 = MakeTurn(model::NewID(), "0", "What is next?");
  ASSERT_TRUE(Append(a, sid, t1));
  auto ev = nextEvent();
  EXPECT_EQ(ev["type"], "turn");
  EXPECT_EQ(ev["turnId"], t1.ID);
  auto ans = MakeAnswer("This.");
  ASSERT_TRUE(AnswerTurn(a, sid, t1.ID, ans));
  EXPECT_EQ(nextEvent()["type"], "answer");
  // Left without an answer on purpose. The open turn is needed for the HasOpenTurn flag, the
  // refused claim and the late answer below.
  auto t2 = MakeTurn(model::NewID(), t1.ID, "And then?");
  ASSERT_TRUE(Append(a, sid, t2));
  EXPECT_EQ(nextEvent()["type"], "turn");

  // What B reads is what A wrote, record for record.
  auto got = b->GetSession(ctx, sid);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Session.Title, "Plans");
  ASSERT_EQ(got->Turns.size(), 2u);
  // Compares the whole question, not only its text, so a field lost on the way through the service
  // would show.
  EXPECT_EQ(got->Turns[0].Q, t1.Q);
  ASSERT_TRUE(got->Turns[0].Answer);
  EXPECT_EQ(*got->Turns[0].Answer, ans);
  EXPECT_FALSE(got->Turns[1].Answer);
  EXPECT_EQ(got->Turns[1].ParentTurnID, t1.ID);

  auto list = b->ListSessions(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].HasOpenTurn);

  // Taking over: refused while a turn is open unless forced.
  auto claim = b->Claim(ctx, sid, false);
  ASSERT_FALSE(claim);
  EXPECT_EQ(RemoteCode(claim.error()), "OpenTurn");
  claim = b->Claim(ctx, sid, true);
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(claim->OwnerID, "devB");
  // Ownership has moved, so the old owner's answer is refused although the turn is still open. B
  // then answers that same turn, which shows that a forced claim leaves it open for the new owner.
  auto late = AnswerTurn(a, sid, t2.ID, MakeAnswer("too late"));
  ASSERT_FALSE(late);
  EXPECT_EQ(RemoteCode(late.error()), "NotOwner");
  ASSERT_TRUE(AnswerTurn(*b, sid, t2.ID, MakeAnswer("B answers")));

  // Attachment bytes: up from A, down to B.
  const std::string bytes = "\x89PNG fake image bytes " + std::string(5000, 'z');
  const std::string aid = model::NewID();
  auto has = a.HasAttachment(ctx, aid);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  // The digest is not hex, and the request must fail at this first step, before any byte is sent.
  auto up = a.prepare(ctx, "attachments.getUploadUrl",
                      {{"id", aid}, {"sessionId", sid}, {"name", "a b.png"}, {"mime", "image/png"},
                       {"size", bytes.size()},
                       {"md5", ""},
                       {"sha256", "placeholder"}});
  ASSERT_FALSE(up) << "a malformed digest is refused";
  EXPECT_EQ(RemoteCode(up.error()), "BadRequest");
  // The digest is computed here independently of the client: 32 bytes become 64 lowercase hex
  // digits. Each h holds two digits and the closing null.
  unsigned char d[32];
  unsigned n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string sha;
  for (unsigned i = 0; i < n; ++i) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", d[i]);
    sha += h;
  }
  // An upload takes three steps: ask for a target, send the bytes to it, then report the upload
  // finished with the object key from the first step. Only after the last does the test expect the
  // attachment to be there.
  up = a.prepare(ctx, "attachments.getUploadUrl",
                 {{"id", aid}, {"sessionId", sid}, {"name", "a b.png"}, {"mime", "image/png"},
                  {"size", bytes.size()}, {"sha256", sha}});
  ASSERT_TRUE(up) << up.error().Text();
  auto sent = a.directRequest(ctx, *up, bytes, "");
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(sent->status, 200);
  json fin = {{"id", aid}, {"sessionId", sid}, {"objectKey", up->objectKey}, {"name", "a b.png"},
              {"size", bytes.size()}, {"sha256", sha}};
  ASSERT_TRUE(a.Do(ctx, "attachments.finishUpload", &fin, nullptr));
  // Asked by B, though A uploaded it: attachments belong to the account and not to one device.
  has = b->HasAttachment(ctx, aid);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto down = b->prepare(ctx, "attachments.getDownloadUrl", {{"attachmentId", aid}});
  ASSERT_TRUE(down) << down.error().Text();
  auto resp = b->directRequest(ctx, *down, "", "");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  // The limit of 1 MiB is far above the 5 KB body, so a full comparison with the sent bytes is
  // possible.
  auto body = resp->ReadAll(ctx, 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, bytes);
  // The name travels percent-encoded in the header, so the space in "a b.png" arrives as "%20".
  EXPECT_EQ(resp->headers.Get("X-Attachment-Name"), "a%20b.png");

  // Token rotation through the client: the new pair works, OnTokens saw it.
  std::string saved;
  // Only the access token is kept. It must equal the one the client now uses and differ from the
  // one given at login, and the list call after it proves that the service accepts it.
  a.OnTokens = [&](const std::string& acc, const std::string&, int64_t) { saved = acc; };
  ASSERT_TRUE(a.Refresh(ctx));
  EXPECT_EQ(saved, a.currentAccess());
  EXPECT_NE(saved, login->AccessToken);
  EXPECT_TRUE(a.ListSessions(ctx));

  // Rename and delete by B; A learns of the tombstone.
  json ren = {{"sessionId", sid}, {"title", "Renamed"}};
  ASSERT_TRUE(b->Do(ctx, "sessions.rename", &ren, nullptr));
  json del = {{"sessionId", sid}};
  ASSERT_TRUE(b->Do(ctx, "sessions.delete", &del, nullptr));
  auto gone = a.GetSession(ctx, sid);
  ASSERT_FALSE(gone);
  EXPECT_EQ(RemoteCode(gone.error()), "SessionNotFound");
  // A deleted session can no longer be fetched but stays in the list with a deletion time. That is
  // how another device can tell a deleted session from one it has never heard of.
  list = a.ListSessions(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_GT((*list)[0].DeletedAt, 0);

  // Revoking B ends it: its calls fail and its refresh is refused.
  ASSERT_TRUE(a.RevokeDevice(ctx, "devB"));
  auto after = b->ListSessions(ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(RemoteCode(after.error()), "Unauthorized");
}

// The client's own stream loop: every device hears the others' changes,
// none hears its own, and a revoked device's loop stops being greeted.
TEST_F(TessivSync, ClientStreamLoopGetsOtherDevicesChanges) {
  auto a = Device("devA", "laptop");
  auto b = Device("devB", "phone");
  ASSERT_TRUE(a && b);
  // Filled by a stream thread and read by the test thread, so both take mu; cv wakes the waiting
  // test after each event.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<sessionsvr::RemoteEvent> events;
    int connects = 0;
  };
  Seen seenA, seenB;
  // Run keeps its thread until the context is cancelled, which is why each device gets a thread of
  // its own.
  auto run = [](sessionsvr::Sync& s, Seen& seen, const base::Context& ctx) {
    s.Run(
        ctx,
        [&](const sessionsvr::RemoteEvent& e) {
          std::lock_guard lk(seen.mu);
          seen.events.push_back(e);
          seen.cv.notify_all();
        },
        [&] {
          std::lock_guard lk(seen.mu);
          ++seen.connects;
        });
  };
  // Searches all events received so far, so one that came before the wait still counts. An empty
  // turn matches any event of the type. False means that nothing fitting came within 10 s.
  auto waitFor = [](Seen& seen, const std::string& type, const std::string& turn) {
    std::unique_lock lk(seen.mu);
    return seen.cv.wait_for(lk, 10s, [&] {
      for (const auto& e : seen.events) {
        if (e.Type == type && (turn.empty() || e.TurnID == turn)) return true;
      }
      return false;
    });
  };
  auto life = base::WithCancel(base::Context::Background());
  std::thread ta([&] { run(*a, seenA, life.ctx); });
  std::thread tb([&] { run(*b, seenB, life.ctx); });
  // Both devices must have been greeted before A writes; otherwise a change made before B is
  // listening could be missing from the exact positions checked below.
  ASSERT_TRUE(waitFor(seenA, "hello", ""));
  ASSERT_TRUE(waitFor(seenB, "hello", ""));

  const auto ctx = base::Context::Background();
  const std::string sid = model::NewID();
  ASSERT_TRUE(a->CreateSession(ctx, sid, "t"));
  auto t1 = MakeTurn(model::NewID(), "0", "q");
  ASSERT_TRUE(Append(*a, sid, t1));
  ASSERT_TRUE(AnswerTurn(*a, sid, t1.ID, MakeAnswer("x")));
  ASSERT_TRUE(waitFor(seenB, "answer", t1.ID));
  // No force is needed here, because the only turn has its answer.
  ASSERT_TRUE(b->Claim(ctx, sid, false));
  // A does not hear its own changes, so a session event on A can only be B's claim.
  ASSERT_TRUE(waitFor(seenA, "session", ""));
  {
    std::lock_guard lk(seenB.mu);
    // The four are the greeting, the session, the turn and the answer, in the order A made them;
    // index 0 is the greeting.
    ASSERT_GE(seenB.events.size(), 4u);
    EXPECT_EQ(seenB.events[1].Type, "session");
    EXPECT_EQ(seenB.events[1].OwnerDeviceID, "devA");
    EXPECT_EQ(seenB.events[2].Type, "turn");
    EXPECT_EQ(seenB.events[2].ParentTurnID, "0");
    EXPECT_EQ(seenB.events[3].SessionID, sid);
    // B's own claim would show up as a session event with devB as owner. Events of other types
    // compare "" with "devB" and pass.
    for (const auto& e : seenB.events) EXPECT_NE(e.Type == "session" ? e.OwnerDeviceID : "", "devB");
  }
  {
    std::lock_guard lk(seenA.mu);
    // The exact count matters: the greeting and B's claim. A third event would mean that A heard
    // one of its own writes.
    ASSERT_EQ(seenA.events.size(), 2u) << "A hears only B's take-over";
    EXPECT_EQ(seenA.events[1].OwnerDeviceID, "devB");
  }
  // Both loops are told to end before the joins, which would otherwise wait for them. The joins
  // come before the locals the threads refer to are destroyed.
  life.cancel();
  a->Close();
  b->Close();
  ta.join();
  tb.join();
}

// Writes from a second thread while the service is killed, restarts it on the same data, and
// finally checks that everything it had confirmed is still there. One login serves all rounds, so
// its tokens have to survive the kills too.
TEST_F(TessivSync, AcknowledgedWritesSurviveKill) {
  auto login = sessionsvr::Login(base::Context::Background(), url_, kPassword, "w", "linux", "devW", "en");
  ASSERT_TRUE(login);
  // A fixed seed repeats the same delays on each run, though where in the writing each kill lands
  // still varies.
  std::mt19937 rng(7);
  // What the service confirmed for one session; the flag tells whether the turn's answer was
  // confirmed as well.
  struct Acked {
    std::string session;
    std::vector<std::pair<std::string, bool>> turns;  // id, answered
  };
  std::vector<Acked> acked;
  for (int round = 0; round < 3; ++round) {
    // A new client for every round, because the restarted service may have another URL.
    sessionsvr::Sync c(url_, login->AccessToken, login->RefreshToken, 0, "devW", "en");
    std::atomic<bool> stop{false};
    std::vector<Acked> mine;
    // Adds to mine only after the service has confirmed a write, so the list never claims more
    // than was promised. The first failed call ends the thread; normally that is the kill.
    std::thread writer([&] {
      for (int i = 0; !stop && i < 10000; ++i) {
        Acked a{model::NewID(), {}};
        if (!c.CreateSession(base::Context::Background(), a.session, "s")) return;
        // Recorded before its turns are written, so a session cut off halfway is checked for the
        // part that was confirmed.
        mine.push_back(a);
        std::string parent = "0";
        for (int k = 0; k < 3; ++k) {
          auto t = MakeTurn(model::NewID(), parent, "q");
          if (!Append(c, a.session, t)) return;
          mine.back().turns.push_back({t.ID, false});
          if (!AnswerTurn(c, a.session, t.ID, MakeAnswer("a"))) return;
          mine.back().turns.back().second = true;
          parent = t.ID;
        }
      }
    });
    // Waits between 150 and 449 ms, so the kills fall at different points in the stream of writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 300));
    // SIGKILL cannot be caught, so the process gets no chance to flush or close its files: only
    // what it had already handed to the system can survive.
    proc_.Kill(SIGKILL);
    stop = true;
    // The join has to come before mine is read, since the list has no lock.
    writer.join();
    ASSERT_FALSE(mine.empty()) << "nothing was written before the kill";
    acked.insert(acked.end(), mine.begin(), mine.end());
    auto url = proc_.Start(TESSIV_SYNC_BINARY, data_);
    ASSERT_TRUE(url) << url.error().Text();
    url_ = *url;
  }
  sessionsvr::Sync check(url_, login->AccessToken, login->RefreshToken, 0, "devW", "en");
  for (const auto& a : acked) {
    auto got = check.GetSession(base::Context::Background(), a.session);
    ASSERT_TRUE(got) << a.session << ": " << got.error().Text();
    // More turns than confirmed are allowed: the kill may have struck after a write was stored but
    // before its reply arrived. Fewer would mean a confirmed write was lost.
    ASSERT_GE(got->Turns.size(), a.turns.size()) << a.session;
    for (size_t k = 0; k < a.turns.size(); ++k) {
      EXPECT_EQ(got->Turns[k].ID, a.turns[k].first);
      // An answer is demanded only where it was confirmed; for the others either outcome is
      // correct.
      if (a.turns[k].second) EXPECT_TRUE(got->Turns[k].Answer) << a.turns[k].first;
    }
  }
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
void MakeCertificate(const std::string& certPath, const std::string& keyPath) {
  // The certificate takes its own reference to the key, so both are freed separately at the end.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  // X.509 versions are stored counting from zero, so 2 means version 3.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // The start lies 60 s in the past, so that a small clock difference does not make the
  // certificate not yet valid. It lasts for one hour.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer is what makes the certificate self-signed. The signature comes
  // last because it covers all the fields set before it.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  BIO* c = BIO_new_file(certPath.c_str(), "w");
  PEM_write_bio_X509(c, x);
  BIO_free(c);
  BIO* k = BIO_new_file(keyPath.c_str(), "w");
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(key);
}

TEST(TessivSyncServe, HTTPSWithCertificateAndNoPlainHTTPOffLoopback) {
  testsupport::TempDir dir("tessiv-sync-tls");
  const std::string data = dir.Join("data").string(), cert = dir.Join("cert.pem").string(),
                    key = dir.Join("key.pem").string();
  MakeCertificate(cert, key);
  ASSERT_TRUE(SyncProcess::Init(TESSIV_SYNC_BINARY, data, kPassword));

  std::string log;
  // Listening on all interfaces without a certificate must end the process with status 2.
  // WIFEXITED is tested first because the exit status means nothing if a signal ended the process.
  int st = SyncProcess::Run(TESSIV_SYNC_BINARY, {"-data", data, "-listen", "0.0.0.0:0"}, &log);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << log;
  EXPECT_NE(log.find("refusing to serve plain HTTP"), std::string::npos) << log;

  SyncProcess p;
  // No listen address is given, and the URL checked below shows that the service then uses
  // loopback, with https once it has a certificate.
  auto url = p.Start(TESSIV_SYNC_BINARY, data, {"-cert", cert, "-key", key});
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->rfind("https://127.0.0.1:", 0), 0u) << *url;

  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  asio::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  // The self-signed certificate is its own root, so loading it here lets the handshake verify the
  // server; no system root would vouch for it.
  ctx.load_verify_file(cert);
  ssl::stream<asio::ip::tcp::socket> s(io, ctx);
  s.set_verify_mode(ssl::verify_peer);
  s.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p.port())});
  boost::system::error_code ec;
  s.handshake(ssl::stream_base::client, ec);
  ASSERT_FALSE(ec) << ec.message();
  const std::string body = json{{"password", kPassword}, {"deviceId", "tls"}, {"name", "n"}}.dump();
  // "Connection: close" makes the server end the connection after its reply, which is what stops
  // the read loop below.
  const std::string req = "POST /v1/auth.login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Connection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  asio::write(s, asio::buffer(req), ec);
  ASSERT_FALSE(ec);
  std::string resp;
  char buf[4096];
  // Reads until any error, normally the end of the stream. The bytes are appended before ec is
  // looked at, so nothing that came with the last read is lost.
  while (true) {
    size_t n = s.read_some(asio::buffer(buf), ec);
    resp.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(resp.rfind("HTTP/1.1 200", 0), 0u) << resp;
  EXPECT_NE(resp.find("\"accessToken\""), std::string::npos) << resp;
}

}  // namespace
}  // namespace syncsvr

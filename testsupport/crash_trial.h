// Crash trials: the real program, killed with SIGKILL at a random moment
// while clients send questions, stream answers, upload files, import
// conversations, save settings, rename and delete sessions, then started
// again and checked. With a sync service (-fake-sync) the program is paired
// first, and after each restart the service must come to hold every
// question and answer of the shared sessions.
//
// The Ledger records only what the program acknowledged: a 2xx answer that
// arrived whole, or a "turn_finished" event on the feed. Operations that
// were in flight at the kill are "unsettled": either outcome is allowed, and
// the check settles them to what it finds. Everything acknowledged must be
// there after the restart, with the same content, in every later trial.
//
// Threads: the trial runner owns the Ledger between trials; during a trial
// the worker threads and the feed reader write it under its mutex.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace testsupport::crash {

struct Options {
  int trials = 20;
  uint64_t seed = 0;
  std::string tessiv;    // the program
  std::string fake_llm;  // fake_llm_server
  std::string fake_sync;  // fake_sync_server; empty: the program is not paired
  int workers = 3;
  int min_kill_ms = 50;     // the kill falls this long after the work starts...
  int max_kill_ms = 2000;   // ...at the latest this long
  // Ages every attachment file past the start-up sweep's threshold before
  // the restart, so that a file no record names must be gone afterwards.
  bool age_files = true;
  bool verbose = false;
  // Proves the checks: after the first kill, one acknowledged answer is
  // removed and one acknowledged title changed behind the program's back;
  // the run succeeds only when both are reported as losses.
  bool tamper = false;
};

struct SessionRec {
  int worker = 0;
  std::string title;                 // acknowledged title
  std::set<std::string> maybe_titles;  // renames in flight at the kill
  bool deleted = false;              // acknowledged delete
  bool maybe_deleted = false;        // delete in flight at the kill
  std::string running_turn;          // the turn last sent (for stop)
};

struct TurnRec {
  std::string session;
  nlohmann::json turn;  // the send's answer: the new turn without answer
};

// An import, known by its unique title. In flight at the kill (not
// acknowledged) it may be there or not, but never in part.
struct ImportRec {
  size_t turns = 0;   // questions in the document, each with one answer
  std::string id;     // the session, once acknowledged or found
  bool acknowledged = false;
};

struct AttachmentRec {
  std::string session;
  uint64_t hash = 0;
  size_t size = 0;
};

struct Ledger {
  std::mutex mu;
  std::map<std::string, SessionRec> sessions;
  std::map<std::string, TurnRec> turns;
  std::map<std::string, nlohmann::json> answers;  // turn id -> answer as announced
  std::map<std::string, AttachmentRec> attachments;
  std::map<std::string, ImportRec> imports;  // by title
  std::string model;                  // acknowledged model (the default before any save)
  std::set<std::string> maybe_models;  // saves in flight at the kill
};

// Counts of one series.
struct Tally {
  int trials = 0;
  long checked = 0;  // acknowledged items compared after restarts
  long losses = 0;   // distinct acknowledged items missing or changed
  long faults = 0;   // distinct integrity, open-turn, orphan, restart and answer faults
  std::map<std::string, long> ops;  // acknowledged operations by kind
  std::vector<std::string> problems;  // each distinct problem once, in order
  std::set<std::string> seen;

  void Loss(std::string what) {
    if (seen.insert("LOSS: " + what).second) {
      ++losses;
      problems.push_back("LOSS: " + std::move(what));
    }
  }
  void Fault(std::string what) {
    if (seen.insert("FAULT: " + what).second) {
      ++faults;
      problems.push_back("FAULT: " + std::move(what));
    }
  }
};

// 64-bit FNV-1a of the bytes, to compare attachment contents.
uint64_t Hash(std::string_view data);

// The program under test on one data directory and port.
struct Target {
  std::string data_dir;
  int port = 0;
  std::string token;
  std::string sync_url;  // the paired sync service; empty when unpaired
  bool renames = true;   // the workload renames sessions (-no-renames: it does not)
};

// Runs one trial's work against the running program until stop is set or
// the program is gone, recording acknowledgements in the ledger.
class Workload {
 public:
  Workload(const Target& t, Ledger& ledger, Tally& tally, std::mutex& tally_mu, uint64_t seed,
           int trial);
  // Starts the feed reader and the workers.
  void Start(int workers);
  // Asks the threads to end and waits for them.
  void Stop();
  ~Workload();

 private:
  struct Impl;
  Impl* impl_;
};

// Checks after a kill. BeforeRestart runs on the files the kill left behind;
// AfterRestart on the program started again (it settles unsettled items).
void CheckBeforeRestart(const Options& o, const Target& t, Tally& tally);
void CheckAfterRestart(const Options& o, const Target& t, Ledger& ledger, Tally& tally);
// After CheckAfterRestart, when paired: waits (a while) until the service
// holds every question and answer of each shared session as the program
// does, and no session the program deleted.
void CheckService(const Target& t, Ledger& ledger, Tally& tally);

// The -tamper damage, done on the stopped program's database; returns the
// turn id and session id that were damaged (empty when there was nothing to
// damage).
std::vector<std::string> Tamper(const Target& t, Ledger& ledger);

}  // namespace testsupport::crash

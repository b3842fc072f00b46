// Storage: everything the sync service keeps, behind one narrow interface.
//
// Each operation is atomic on its own (one transaction in the SQLite
// backend) and carries the rules that must hold across concurrent callers,
// so a backend shared by several service processes keeps them too: the
// ownership and turn-tree checks of a session write, the spending of a
// refresh token, the hand-over of an uploaded file. Refusals that a client
// is meant to understand come back as API errors (base::Error::Api) whose
// code is the protocol's errCode ("SessionNotFound", "NotOwner", ...);
// every other error is a storage failure.
//
// Records are JSON objects in their wire form where the service passes them
// on unchanged (sessions, turns, answers).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.h"

namespace syncsvr {

using json = nlohmann::json;

// A refusal of the protocol: errCode code, error message, HTTP status 200.
base::Error Refusal(std::string code, std::string message);

struct Device {
  std::string id, name, platform;
  int64_t createdAt = 0, lastSeen = 0;
  int64_t revokedAt = 0;  // > 0: revoked
};

// A stored token: only its SHA-256 is kept.
struct Token {
  std::string hash;
  std::string kind;  // "access" or "refresh"
  std::string deviceId;
  int64_t expiresAt = 0;  // Unix ms
};

// A session as listed: the session record plus the two list-only members.
struct SessionEntry {
  json session;           // id, title, ownerDeviceId, createdAt, updatedAt
  int64_t deletedAt = 0;  // > 0: a tombstone
  bool hasOpenTurn = false;
};

struct SessionDetail {
  json session;
  json turns;  // array of turn records, each with its answer when it has one
};

struct AttachmentRecord {
  std::string id, sessionId, name, mime, sha256;
  int64_t size = 0;
  std::string path;  // where the bytes are, relative to the data directory
  int64_t createdAt = 0;
};

// An upload handed out by attachments.getUploadUrl, until it is finished or
// expires. The received* members are set when the bytes arrived.
struct UploadTicket {
  std::string key;  // the object key (random)
  std::string attachmentId, sessionId, deviceId, name, mime;
  int64_t size = 0;
  std::string sha256, md5;  // as announced (md5 may be empty)
  int64_t expiresAt = 0;
  int64_t receivedSize = -1;
  std::string receivedSha256, receivedMd5;
  std::string path;  // relative path of the received bytes, "" until then
};

struct Stats {
  int64_t sessions = 0;          // live sessions
  int64_t attachments = 0;       // finished attachments
  int64_t attachmentBytes = 0;   // their total size
};

class Storage {
 public:
  virtual ~Storage() = default;

  // --- settings of the service (password hash, server id) ---
  virtual base::Result<std::string> GetMeta(const std::string& key) = 0;  // "" when absent
  virtual base::Result<void> SetMeta(const std::string& key, const std::string& value) = 0;

  // Stores the account's password hash (meta "password_hash"); when one was
  // stored before, ends every token of every device in the same step, so
  // each device logs in again with the new password.
  virtual base::Result<void> SetPassword(const std::string& hash) = 0;

  // --- devices and tokens ---
  // Adds or renews a device after a login (a revoked one comes back), ends
  // every token it had and stores the new ones.
  virtual base::Result<void> LoginDevice(const Device& d, const std::vector<Token>& tokens) = 0;
  virtual base::Result<std::optional<Token>> FindToken(const std::string& hash) = 0;
  // Spends a refresh token and stores its successors, atomically: of two
  // callers with the same token only one gets true. The spent token's hash
  // is kept, with its device, until the token would have expired.
  virtual base::Result<bool> RotateRefresh(const std::string& oldHash,
                                           const std::vector<Token>& tokens) = 0;
  // When hash is that of a spent refresh token that has not expired yet (a
  // copy of it is being used): ends every token of its device, atomically,
  // and returns the device's id; "" otherwise.
  virtual base::Result<std::string> RevokeReusedRefresh(const std::string& hash, int64_t now) = 0;
  virtual base::Result<std::optional<Device>> GetDevice(const std::string& id) = 0;
  virtual base::Result<std::vector<Device>> ListDevices() = 0;  // not revoked
  virtual base::Result<void> TouchDevice(const std::string& id, int64_t now) = 0;
  // False when no such active device; ends its tokens.
  virtual base::Result<bool> RevokeDevice(const std::string& id, int64_t now) = 0;
  // Drops expired tokens and the hashes of spent ones past their expiry.
  virtual base::Result<void> DeleteExpiredTokens(int64_t now) = 0;

  // --- sessions ---
  virtual base::Result<std::vector<SessionEntry>> ListSessions() = 0;
  // A new session owned by device; "SessionExists" when a live one has the
  // id, "SessionDeleted" when a tombstone has it (a delete is never undone).
  virtual base::Result<json> CreateSession(const std::string& id, const std::string& title,
                                           const std::string& device, int64_t now) = 0;
  virtual base::Result<SessionDetail> GetSession(const std::string& id) = 0;
  // Moves the session to device. Refused with "OpenTurn" when another device
  // owns it, a turn is unanswered and force is false. *changed tells whether
  // the owner changed.
  virtual base::Result<json> ClaimSession(const std::string& id, const std::string& device,
                                          bool force, int64_t now, bool* changed) = 0;
  // "NotOwner", "TurnExists", "TurnNotFound" (parent), "ParentOpen".
  virtual base::Result<void> AppendTurn(const std::string& sessionId, const std::string& device,
                                        const json& turn, int64_t now) = 0;
  // "NotOwner", "TurnNotFound", "AnswerExists".
  virtual base::Result<void> AnswerTurn(const std::string& sessionId, const std::string& device,
                                        const std::string& turnId, const json& answer,
                                        int64_t now) = 0;
  // Returns the owner of the renamed session.
  virtual base::Result<std::string> RenameSession(const std::string& id, const std::string& title,
                                                  int64_t now) = 0;
  // Turns the live ones among ids into tombstones (their turns and
  // attachments go); returns the ids that were live and the relative paths
  // of the attachment files that are no longer referenced.
  virtual base::Result<std::vector<std::string>> DeleteSessions(
      const std::vector<std::string>& ids, int64_t now, std::vector<std::string>* freedPaths) = 0;

  // --- attachments ---
  virtual base::Result<std::optional<AttachmentRecord>> GetAttachment(const std::string& id) = 0;
  virtual base::Result<void> PutUpload(const UploadTicket& t) = 0;
  virtual base::Result<std::optional<UploadTicket>> GetUpload(const std::string& key) = 0;
  // Records the bytes received for a ticket (replacing earlier ones, whose
  // path is returned so the caller can remove the file).
  virtual base::Result<std::string> SetUploadReceived(const std::string& key, int64_t size,
                                                      const std::string& sha256,
                                                      const std::string& md5,
                                                      const std::string& path) = 0;
  // Stores the attachment and removes its ticket in one step; false when the
  // attachment existed already (the ticket is removed all the same).
  virtual base::Result<bool> FinishUpload(const std::string& key, const AttachmentRecord& a) = 0;
  // Removes one ticket; returns the relative path of its received bytes ("" when none).
  virtual base::Result<std::string> DeleteUpload(const std::string& key) = 0;
  // Removes the tickets that expired before now; returns them.
  virtual base::Result<std::vector<UploadTicket>> TakeExpiredUploads(int64_t now) = 0;
  // Every path the storage refers to (attachments and received uploads).
  virtual base::Result<std::vector<std::string>> ReferencedPaths() = 0;

  virtual base::Result<Stats> GetStats() = 0;
};

// The SQLite backend: the file dbPath, created when missing.
base::Result<std::unique_ptr<Storage>> OpenSQLite(const std::string& dbPath);

// Copies the database at dbPath into a new file dest while it may be in use
// (a consistent snapshot). dest must not exist.
base::Result<void> BackupSQLite(const std::string& dbPath, const std::string& dest);

}  // namespace syncsvr

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/error.h"
#include "proto/session_id.pb.h"

namespace signaling::session {

// The record carried inside public and private session ids.
using SessionIdData = ::signaling::sessionid::SessionIdData;

// Id that other participants see and use to address a session.
using PublicSessionId = std::string;
// Id that only the owner of a session receives; it allows resuming.
using PrivateSessionId = std::string;
// Id of a session in a room as the backend knows it.
using RoomSessionId = std::string;

// Room session ids of federated sessions start with this prefix.
inline constexpr std::string_view kFederatedRoomSessionIdPrefix = "federated|";

// Purpose names mixed into the MAC so that an id made for one purpose never
// validates for the other.
inline constexpr std::string_view kPrivateSessionName = "private-session";
inline constexpr std::string_view kPublicSessionName = "public-session";

// Length of the truncated HMAC-SHA256 at the end of every raw id.
inline constexpr std::size_t kSessionIdMacSize = 10;
// Length of the AES-CTR initial counter block in front of encrypted ids.
inline constexpr std::size_t kSessionIdIvSize = 16;

// SessionIdCodec turns SessionIdData records into tamper-proof text ids and
// back. Ids are authenticated with HMAC-SHA256 under the hash key and, when a
// block key is set, encrypted with AES-CTR under a fresh random IV.
//
// Raw form: [IV (16, only with a block key)] payload MAC(10), where payload
// is the protobuf record (encrypted with a block key) and MAC the first 10
// bytes of HMAC-SHA256(hashKey, purpose "|" IV payload). Private ids are the
// raw form in unpadded URL-safe base64; public ids reverse the raw bytes
// before encoding.
//
// Safe for concurrent use: the keys are read-only after creation and all
// scratch state (OpenSSL contexts, decoded records) comes from pools.
class SessionIdCodec {
 public:
  ~SessionIdCodec();
  SessionIdCodec(const SessionIdCodec&) = delete;
  SessionIdCodec& operator=(const SessionIdCodec&) = delete;

  Result<PrivateSessionId> EncodePrivate(const SessionIdData& data) const;
  Result<PublicSessionId> EncodePublic(const SessionIdData& data) const;

  // The decoders hand out records from a pool; give them back with Put once
  // done (dropping them is safe too, they are then simply freed).
  Result<std::unique_ptr<SessionIdData>> DecodePrivate(std::string_view id) const;
  Result<std::unique_ptr<SessionIdData>> DecodePublic(std::string_view id) const;

  // Put resets the record and returns it to the pool; nullptr is ignored.
  void Put(std::unique_ptr<SessionIdData> data) const;

 private:
  struct Impl;
  explicit SessionIdCodec(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<SessionIdCodec>> NewSessionIdCodec(std::string_view, std::string_view);

  Result<std::string> encode(std::string_view name, const SessionIdData& data, bool reverse) const;
  Result<std::unique_ptr<SessionIdData>> decode(std::string_view name, std::string_view id,
                                                bool reverse) const;

  std::unique_ptr<Impl> impl_;
};

// NewSessionIdCodec creates a codec. The hash key must not be empty ("hash key
// is not set"; 32 or 64 bytes are recommended). An empty block key leaves ids
// unencrypted; otherwise it must have 16, 24 or 32 bytes (AES-128/192/256),
// else "error creating cipher: invalid key size N".
Result<std::unique_ptr<SessionIdCodec>> NewSessionIdCodec(std::string_view hash_key,
                                                          std::string_view block_key);

// Fingerprint returns a short, non-reversible tag of a secret id (the first
// 8 bytes of its SHA-256, in hex), for log lines that must correlate a
// private session id without revealing it.
std::string Fingerprint(std::string_view id);

}  // namespace signaling::session

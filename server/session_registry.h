#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <vector>

#include "internal/mutex.h"

namespace signaling::server {

class ClientSession;
class HubClient;

// Deadlines keeps one deadline per key and hands out the keys whose
// deadline passed.
template <typename Key>
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  void Set(const Key& key, Clock::time_point deadline) { deadlines_[key] = deadline; }
  void Erase(const Key& key) { deadlines_.erase(key); }
  void Clear() { deadlines_.clear(); }
  // TakeDue removes and returns the keys whose deadline is not after now.
  std::vector<Key> TakeDue(Clock::time_point now) {
    std::vector<Key> due;
    for (auto it = deadlines_.begin(); it != deadlines_.end();) {
      if (it->second <= now) {
        due.push_back(it->first);
        it = deadlines_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }
  std::vector<Key> Keys() const {
    std::vector<Key> keys;
    for (const auto& [k, d] : deadlines_) keys.push_back(k);
    return keys;
  }

 private:
  std::map<Key, Clock::time_point> deadlines_;
};

// SessionRegistry is the table of the server's connections and sessions,
// with their deadlines: a connection must say hello in time, a session
// without a connection expires, an anonymous session must join a room in
// time. Shared by the loops: every method takes the table's lock for a
// look-up or an update only, and calls nothing else while holding it.
class SessionRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  using ClientPtr = std::shared_ptr<HubClient>;
  using SessionPtr = std::shared_ptr<ClientSession>;

  // Every open connection, from its upgrade until it has closed (so that
  // TakeAll finds those that are neither waiting for a hello nor attached
  // to a session).
  void Opened(const ClientPtr& client);
  void Closed(const ClientPtr& client);

  // A connection that has not said hello yet.
  void ExpectHello(const ClientPtr& client, Clock::time_point deadline);
  void HelloDone(const ClientPtr& client);

  // Add registers a new session with its connection; with a join deadline
  // the session must join a room by then.
  void Add(uint64_t sid, const SessionPtr& session, const ClientPtr& client,
           std::optional<Clock::time_point> joinDeadline);
  SessionPtr Find(uint64_t sid) const;
  // FindClient returns the connection attached to a session, if any.
  ClientPtr FindClient(uint64_t sid) const;
  // Resumed gives a registered session its new connection and stops its
  // expiry.
  void Resumed(uint64_t sid, const SessionPtr& session, const ClientPtr& client);
  // Disconnected forgets a closed connection (and its session's entry for
  // it, if any).
  void Disconnected(const ClientPtr& client, const SessionPtr& session);
  // Expires has a session that lost its connection end at the deadline
  // unless it is resumed before.
  void Expires(const SessionPtr& session, Clock::time_point deadline);
  // Anonymous sessions must be in a room by the deadline; Joined stops it.
  void MustJoin(const SessionPtr& session, Clock::time_point deadline);
  void Joined(const SessionPtr& session);
  // Remove forgets a session; true when it was the registered one.
  bool Remove(uint64_t sid, const ClientSession& session);

  struct Due {
    std::vector<SessionPtr> expired;
    std::vector<SessionPtr> anonymous;
    std::vector<ClientPtr> helloTimeouts;
  };
  Due TakeDue(Clock::time_point now);

  size_t SessionCount() const;
  // Whether no session other than internal ones is registered.
  bool OnlyInternalSessions() const;

  struct Contents {
    std::vector<ClientPtr> clients;
    std::vector<SessionPtr> sessions;
  };
  // TakeAll empties the table and returns what it held.
  Contents TakeAll();

 private:
  bool onlyInternalLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  std::map<uint64_t, ClientPtr> clients_ GUARDED_BY(mu_);
  std::map<HubClient*, ClientPtr> open_ GUARDED_BY(mu_);
  std::map<uint64_t, SessionPtr> sessions_ GUARDED_BY(mu_);
  Deadlines<ClientPtr> expectHello_ GUARDED_BY(mu_);
  Deadlines<SessionPtr> expired_ GUARDED_BY(mu_);
  Deadlines<SessionPtr> anonymous_ GUARDED_BY(mu_);
};

}  // namespace signaling::server

/*
 * Keeps the connections and sessions in maps behind one mutex, together with three sets of
 * deadlines. Add and Resumed attach a connection to a session id and end its hello deadline in the
 * same locked step; Disconnected detaches it, and Expires starts a deadline that Resumed or Remove
 * cancels. TakeDue hands out what has run out, and acting on it is left to the caller.
 */
#include "server/session_registry.h"

#include "server/client_session.h"
#include "server/hub.h"

namespace signaling::server {

void SessionRegistry::Opened(const ClientPtr& client) {
  MutexLock lock(mu_);
  // The entry also owns the connection, so its address cannot be reused as a key until Closed
  // erases it.
  open_[client.get()] = client;
}

void SessionRegistry::Closed(const ClientPtr& client) {
  MutexLock lock(mu_);
  open_.erase(client.get());
}

void SessionRegistry::ExpectHello(const ClientPtr& client, Clock::time_point deadline) {
  MutexLock lock(mu_);
  expectHello_.Set(client, deadline);
}

void SessionRegistry::HelloDone(const ClientPtr& client) {
  MutexLock lock(mu_);
  expectHello_.Erase(client);
}

void SessionRegistry::Add(uint64_t sid, const SessionPtr& session, const ClientPtr& client,
                          std::optional<Clock::time_point> joinDeadline) {
  MutexLock lock(mu_);
  sessions_[sid] = session;
  clients_[sid] = client;
  expectHello_.Erase(client);
  // Without a join deadline no entry is made, so the session is never reported as anonymous
  // through this call.
  if (joinDeadline) anonymous_.Set(session, *joinDeadline);
}

SessionRegistry::SessionPtr SessionRegistry::Find(uint64_t sid) const {
  MutexLock lock(mu_);
  auto it = sessions_.find(sid);
  return it == sessions_.end() ? nullptr : it->second;
}

SessionRegistry::ClientPtr SessionRegistry::FindClient(uint64_t sid) const {
  MutexLock lock(mu_);
  auto it = clients_.find(sid);
  return it == clients_.end() ? nullptr : it->second;
}

// Leaves the join deadline alone: an anonymous session that reconnects must still join a room in
// time.
void SessionRegistry::Resumed(uint64_t sid, const SessionPtr& session, const ClientPtr& client) {
  MutexLock lock(mu_);
  expired_.Erase(session);
  clients_[sid] = client;
  expectHello_.Erase(client);
}

void SessionRegistry::Disconnected(const ClientPtr& client, const SessionPtr& session) {
  MutexLock lock(mu_);
  expectHello_.Erase(client);
  if (!session) return;
  const uint64_t sid = session->Data().sid();
  // The entry goes only if it still names this connection. If session 7 was resumed on connection
  // B, the late end of connection A leaves B attached.
  if (auto it = clients_.find(sid); it != clients_.end() && it->second == client) clients_.erase(it);
}

void SessionRegistry::Expires(const SessionPtr& session, Clock::time_point deadline) {
  MutexLock lock(mu_);
  expired_.Set(session, deadline);
}

void SessionRegistry::MustJoin(const SessionPtr& session, Clock::time_point deadline) {
  MutexLock lock(mu_);
  anonymous_.Set(session, deadline);
}

void SessionRegistry::Joined(const SessionPtr& session) {
  MutexLock lock(mu_);
  anonymous_.Erase(session);
}

bool SessionRegistry::Remove(uint64_t sid, const ClientSession& session) {
  // The deadline sets are keyed by non-const pointers, hence the cast; the session must already be
  // owned by a shared pointer. Declared before the lock, self is released after it, so the erases
  // below cannot destroy the session while the mutex is held.
  auto self = std::const_pointer_cast<ClientSession>(session.shared_from_this());
  MutexLock lock(mu_);
  bool removed = false;
  // Another session object registered under the same id stays; the deadlines of the given one are
  // dropped either way.
  if (auto it = sessions_.find(sid); it != sessions_.end() && it->second.get() == &session) {
    sessions_.erase(it);
    clients_.erase(sid);
    removed = true;
  }
  expired_.Erase(self);
  anonymous_.Erase(self);
  return removed;
}

SessionRegistry::Due SessionRegistry::TakeDue(Clock::time_point now) {
  MutexLock lock(mu_);
  // Each entry is handed out once, but its session stays registered until Remove. A session may be
  // in both the expired and the anonymous list.
  return Due{expired_.TakeDue(now), anonymous_.TakeDue(now), expectHello_.TakeDue(now)};
}

size_t SessionRegistry::SessionCount() const {
  MutexLock lock(mu_);
  return sessions_.size();
}

bool SessionRegistry::OnlyInternalSessions() const {
  MutexLock lock(mu_);
  return onlyInternalLocked();
}

// An empty table counts as only internal.
bool SessionRegistry::onlyInternalLocked() const {
  for (const auto& [sid, s] : sessions_) {
    if (!s->IsInternal()) return false;
  }
  return true;
}

// One connection can be listed more than once, for example as open and as attached to a session,
// so callers must cope with duplicates.
SessionRegistry::Contents SessionRegistry::TakeAll() {
  MutexLock lock(mu_);
  Contents out;
  for (auto& [sid, c] : clients_) out.clients.push_back(c);
  for (auto& c : expectHello_.Keys()) out.clients.push_back(c);
  for (auto& [p, c] : open_) out.clients.push_back(c);
  open_.clear();
  for (auto& [sid, s] : sessions_) out.sessions.push_back(s);
  clients_.clear();
  sessions_.clear();
  expectHello_.Clear();
  expired_.Clear();
  anonymous_.Clear();
  return out;
}

}  // namespace signaling::server

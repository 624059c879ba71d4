/*
 * Keeps a two-way, in-memory mapping between sessions' public ids and room session ids, and
 * resolves a room session id to a public id. A lookup tries the local map first and then asks all
 * peers in parallel, taking the first non-empty answer. The parallel part runs in the task group
 * and reports through a shared state object, so the caller resumes on the first answer while
 * slower peers are still finishing. Both maps are guarded by one reader/writer lock and must be
 * changed together.
 */
#include "server/builtin_room_sessions.h"

#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "async/fan_out.h"
#include "internal/event.h"
#include "log/log.h"

namespace signaling::server {

Error ErrNoSuchRoomSession() { return Error(std::string(kErrUnknownRoomSessionId), kErrKindUnknownRoomSessionId); }

BuiltinRoomSessions::BuiltinRoomSessions(std::shared_ptr<async::TaskGroup> tasks, PeersFunc peers)
    : tasks_(std::move(tasks)), peers_(std::move(peers)) {}

Status BuiltinRoomSessions::SetRoomSession(const Session& session, const api::RoomSessionId& roomSessionId) {
  if (roomSessionId.empty()) {
    // Called before mu_ is taken, because DeleteRoomSession locks the same non-recursive mutex.
    DeleteRoomSession(session);
    return Ok();
  }
  const auto& sid = session.PublicId();
  if (sid.empty()) return Ok();
  std::unique_lock lock(mu_);
  if (auto it = sessionIdToRoomSession_.find(sid); it != sessionIdToRoomSession_.end()) {
    if (it->second == roomSessionId) return Ok();
    auto rit = roomSessionToSessionId_.find(it->second);
    // The reverse entry is erased only while it still names this session. If A and then B set
    // "r1", the reverse map holds r1 -> B, so A moving to "r2" must leave that entry for B.
    if (rit != roomSessionToSessionId_.end() && rit->second == sid) roomSessionToSessionId_.erase(rit);
  }
  sessionIdToRoomSession_[sid] = roomSessionId;
  roomSessionToSessionId_[roomSessionId] = sid;
  return Ok();
}

void BuiltinRoomSessions::DeleteRoomSession(const Session& session) {
  const auto& sid = session.PublicId();
  std::unique_lock lock(mu_);
  auto it = sessionIdToRoomSession_.find(sid);
  if (it == sessionIdToRoomSession_.end()) return;
  auto rit = roomSessionToSessionId_.find(it->second);
  // Same ownership check as in SetRoomSession: a room session id since taken over by another
  // session keeps resolving to that one.
  if (rit != roomSessionToSessionId_.end() && rit->second == sid) roomSessionToSessionId_.erase(rit);
  sessionIdToRoomSession_.erase(it);
}

Result<api::PublicSessionId> BuiltinRoomSessions::GetSessionId(const api::RoomSessionId& roomSessionId) const {
  std::shared_lock lock(mu_);
  auto it = roomSessionToSessionId_.find(roomSessionId);
  if (it == roomSessionToSessionId_.end()) return ErrNoSuchRoomSession();
  return it->second;
}

namespace {

// State shared by the parallel lookups and the caller; outlives the caller
// when slower servers answer after the first answer.
struct LookupState {
  // Guards answer; an empty answer means that no peer has found the session yet.
  std::mutex mu;
  std::string answer;
  std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
};

boost::asio::awaitable<void> LookupOne(std::shared_ptr<LookupState> state, std::shared_ptr<RoomSessionPeer> peer,
                                       Context ctx, std::string roomSessionId, std::string reason) {
  auto r = co_await peer->LookupSessionId(ctx, roomSessionId, reason);
  if (!r) {
    // Once one lookup has won, the shared context is cancelled, so errors from the remaining ones
    // are expected and stay out of the log.
    if (!ctx.Done()) {
      LOGF(ctx.Logger(), "Received error while checking for room session id %s on %s: %s", roomSessionId.c_str(),
           peer->Target().c_str(), r.error().c_str());
    }
    co_return;
  }
  if (r->empty()) {
    LOGF(ctx.Logger(), "Received empty session id for room session id %s from %s", roomSessionId.c_str(),
         peer->Target().c_str());
    co_return;
  }
  {
    std::lock_guard lock(state->mu);
    // The first answer wins; later ones are dropped.
    if (!state->answer.empty()) co_return;
    state->answer = *r;
  }
  ctx.Cancel();  // the other lookups are no longer needed
  // Set only after answer is stored, since the woken caller reads it straight away.
  state->done->Set();
}

// LookupAll asks every server and tells the caller when all have ended,
// however they ended (an exception escaping a lookup reaches the task
// group's log once all of them are done).
boost::asio::awaitable<void> LookupAll(std::shared_ptr<LookupState> state,
                                       std::vector<std::shared_ptr<RoomSessionPeer>> peers, Context ctx,
                                       std::string roomSessionId, std::string reason) {
  // The destructor also runs when an exception leaves the coroutine, so the caller wakes even if
  // no peer answered. After a successful lookup this sets done a second time.
  struct Finish {
    std::shared_ptr<LookupState> state;
    Context ctx;
    ~Finish() {
      ctx.Cancel();
      state->done->Set();
    }
  } finish{state, ctx};
  auto executor = co_await boost::asio::this_coro::executor;
  // Capturing by reference works because this frame stays suspended until FanOut completes;
  // LookupOne takes its own copies.
  co_await async::FanOut(executor, std::move(peers), [&](std::shared_ptr<RoomSessionPeer> peer) {
    return LookupOne(state, std::move(peer), ctx, roomSessionId, reason);
  });
}

}  // namespace

boost::asio::awaitable<Result<api::PublicSessionId>> BuiltinRoomSessions::LookupSessionId(
    Context ctx, api::RoomSessionId roomSessionId, std::string disconnectReason) {
  // A local hit returns without contacting peers, leaving disconnectReason unused.
  if (auto sid = GetSessionId(roomSessionId)) co_return *sid;
  auto peers = peers_ ? peers_() : std::vector<std::shared_ptr<RoomSessionPeer>>{};
  if (peers.empty()) co_return ErrNoSuchRoomSession();

  auto state = std::make_shared<LookupState>();
  Context lookupCtx = ctx.WithCancel();
  auto executor = co_await boost::asio::this_coro::executor;
  // Refused once the owner stops: nobody is asked.
  if (!tasks_->Spawn(executor, LookupAll(state, std::move(peers), lookupCtx, roomSessionId, disconnectReason))) {
    // A LookupAll that never starts never sets done, so going on to the wait would hang.
    co_return ErrNoSuchRoomSession();
  }
  co_await state->done->Wait();
  lookupCtx.Cancel();
  std::string answer;
  {
    // Slower lookups may still be checking answer under this lock.
    std::lock_guard lock(state->mu);
    answer = state->answer;
  }
  if (answer.empty()) co_return ErrNoSuchRoomSession();
  co_return answer;
}

}  // namespace signaling::server

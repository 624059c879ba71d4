#include "server/builtin_room_sessions.h"

#include <atomic>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "log/log.h"

namespace signaling::server {

Error ErrNoSuchRoomSession() { return Error(std::string(kErrUnknownRoomSessionId), kErrKindUnknownRoomSessionId); }

BuiltinRoomSessions::BuiltinRoomSessions(boost::asio::any_io_executor executor, PeersFunc peers)
    : executor_(std::move(executor)), peers_(std::move(peers)) {}

Status BuiltinRoomSessions::SetRoomSession(const Session& session, const api::RoomSessionId& roomSessionId) {
  if (roomSessionId.empty()) {
    DeleteRoomSession(session);
    return Ok();
  }
  const auto& sid = session.PublicId();
  if (sid.empty()) return Ok();
  std::unique_lock lock(mu_);
  if (auto it = sessionIdToRoomSession_.find(sid); it != sessionIdToRoomSession_.end()) {
    if (it->second == roomSessionId) return Ok();
    auto rit = roomSessionToSessionId_.find(it->second);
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

// State shared by the parallel lookups; outlives the caller when slower
// servers answer after the first answer.
struct LookupState {
  std::mutex mu;
  std::string answer;
  size_t pending = 0;
  std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
};

}  // namespace

boost::asio::awaitable<Result<api::PublicSessionId>> BuiltinRoomSessions::LookupSessionId(
    Context ctx, api::RoomSessionId roomSessionId, std::string disconnectReason) {
  if (auto sid = GetSessionId(roomSessionId)) co_return *sid;
  auto peers = peers_ ? peers_() : std::vector<std::shared_ptr<RoomSessionPeer>>{};
  if (peers.empty()) co_return ErrNoSuchRoomSession();

  auto state = std::make_shared<LookupState>();
  state->pending = peers.size();
  Context lookupCtx = ctx.WithCancel();
  for (auto& peer : peers) {
    boost::asio::co_spawn(
        executor_,
        [](std::shared_ptr<LookupState> state, std::shared_ptr<RoomSessionPeer> peer, Context ctx,
           std::string roomSessionId, std::string reason) -> boost::asio::awaitable<void> {
          auto r = co_await peer->LookupSessionId(ctx, roomSessionId, reason);
          bool finished = false;
          if (!r) {
            if (!ctx.Done()) {
              LOGF(ctx.Logger(), "Received error while checking for room session id %s on %s: %s",
                   roomSessionId.c_str(), peer->Target().c_str(), r.error().c_str());
            }
          } else if (r->empty()) {
            LOGF(ctx.Logger(), "Received empty session id for room session id %s from %s", roomSessionId.c_str(),
                 peer->Target().c_str());
          }
          {
            std::lock_guard lock(state->mu);
            if (r && !r->empty() && state->answer.empty()) {
              state->answer = *r;
              finished = true;
            }
            if (--state->pending == 0) finished = true;
          }
          if (finished) {
            ctx.Cancel();  // the other lookups are no longer needed
            state->done->Set();
          }
        }(state, peer, lookupCtx, roomSessionId, disconnectReason),
        boost::asio::detached);
  }
  co_await state->done->Wait();
  std::string answer;
  {
    std::lock_guard lock(state->mu);
    answer = state->answer;
  }
  lookupCtx.Cancel();
  if (answer.empty()) co_return ErrNoSuchRoomSession();
  co_return answer;
}

}  // namespace signaling::server

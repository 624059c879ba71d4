#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "api/signaling.h"
#include "async/events/events.h"
#include "backend/backend.h"
#include "internal/context.h"
#include "log/log.h"
#include "server/session.h"
#include "session/session_id.h"

namespace signaling::server {

class ClientSession;
class Hub;
class Room;

// VirtualSession is a participant that an internal client carries (a phone
// caller brought in by a dial-out gateway, for example). Rooms treat it
// like any member; what is sent to it goes to the internal client's
// connection, addressed with the client's own id for the participant.
//
// It belongs to the executor of the owning client session: its room, its
// bus queue and its closing are handled there. Rooms on other loops read
// the room, the in-call value and the flags, which are atomic.
class VirtualSession : public Session,
                       public events::AsyncEventListener,
                       public std::enable_shared_from_this<VirtualSession> {
 public:
  static constexpr size_t kQueueSize = 64;
  // In-call value of a new virtual session whose owner manages no in-call
  // state of its own: in the call (1) with audio from a phone (8).
  static constexpr int kDefaultInCall = 1 | 8;

  struct Params {
    std::weak_ptr<Hub> hub;
    std::shared_ptr<ClientSession> owner;
    std::shared_ptr<events::AsyncEvents> events;
    api::PrivateSessionId privateId;
    api::PublicSessionId publicId;
    ::signaling::session::SessionIdData data;
    // The "addsession" request that makes the session.
    api::AddSessionInternalClientMessage request;
  };

  // Create registers the session for its public id on the bus and has its
  // bus messages handled on the owner's executor. Call it there.
  static Result<std::shared_ptr<VirtualSession>> Create(Params params);
  ~VirtualSession() override;

  // Session (any loop).
  const api::PublicSessionId& PublicId() const override { return publicId_; }
  api::ClientType ClientType() const override { return std::string(kClientTypeVirtual); }
  std::string UserId() const override { return userId_; }
  api::RawJson UserData() const override { return userData_; }
  std::string BackendUrl() const override { return backendUrl_; }
  backend::BackendPtr Backend() const override { return backend_; }
  bool HasPermission(std::string_view) const override { return true; }
  void LeaveRoom(bool notify) override;
  std::optional<int> GetInCall() const override { return inCall_.load(); }
  uint32_t GetFlags() const override { return flags_.load(); }
  // What is sent to the session goes to its owner.
  bool SendMessage(std::shared_ptr<const api::ServerMessage> message) override;
  void SendError(const api::Error& error);

  // AsyncEventListener.
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue_; }

  const api::PrivateSessionId& PrivateId() const { return privateId_; }
  const ::signaling::session::SessionIdData& Data() const { return data_; }
  // The internal client's own id for the participant.
  const std::string& SessionId() const { return sessionId_; }
  const std::optional<api::AddSessionOptions>& Options() const { return options_; }
  const boost::asio::any_io_executor& Executor() const { return executor_; }
  // The owner, while it exists.
  std::shared_ptr<ClientSession> Owner() const { return owner_.lock(); }
  std::shared_ptr<Room> GetRoom() const { return room_.load(); }
  bool IsInRoom(std::string_view roomId) const;

  // SetInCall stores max(inCall, 0); true when the value changed.
  bool SetInCall(int64_t inCall);
  // SetFlags replaces the flags; AddFlags and RemoveFlags change bits.
  // Each returns whether the flags changed.
  bool SetFlags(uint32_t flags);
  bool AddFlags(uint32_t flags);
  bool RemoveFlags(uint32_t flags);

  // Owner's executor: SetRoom enters the room (the public id doubles as
  // the room session id).
  void SetRoom(std::shared_ptr<Room> room);

  // Close ends the session (any loop; runs on the owner's executor). The
  // backend is told that the participant left. With a request (the
  // owner's "removesession"), a failure to tell the backend is answered to
  // the owner as "remove_failed".
  void Close();
  void CloseWithFeedback(std::shared_ptr<ClientSession> owner, std::optional<api::ClientMessage> request);
  // LeaveClosedRoom ends the session whose room was closed by the backend:
  // nobody is told, the room is gone.
  void LeaveClosedRoom(const std::shared_ptr<Room>& room);
  bool IsClosed() const { return closed_.load(); }

  // ReleaseAtExit drops the room once every loop has stopped.
  void ReleaseAtExit();

 private:
  explicit VirtualSession(Params params);

  void dispatch(std::function<void(VirtualSession&)> fn);
  void close(std::shared_ptr<ClientSession> feedbackTo, std::optional<api::ClientMessage> request);
  // leaveRoom takes the session out of its room; the room it was in.
  std::shared_ptr<Room> leaveRoom();
  void onAsyncMessage(const nats::Message& message);
  void notifyBackendRemoved(std::shared_ptr<Hub> hub, std::string roomId,
                            std::shared_ptr<ClientSession> feedbackTo, std::optional<api::ClientMessage> request);
  events::BackendRef backendRef() const;

  const std::weak_ptr<Hub> hub_;
  const std::weak_ptr<ClientSession> owner_;
  const std::shared_ptr<events::AsyncEvents> events_;
  const std::shared_ptr<log::Logger> logger_;
  const boost::asio::any_io_executor executor_;
  Context ctx_;
  const api::PrivateSessionId privateId_;
  const api::PublicSessionId publicId_;
  const ::signaling::session::SessionIdData data_;
  const backend::BackendPtr backend_;
  const std::string backendUrl_;
  const std::string sessionId_;
  const std::string userId_;
  const api::RawJson userData_;
  const std::optional<api::AddSessionOptions> options_;
  const std::shared_ptr<nats::MessageQueue> queue_;

  std::atomic<std::shared_ptr<Room>> room_;
  std::atomic<int> inCall_{0};
  std::atomic<uint32_t> flags_{0};
  std::atomic<bool> closed_{false};
  // Owned by the executor.
  bool registered_ = false;
};

// HasActorOptions tells whether an "addsession" named both the actor id and
// the actor type (the backend is then told with "room" requests).
bool HasActorOptions(const std::optional<api::AddSessionOptions>& options);

}  // namespace signaling::server

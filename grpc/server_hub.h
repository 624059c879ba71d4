#pragma once

// What the gRPC server needs from the hub, and what the hub's proxied
// sessions need from their receiver. The hub implements ServerHub; the
// server calls it on the executor given with Server::SetHub.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include "api/transient_data.h"
#include "backend/backend.h"
#include "internal/context.h"
#include "internal/error.h"
#include "proto/grpc/sessions.pb.h"
#include "proto/grpc/sfu.pb.h"

namespace signaling::grpc {

// Kind of the error of GetSessionIdByRoomSessionId for an unknown id
// ("unknown room session id").
inline constexpr std::string_view kErrUnknownRoomSessionId = "grpc.unknown_room_session_id";
Error UnknownRoomSessionIdError();

// ProxySessionStream is the holding server's end of one proxied session:
// the stream of a "ProxySession" call. Read and Send may be awaited at the
// same time (by a read task and a send task), each by one coroutine at a
// time; both resume on the awaiting coroutine's executor.
class ProxySessionStream {
 public:
  // From the call's metadata.
  struct Metadata {
    std::string sessionId;
    std::string remoteAddr;
    std::string country;
    std::string userAgent;
  };

  virtual ~ProxySessionStream() = default;
  virtual const Metadata& GetMetadata() const = 0;
  // Ends when the call ends (the peer went away, the server closes).
  virtual const Context& Ctx() const = 0;
  // Read waits for the next message: none at the end of the stream, the
  // error "context canceled" when the call was cancelled.
  virtual boost::asio::awaitable<Result<std::optional<::grpc::ClientSessionMessage>>> Read() = 0;
  // Send writes one message; an error when the stream is broken.
  virtual boost::asio::awaitable<Status> Send(::grpc::ServerSessionMessage message) = 0;
};

// The internal and virtual sessions of a room.
struct InternalSessions {
  std::vector<::grpc::InternalSessionData> internalSessions;
  std::vector<::grpc::VirtualSessionData> virtualSessions;
};

class ServerHub {
 public:
  virtual ~ServerHub() = default;

  // The public id of the session with this private id; empty when unknown.
  virtual std::string GetSessionIdByResumeId(const std::string& resumeId) = 0;
  // The public id of the session with this room session id;
  // UnknownRoomSessionIdError() when unknown.
  virtual Result<std::string> GetSessionIdByRoomSessionId(const std::string& roomSessionId) = 0;
  virtual void DisconnectSessionByRoomSessionId(const std::string& sessionId, const std::string& roomSessionId,
                                                const std::string& reason) = 0;
  struct InCall {
    bool inCall = false;
    bool found = false;
  };
  virtual InCall IsSessionIdInCall(const std::string& sessionId, const std::string& roomId,
                                   const std::string& backendUrl) = 0;
  // The backend of a URL; without one, the compatibility backend. Null when
  // there is none.
  virtual backend::BackendPtr GetBackend(const std::optional<boost::urls::url>& url) = 0;
  // None when the room does not exist.
  virtual std::optional<InternalSessions> GetInternalSessions(const std::string& roomId,
                                                              const backend::BackendPtr& backend) = 0;
  // The entries of the room's transient data; none when the room does not
  // exist.
  virtual std::optional<api::TransientDataEntries> GetTransientEntries(const std::string& roomId,
                                                                       const backend::BackendPtr& backend) = 0;
  // The publisher of a local session's stream, awaited within ctx; an
  // error made with StatusError (grpc/call.h) is answered with its code.
  virtual boost::asio::awaitable<Result<::grpc::GetPublisherIdReply>> GetPublisherIdForSessionId(
      Context ctx, std::string sessionId, std::string streamType) = 0;
  // ProxySession serves one proxied session until the stream ends.
  virtual boost::asio::awaitable<Status> ProxySession(std::shared_ptr<ProxySessionStream> stream) = 0;
};

// ProxySessionReceiver is the receiving server's end of a proxied session
// (the remote session): what goes into the call's metadata, and what
// comes back over the stream.
class ProxySessionReceiver {
 public:
  virtual ~ProxySessionReceiver() = default;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string Country() const = 0;
  virtual std::string UserAgent() const = 0;
  virtual Status OnProxyMessage(const ::grpc::ServerSessionMessage& message) = 0;
  // The stream ended: no error at its quiet end.
  virtual void OnProxyClose(const std::optional<Error>& error) = 0;
};

}  // namespace signaling::grpc

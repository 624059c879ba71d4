#pragma once

// Client is one connection to one other server of the cluster, with the
// calls of the four services. Every call resumes on the awaiting
// coroutine's executor, waits for the connection to become ready within
// the caller's deadline, and is cancelled when the caller's context ends,
// the client is closed or the awaiting task is cancelled. A peer's
// NotFound answer is an empty result, never an error.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "api/transient_data.h"
#include "async/task_group.h"
#include "backend/backend.h"
#include "grpc/credentials.h"
#include "grpc/server_hub.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/mutex.h"
#include "proto/grpc/sessions.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace signaling::grpc {

class SessionProxy;

struct ServerIdReply {
  std::string serverId;
  std::string version;
};

struct PublisherIdReply {
  std::string publisherId;
  std::string proxyUrl;
  std::optional<boost::asio::ip::address> ip;
  std::string connectToken;
  std::string publisherToken;
};

// The internal and virtual sessions of a room, by session id.
struct InternalSessionsReply {
  std::map<std::string, ::grpc::InternalSessionData> internalSessions;
  std::map<std::string, ::grpc::VirtualSessionData> virtualSessions;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Create makes the connection to target ("host:port"); with an IP (from
  // DNS discovery) it connects to that address and keeps the host as TLS
  // server name. ctx is the owner's: its logger is the client's and its
  // end closes the client.
  static Result<std::shared_ptr<Client>> Create(const Context& ctx, std::string target,
                                                std::optional<boost::asio::ip::address> ip,
                                                std::shared_ptr<ClientCredentials> credentials);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The target as configured, and as shown: followed by the address in
  // parentheses for a client from DNS discovery.
  const std::string& RawTarget() const { return rawTarget_; }
  const std::string& Target() const { return target_; }
  const std::optional<boost::asio::ip::address>& IP() const { return ip_; }

  bool IsSelf() const { return isSelf_.load(); }
  void SetSelf(bool self) { isSelf_.store(self); }
  // Empty until the first successful GetServerId.
  std::string Version() const { return *version_.load(); }
  void SetVersion(std::string version) { version_.store(std::make_shared<const std::string>(std::move(version))); }
  // Whether the connection is ready now.
  bool IsConnected() const;

  // Close ends the running calls and releases the connection (on the
  // calling thread, a loop).
  void Close();
  // The group of the client's streams (their receive tasks): stopped by
  // Close, ended once every stream came back from gRPC.
  const std::shared_ptr<async::TaskGroup>& Tasks() const { return tasks_; }

  boost::asio::awaitable<Result<ServerIdReply>> GetServerId(Context ctx);
  // The public id of a private id; "unknown resume id" when the peer does
  // not know it.
  boost::asio::awaitable<Result<std::string>> LookupResumeId(Context ctx, std::string resumeId);
  // The public id of a room session id ("unknown room session id" when
  // unknown); with a reason, the peer disconnects that session.
  boost::asio::awaitable<Result<std::string>> LookupSessionId(Context ctx, std::string roomSessionId,
                                                              std::string disconnectReason);
  boost::asio::awaitable<Result<bool>> IsSessionInCall(Context ctx, std::string sessionId, std::string roomId,
                                                       std::string backendUrl);
  boost::asio::awaitable<Result<InternalSessionsReply>> GetInternalSessions(Context ctx, std::string roomId,
                                                                            std::vector<std::string> backendUrls);
  boost::asio::awaitable<Result<PublisherIdReply>> GetPublisherId(Context ctx, std::string sessionId,
                                                                  std::string streamType);
  boost::asio::awaitable<Result<uint32_t>> GetSessionCount(Context ctx, std::string backendUrl);
  // Entries with their values decoded; a value that does not decode fails
  // the call.
  boost::asio::awaitable<Result<api::TransientDataEntries>> GetTransientData(Context ctx, std::string roomId,
                                                                            backend::BackendPtr backend);
  // ProxySession opens the stream of a session that resumed here but lives
  // on the peer. The receiver is called on executor, from a task of this
  // client (ended by Close).
  Result<std::shared_ptr<SessionProxy>> ProxySession(const Context& ctx, std::string sessionId,
                                                     std::weak_ptr<ProxySessionReceiver> receiver,
                                                     boost::asio::any_io_executor executor);

  // The channel and stubs of a connection (client.cpp).
  struct Connection;

 private:
  Client(const Context& ctx, std::string rawTarget, std::optional<boost::asio::ip::address> ip,
         std::shared_ptr<ClientCredentials> credentials);
  // The current connection; a new one with the current TLS material when
  // the material changed and the connection is not ready (the next
  // connection would be made with the old one). Null once closed.
  std::shared_ptr<Connection> connection();
  std::shared_ptr<Connection> newConnection() const;

  const std::shared_ptr<log::Logger> logger_;
  const Context closed_;
  const std::string rawTarget_;
  const std::string target_;
  const std::optional<boost::asio::ip::address> ip_;
  const std::shared_ptr<ClientCredentials> credentials_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> isSelf_{false};
  std::atomic<std::shared_ptr<const std::string>> version_;
  mutable Mutex mu_;
  std::shared_ptr<Connection> connection_ GUARDED_BY(mu_);
};

}  // namespace signaling::grpc

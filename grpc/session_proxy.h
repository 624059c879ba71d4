#pragma once

// SessionProxy is the receiving server's end of one proxied session: the
// stream of a "ProxySession" call to the server that holds the session.
// Messages of the end client go out with Send; what the holding server
// sends comes back to the ProxySessionReceiver, on the receiver's executor,
// in order, from the proxy's receive task. When the stream ends the
// receiver hears OnProxyClose once: without an error at a quiet end (the
// peer ended the call, or it was cancelled here).

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task_group.h"
#include "grpc/server_hub.h"
#include "internal/context.h"
#include "internal/error.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace signaling::grpc {

class ProxyStream;

class SessionProxy : public std::enable_shared_from_this<SessionProxy> {
 public:
  // Open starts the call with the metadata of the session (its id and the
  // receiver's address, country and user agent) and the receive task in
  // tasks on executor. ctx is the owner's: its end cancels the stream.
  static Result<std::shared_ptr<SessionProxy>> Open(const Context& ctx, std::shared_ptr<::grpc::Channel> channel,
                                                    std::string sessionId,
                                                    std::weak_ptr<ProxySessionReceiver> receiver,
                                                    boost::asio::any_io_executor executor,
                                                    const std::shared_ptr<async::TaskGroup>& tasks);
  ~SessionProxy();

  const std::string& SessionId() const { return sessionId_; }

  // Send writes one message of the end client; sends from several
  // coroutines go out one after the other, in the order they were made.
  boost::asio::awaitable<Status> Send(::grpc::ClientSessionMessage message);
  // Close closes the sending side once (the holding server then ends the
  // call); the receiver still hears the end of the stream.
  void Close();

 private:
  SessionProxy(const Context& ctx, std::string sessionId, std::weak_ptr<ProxySessionReceiver> receiver);
  boost::asio::awaitable<void> receive();

  const std::shared_ptr<log::Logger> logger_;
  const Context ctx_;
  const std::string sessionId_;
  const std::weak_ptr<ProxySessionReceiver> receiver_;
  std::shared_ptr<ProxyStream> stream_;
};

}  // namespace signaling::grpc

#pragma once

#include <memory>
#include <string>

#include "log/log.h"
#include "nats/transport.h"

namespace signaling::nats {

// NativeClient is a connection to NATS servers through the NATS C client.
// Reconnecting is left to the library (unlimited attempts). Messages are
// received on the library's delivery thread and only handed to the
// listener's queue there; listener code runs on the listener's executor.
// A full queue holds the delivery thread back as the in-process bus does
// (LoopbackClient). Connecting, closing and flushing run on the blocking
// pool (async::BlockingPool) and resume the caller on its own executor.
class NativeClient : public Client {
 public:
  // Connect tries once to connect to url; see NewClient for the retries.
  // stallLimit: how long a full listener queue holds the delivery back.
  static boost::asio::awaitable<Result<std::shared_ptr<NativeClient>>> Connect(
      std::string url, std::shared_ptr<log::Logger> logger,
      std::chrono::steady_clock::duration stallLimit = kDefaultStallLimit);
  ~NativeClient() override;

  Status Publish(std::string_view subject, std::string_view data) override;
  Result<std::unique_ptr<Subscription>> Subscribe(std::string_view subject,
                                                  std::shared_ptr<MessageQueue> queue) override;
  boost::asio::awaitable<Status> Close(Context ctx) override;

  // The configured and discovered server URLs.
  std::vector<std::string> Urls() const;
  bool IsConnected() const;
  // The URL of the server connected to (user information included), or
  // empty.
  std::string ConnectedUrl() const;
  std::string ConnectedServerId() const;
  ServerInfo GetServerInfo() const;
  // Flush waits (on the blocking pool) until the server has processed
  // everything sent so far.
  boost::asio::awaitable<Status> Flush(std::chrono::milliseconds timeout);

  struct Impl;  // opaque: the connection and its callbacks

 private:
  explicit NativeClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace signaling::nats

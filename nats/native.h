#pragma once

#include <memory>
#include <string>

#include "log/log.h"
#include "nats/client.h"

namespace signaling::nats {

// NativeClient is a connection to NATS servers through the NATS C client.
// Reconnecting is left to the library (unlimited attempts). Messages are
// received on the library's delivery thread and only handed to the
// listener's queue there; listener code runs on the listener's executor.
class NativeClient : public Client {
 public:
  // Connect tries once to connect to url; see NewClient for the retries.
  static boost::asio::awaitable<Result<std::shared_ptr<NativeClient>>> Connect(std::string url,
                                                                               std::shared_ptr<log::Logger> logger);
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
  // FlushTimeout waits (on a helper thread) until the server has processed
  // everything sent so far.
  boost::asio::awaitable<Status> Flush(std::chrono::milliseconds timeout);

  struct Impl;  // opaque: the connection and its callbacks

 private:
  explicit NativeClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace signaling::nats

#pragma once

// Test support: a loop on a thread of its own, and a hub that answers the
// gRPC server from tables the test fills.

#include <atomic>
#include <condition_variable>
#include <future>

#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loops.h"
#include "grpc/call.h"
#include "grpc/server.h"
#include "grpc/server_hub.h"

namespace signaling::grpc::testing {

// Loop runs an io_context on a thread of its own for the test's lifetime.
class Loop {
 public:
  Loop()
      : guard_(boost::asio::make_work_guard(ioc_)), thread_([this] {
          try {
            ioc_.run();
          } catch (const std::exception& e) {
            ADD_FAILURE() << "a handler of the test's loop threw: " << e.what();
          }
          if (!stopping_.load()) ADD_FAILURE() << "the test's loop ended early";
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {
    async::RegisterLoop(ioc_);
  }
  // The loop runs until it runs out of work: a gRPC thread may still hold
  // a call's completion for it (a call cancelled by a Close), and a loop
  // destroyed before that completion arrived would be touched by it. One
  // that does not end within the limit fails the test.
  ~Loop() {
    stopping_.store(true);
    guard_.reset();
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(20), [this] { return ended_; })) {
        ADD_FAILURE() << "the test's loop did not run out of work";
        ioc_.stop();
      }
    }
    thread_.join();
    async::UnregisterLoop(ioc_);
  }
  boost::asio::any_io_executor Executor() { return ioc_.get_executor(); }
  // Run runs the coroutine on the loop and waits for its result.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        ioc_,
        [promise, aw = std::move(aw)]() mutable -> boost::asio::awaitable<void> {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(aw);
            promise->set_value();
          } else {
            promise->set_value(co_await std::move(aw));
          }
        },
        // An exception reaches the waiting test instead of being lost.
        [promise](std::exception_ptr e) {
          if (e) promise->set_exception(e);
        });
    return future.get();
  }

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

inline backend::BackendPtr MakeBackend(std::string id, std::vector<std::string> urls) {
  auto backend = std::make_shared<backend::Backend>();
  backend->id_ = std::move(id);
  backend->urls_ = std::move(urls);
  return backend;
}

struct FakeRoom {
  std::optional<InternalSessions> sessions;
  api::TransientDataEntries transient;
};

// FakeHub answers from its tables. Every method checks that it runs on the
// hub's loop.
class FakeHub : public ServerHub {
 public:
  explicit FakeHub(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::string GetSessionIdByResumeId(const std::string& resumeId) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    auto it = resumeIds.find(resumeId);
    return it == resumeIds.end() ? std::string() : it->second;
  }
  Result<std::string> GetSessionIdByRoomSessionId(const std::string& roomSessionId) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    if (roomSessionId == "broken") return Error("room session table is broken");
    auto it = roomSessionIds.find(roomSessionId);
    if (it == roomSessionIds.end()) return UnknownRoomSessionIdError();
    return it->second;
  }
  void DisconnectSessionByRoomSessionId(const std::string& sessionId, const std::string& roomSessionId,
                                        const std::string& reason) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    disconnected.push_back(sessionId + " " + roomSessionId + " " + reason);
  }
  InCall IsSessionIdInCall(const std::string& sessionId, const std::string& roomId,
                           const std::string& backendUrl) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    auto it = inCall.find(sessionId);
    if (it == inCall.end()) return {};
    return {it->second == roomId + "@" + backendUrl, true};
  }
  backend::BackendPtr GetBackend(const std::optional<boost::urls::url>& url) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    if (!url) return compat;
    for (const auto& backend : backends) {
      if (!backend->Urls().empty() && backend->HasUrl(url->buffer())) return backend;
    }
    return nullptr;
  }
  std::optional<InternalSessions> GetInternalSessions(const std::string& roomId,
                                                      const backend::BackendPtr& backend) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    ++internalSessionCalls;
    auto it = rooms.find(roomId + "@" + backend->Id());
    if (it == rooms.end()) return std::nullopt;
    return it->second.sessions ? it->second.sessions : InternalSessions{};
  }
  std::optional<api::TransientDataEntries> GetTransientEntries(const std::string& roomId,
                                                               const backend::BackendPtr& backend) override {
    ASSERT_OWNER(executor_);
    std::lock_guard lock(mu);
    auto it = rooms.find(roomId + "@" + backend->Id());
    if (it == rooms.end()) return std::nullopt;
    return it->second.transient;
  }
  boost::asio::awaitable<Result<::grpc::GetPublisherIdReply>> GetPublisherIdForSessionId(
      Context ctx, std::string sessionId, std::string streamType) override {
    ASSERT_OWNER(executor_);
    if (sessionId == "waits") {
      // Until the caller gives up.
      co_await ctx.Wait();
      co_return StatusError(::grpc::StatusCode::DEADLINE_EXCEEDED, "context deadline exceeded");
    }
    if (sessionId == "token-fails") {
      co_return StatusError(::grpc::StatusCode::INTERNAL, "error creating proxy connect token");
    }
    std::lock_guard lock(mu);
    auto it = publishers.find(sessionId + "/" + streamType);
    if (it == publishers.end()) co_return StatusError(::grpc::StatusCode::NOT_FOUND, "no such session");
    co_return it->second;
  }
  // Echoes every message back as "echo:<message>"; "fail" ends the call
  // with an error, "bye" ends it from here.
  boost::asio::awaitable<Status> ProxySession(std::shared_ptr<ProxySessionStream> stream) override {
    ASSERT_OWNER(executor_);
    {
      std::lock_guard lock(mu);
      proxied.push_back(stream->GetMetadata());
    }
    while (true) {
      auto message = co_await stream->Read();
      if (!message) {
        std::lock_guard lock(mu);
        proxyEnds.push_back(message.error().Text());
        co_return Ok();
      }
      if (!*message) {
        std::lock_guard lock(mu);
        proxyEnds.push_back("end of stream");
        co_return Ok();
      }
      const std::string& text = (*message)->message();
      if (text == "fail") co_return StatusError(::grpc::StatusCode::INTERNAL, "failed on request");
      ::grpc::ServerSessionMessage reply;
      reply.set_message("echo:" + text);
      if (auto status = co_await stream->Send(std::move(reply)); !status.ok()) co_return status;
      if (text == "bye") co_return Ok();
    }
  }

  std::mutex mu;
  std::map<std::string, std::string> resumeIds;
  std::map<std::string, std::string> roomSessionIds;
  std::vector<std::string> disconnected;
  std::map<std::string, std::string> inCall;  // session id -> "room@backend URL"
  backend::BackendPtr compat = MakeBackend("compat", {});
  std::vector<backend::BackendPtr> backends;
  std::map<std::string, FakeRoom> rooms;  // "room@backend id"
  int internalSessionCalls = 0;
  std::map<std::string, ::grpc::GetPublisherIdReply> publishers;  // "session/stream type"
  std::vector<ProxySessionStream::Metadata> proxied;
  std::vector<std::string> proxyEnds;

 private:
  boost::asio::any_io_executor executor_;
};

}  // namespace signaling::grpc::testing

#include "grpc/session_proxy.h"

#include <boost/asio/this_coro.hpp>
#include <grpcpp/grpcpp.h>

#include "grpc/call.h"
#include "proto/grpc/sessions.grpc.pb.h"

namespace signaling::grpc {

namespace asio = boost::asio;

// The stream of one proxied session. It keeps itself alive while gRPC uses
// it (from Start to OnDone) and hands that reference back to the receive
// task's loop at the end, so that it is freed there; a receive task that
// goes away early abandons it to the graveyard. Reads, writes and the end
// come back through Resumers, each exactly once.
class ProxyStream final : public ::grpc::ClientBidiReactor<::grpc::ClientSessionMessage, ::grpc::ServerSessionMessage>,
                          public std::enable_shared_from_this<ProxyStream> {
 public:
  struct Done {
    ::grpc::Status status;
    std::shared_ptr<ProxyStream> self;
  };

  explicit ProxyStream(std::shared_ptr<::grpc::Channel> channel)
      : stub_(::grpc::RpcSessions::NewStub(std::move(channel))) {}

  ::grpc::ClientContext context;
  ::grpc::ServerSessionMessage response;

  // Start starts the call; the hold keeps the stream open between reads
  // until Release.
  void Start() {
    {
      std::lock_guard lock(mu_);
      self_ = shared_from_this();
    }
    MarkHandedToLibrary(this);
    stub_->async()->ProxySession(&context, this);
    AddHold();
    held_ = true;
    StartCall();
  }

  void Read(async::Resumer<bool> resume) {
    {
      std::lock_guard lock(mu_);
      read_.emplace(std::move(resume));
    }
    MarkHandedToLibrary(this);
    StartRead(&response);
  }

  void OnReadDone(bool ok) override {
    MarkTakenFromLibrary(this);
    std::optional<async::Resumer<bool>> resume;
    {
      std::lock_guard lock(mu_);
      resume.swap(read_);
    }
    if (resume) (*resume)(ok);
  }

  void OnWriteDone(bool ok) override;
  void OnWritesDoneDone(bool) override { MarkTakenFromLibrary(this); }

  void OnDone(const ::grpc::Status& status) override {
    MarkTakenFromLibrary(this);
    std::optional<async::Resumer<Done>> resume;
    std::shared_ptr<ProxyStream> self;
    std::deque<Pending> failed;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      status_ = status;
      failed.swap(writes_);
      if (doneWaiter_ || abandoned_) {
        resume.swap(doneWaiter_);
        self = std::move(self_);
      }
    }
    for (auto& pending : failed) {
      if (pending.resume) (*pending.resume)(false);
    }
    if (resume) {
      (*resume)(Done{status, std::move(self)});
    } else if (self) {
      Graveyard::Bury(std::move(self));
    }
  }

  // Release lets the stream end once the server or a cancellation ends it.
  // No write or half-close starts afterwards: once the hold is gone gRPC
  // may finish the call at any moment, and an operation started on a
  // finished call is used after it was freed.
  void Release() {
    if (!std::exchange(held_, false)) return;
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    MarkHandedToLibrary(this);
    RemoveHold();
  }

  void WhenDone(async::Resumer<Done> resume) {
    Done done;
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        doneWaiter_.emplace(std::move(resume));
        return;
      }
      done = Done{status_, std::move(self_)};
    }
    resume(std::move(done));
  }

  void Abandon() {
    MarkHandedToLibrary(this);
    context.TryCancel();
    Release();
    std::lock_guard lock(mu_);
    abandoned_ = true;
    if (done_ && self_) Graveyard::Bury(std::move(self_));
  }

  // CloseSend closes the sending side after the queued writes.
  void CloseSend() {
    bool now = false;
    {
      std::lock_guard lock(mu_);
      if (closeRequested_ || done_ || released_) return;
      closeRequested_ = true;
      if (!writing_) {
        writesDone_ = true;
        now = true;
      }
    }
    if (now) {
      MarkHandedToLibrary(this);
      StartWritesDone();
    }
  }

  // Enqueue writes one message after those queued before; resume hears
  // whether it was written.
  void Enqueue(::grpc::ClientSessionMessage message, async::Resumer<bool> resume) {
    const ::grpc::ClientSessionMessage* start = nullptr;
    std::optional<async::Resumer<bool>> refused;
    {
      std::lock_guard lock(mu_);
      if (closeRequested_ || done_ || broken_ || released_) {
        refused.emplace(std::move(resume));
      } else {
        writes_.push_back(Pending{std::move(message), std::move(resume)});
        if (!writing_) {
          writing_ = true;
          // Elements of a deque stay where they are while others are added.
          start = &writes_.front().message;
        }
      }
    }
    if (refused) (*refused)(false);
    if (start) {
      MarkHandedToLibrary(this);
      StartWrite(start);
    }
  }

 private:
  struct Pending {
    ::grpc::ClientSessionMessage message;
    std::optional<async::Resumer<bool>> resume;
  };

  std::unique_ptr<::grpc::RpcSessions::Stub> stub_;
  bool held_ = false;  // the receive task's loop only
  std::mutex mu_;
  std::shared_ptr<ProxyStream> self_;
  std::optional<async::Resumer<bool>> read_;
  std::deque<Pending> writes_;
  bool writing_ = false;
  bool broken_ = false;
  bool closeRequested_ = false;
  bool writesDone_ = false;
  std::optional<async::Resumer<Done>> doneWaiter_;
  bool done_ = false;
  bool abandoned_ = false;
  bool released_ = false;  // the hold is gone: no new operation
  ::grpc::Status status_;
};

void ProxyStream::OnWriteDone(bool ok) {
  MarkTakenFromLibrary(this);
  std::optional<async::Resumer<bool>> resume;
  std::deque<Pending> failed;
  const ::grpc::ClientSessionMessage* next = nullptr;
  bool writesDone = false;
  {
    std::lock_guard lock(mu_);
    resume = std::move(writes_.front().resume);
    writes_.pop_front();
    if (!ok) {
      // The stream is broken: nothing queued will go out.
      broken_ = true;
      failed.swap(writes_);
    }
    if (!writes_.empty()) {
      next = &writes_.front().message;
    } else {
      writing_ = false;
      if (closeRequested_ && !writesDone_ && ok) {
        writesDone_ = true;
        writesDone = true;
      }
    }
  }
  if (resume) (*resume)(ok);
  for (auto& pending : failed) {
    if (pending.resume) (*pending.resume)(false);
  }
  if (next) {
    MarkHandedToLibrary(this);
    StartWrite(next);
  } else if (writesDone) {
    MarkHandedToLibrary(this);
    StartWritesDone();
  }
}

// Abandons the stream when the receive task leaves before its end.
class ProxyStreamGuard {
 public:
  explicit ProxyStreamGuard(std::shared_ptr<ProxyStream> stream) : stream_(std::move(stream)) {}
  ~ProxyStreamGuard() {
    if (stream_) stream_->Abandon();
  }
  void Finished() { stream_.reset(); }

 private:
  std::shared_ptr<ProxyStream> stream_;
};

// --------------------------------------------------------------------------

Result<std::shared_ptr<SessionProxy>> SessionProxy::Open(const Context& ctx, std::shared_ptr<::grpc::Channel> channel,
                                                         std::string sessionId,
                                                         std::weak_ptr<ProxySessionReceiver> receiver,
                                                         asio::any_io_executor executor,
                                                         const std::shared_ptr<async::TaskGroup>& tasks) {
  auto strong = receiver.lock();
  if (!strong) return Error("the session is gone");
  if (!channel) return Error("client is closed");
  Graveyard::Clear();
  std::shared_ptr<SessionProxy> proxy(new SessionProxy(ctx, std::move(sessionId), receiver));
  auto stream = std::make_shared<ProxyStream>(std::move(channel));
  stream->context.AddMetadata("sessionid", proxy->sessionId_);
  stream->context.AddMetadata("remoteaddr", strong->RemoteAddr());
  stream->context.AddMetadata("country", strong->Country());
  stream->context.AddMetadata("useragent", strong->UserAgent());
  proxy->stream_ = stream;
  // Started here, so that sends may follow at once; the receive task reads.
  stream->Start();
  if (!tasks->SpawnMember(executor, proxy, &SessionProxy::receive)) {
    stream->Abandon();
    return Error("client is closed");
  }
  return proxy;
}

SessionProxy::SessionProxy(const Context& ctx, std::string sessionId, std::weak_ptr<ProxySessionReceiver> receiver)
    : logger_(ctx.LoggerPtr()), ctx_(ctx.WithCancel()), sessionId_(std::move(sessionId)), receiver_(std::move(receiver)) {}

SessionProxy::~SessionProxy() { ctx_.Cancel(); }

asio::awaitable<Status> SessionProxy::Send(::grpc::ClientSessionMessage message) {
  auto stream = stream_;
  bool ok = co_await AwaitCall<bool>([stream] { stream->context.TryCancel(); },
                                     [&](async::Resumer<bool> resume) {
                                       stream->Enqueue(std::move(message), std::move(resume));
                                     });
  if (!ok) co_return Error("the stream to the session's server is closed");
  co_return Ok();
}

void SessionProxy::Close() { stream_->CloseSend(); }

asio::awaitable<void> SessionProxy::receive() {
  auto stream = stream_;
  ProxyStreamGuard guard(stream);
  auto cancelled = std::make_shared<CancelGuard>(&stream->context);
  CancelBinding binding(cancelled, {&ctx_});
  while (true) {
    bool ok = co_await AwaitCall<bool>([stream] { stream->context.TryCancel(); },
                                       [&](async::Resumer<bool> resume) { stream->Read(std::move(resume)); });
    if (!ok) break;
    auto receiver = receiver_.lock();
    if (!receiver) {
      stream->context.TryCancel();
      continue;  // the read that follows ends
    }
    if (auto status = receiver->OnProxyMessage(stream->response); !status.ok()) {
      LOGF(*logger_, "Error processing message %s from proxy for session %s: %s",
           std::string(stream->response.message()).c_str(), sessionId_.c_str(), status.error().c_str());
    }
  }
  binding.Release();
  // The end is awaited and reported also when the task was cancelled (its
  // client closed by a reload or the program stopping): the read above
  // ended with the cancelled call, so the end follows at once, and the
  // session must hear that its stream is gone.
  co_await asio::this_coro::reset_cancellation_state();
  stream->Release();
  ProxyStream::Done done = co_await async::Await<ProxyStream::Done>(
      [&](async::Resumer<ProxyStream::Done> resume) { stream->WhenDone(std::move(resume)); });
  guard.Finished();
  done.self.reset();
  std::optional<Error> error;
  if (!done.status.ok() && done.status.error_code() != ::grpc::StatusCode::CANCELLED) {
    error = ErrorFromStatus(done.status);
    LOGF(*logger_, "Error receiving message from proxy for session %s: %s", sessionId_.c_str(), error->c_str());
  }
  if (auto receiver = receiver_.lock()) receiver->OnProxyClose(error);
}

}  // namespace signaling::grpc

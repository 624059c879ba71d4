#pragma once

// The pieces every gRPC call of this module shares: a call's end comes
// back from gRPC's thread to the awaiting coroutine's loop through
// async::Resumer, the caller's context (and the owner's closing, and the
// awaiting task's cancellation) cancel the call, and whatever holds a
// channel is released on the loop, never on one of gRPC's threads.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <grpcpp/grpcpp.h>

#include "async/blocking_pool.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/sanitizer.h"

namespace signaling::grpc {

// CallStatus is the gRPC status carried by an Error (AsErrorType): what a
// peer answered, or what a server handler answers.
struct CallStatus {
  ::grpc::StatusCode code = ::grpc::StatusCode::UNKNOWN;
  std::string message;
};

// StatusError is an error that a server handler answers with this code and
// message; the text is the message.
Error StatusError(::grpc::StatusCode code, std::string message);
// StatusFromError is the status a server answers for an error: its
// CallStatus, else Unknown with its text.
::grpc::Status StatusFromError(const Error& error);
// ErrorFromStatus is the error of a failed call as the caller sees it:
// "context canceled" and "context deadline exceeded" carry the context
// kinds; every error carries the CallStatus.
Error ErrorFromStatus(const ::grpc::Status& status);
// IsNotFound reports a peer's NotFound answer.
bool IsNotFound(const Error& error);

// Graveyard keeps what gRPC hands back after its owner went away (a
// stream whose coroutine was cancelled) until a loop frees it: never on
// gRPC's thread. Every new call frees what was buried before.
class Graveyard {
 public:
  static void Bury(std::shared_ptr<void> object);
  // Frees what was buried, on the calling thread (a loop).
  static void Clear();
};

// CancelGuard cancels a client call when a context ends, until detached.
class CancelGuard {
 public:
  explicit CancelGuard(::grpc::ClientContext* ctx) : ctx_(ctx) {}
  void Cancel() {
    std::lock_guard lock(mu_);
    if (ctx_) ctx_->TryCancel();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
  }

 private:
  std::mutex mu_;
  ::grpc::ClientContext* ctx_;
};

// CancelBinding binds a guard to contexts for its own lifetime.
class CancelBinding {
 public:
  CancelBinding(std::shared_ptr<CancelGuard> guard, std::initializer_list<const Context*> contexts);
  ~CancelBinding() { Release(); }
  CancelBinding(const CancelBinding&) = delete;
  CancelBinding& operator=(const CancelBinding&) = delete;
  void Release();

 private:
  std::shared_ptr<CancelGuard> guard_;
  std::vector<std::pair<Context, OneShotEvent::CallbackId>> regs_;
};

// ApplyDeadline gives the call the context's deadline.
void ApplyDeadline(const Context& ctx, ::grpc::ClientContext& client);

namespace detail {

// HandlerOnly hides a completion handler's cancellation slot from the
// Resumer's type-erased handler, which would otherwise take the slot over.
template <typename H>
struct HandlerOnly {
  using executor_type = boost::asio::associated_executor_t<H>;
  executor_type get_executor() const noexcept { return boost::asio::get_associated_executor(handler); }
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  H handler;
};

}  // namespace detail

// AwaitCall waits, like async::Await, for a result that a gRPC thread hands
// over through the Resumer. When the awaiting task is cancelled, cancel()
// is called, which must make gRPC end the operation (and so call the
// Resumer).
template <typename T, typename Cancel, typename Start>
boost::asio::awaitable<T> AwaitCall(Cancel cancel, Start start) {
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(T)>(
      [cancel = std::move(cancel), start = std::move(start)](auto handler) mutable {
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([cancel](boost::asio::cancellation_type) mutable { cancel(); });
        }
        start(async::Resumer<T>::From(detail::HandlerOnly<decltype(handler)>{std::move(handler)}));
      },
      boost::asio::use_awaitable);
}

// CallUnary runs one unary call through gRPC's callback API and resumes on
// the calling coroutine's executor with the status. The call waits for the
// channel to become ready within the context's deadline; the context, the
// owner's closing context and the task's cancellation cancel it. start
// receives the client context, the response to fill and the callback.
template <typename Resp, typename Start>
boost::asio::awaitable<::grpc::Status> CallUnary(const Context& ctx, const Context& closed, Resp& response,
                                                 Start start) {
  struct Call {
    ::grpc::ClientContext context;
    Resp response;
  };
  // gRPC's reference to the call comes back with the status, so that it is
  // dropped on the loop and not in gRPC's thread after the callback.
  struct Finished {
    ::grpc::Status status;
    std::shared_ptr<Call> call;
  };
  Graveyard::Clear();
  auto call = std::make_shared<Call>();
  ApplyDeadline(ctx, call->context);
  call->context.set_wait_for_ready(true);
  auto guard = std::make_shared<CancelGuard>(&call->context);
  CancelBinding binding(guard, {&ctx, &closed});
  if (ctx.Done() || closed.Done()) co_return ::grpc::Status(::grpc::StatusCode::CANCELLED, "context canceled");
  Finished finished = co_await AwaitCall<Finished>([guard] { guard->Cancel(); },
                                                   [&](async::Resumer<Finished> resume) {
                                                     // gRPC wants a copyable callback; it is called exactly once.
                                                     auto shared = std::make_shared<async::Resumer<Finished>>(
                                                         std::move(resume));
                                                     MarkHandedToLibrary(call.get());
                                                     start(&call->context, &call->response,
                                                           [keep = call, shared](::grpc::Status status) mutable {
                                                             MarkTakenFromLibrary(keep.get());
                                                             (*shared)(Finished{std::move(status), std::move(keep)});
                                                           });
                                                   });
  binding.Release();
  response = std::move(call->response);
  co_return std::move(finished.status);
}

}  // namespace signaling::grpc

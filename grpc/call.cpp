/*
 * Converts between gRPC statuses and errors, and ties a call's end to contexts. A CallStatus
 * travels inside the Error, so code and message survive the way back to a status. CancelBinding
 * registers callbacks that cancel the call through its guard, and Release undoes them. Objects
 * left over from calls wait in one list under a mutex until Clear frees them.
 */
#include "grpc/call.h"

#include <chrono>

namespace signaling::grpc {

Error StatusError(::grpc::StatusCode code, std::string message) {
  // Copied first because message is moved into the CallStatus in the same call below.
  std::string text = message;
  return Error(std::move(text), {}, CallStatus{code, std::move(message)});
}

::grpc::Status StatusFromError(const Error& error) {
  if (const auto* status = AsErrorType<CallStatus>(error)) return ::grpc::Status(status->code, status->message);
  return ::grpc::Status(::grpc::StatusCode::UNKNOWN, error.Text());
}

Error ErrorFromStatus(const ::grpc::Status& status) {
  CallStatus detail{status.error_code(), status.error_message()};
  switch (status.error_code()) {
    case ::grpc::StatusCode::CANCELLED:
      return Error("context canceled", kErrCanceled, std::move(detail));
    case ::grpc::StatusCode::DEADLINE_EXCEEDED:
      return Error("context deadline exceeded", kErrDeadlineExceeded, std::move(detail));
    default:
      // For example, NOT_FOUND with "no room" becomes "rpc error: code = 5 desc = no room".
      return Error("rpc error: code = " + std::to_string(static_cast<int>(status.error_code())) +
                       " desc = " + status.error_message(),
                   {}, std::move(detail));
  }
}

bool IsNotFound(const Error& error) {
  const auto* status = AsErrorType<CallStatus>(error);
  return status && status->code == ::grpc::StatusCode::NOT_FOUND;
}

namespace {

struct Buried {
  std::mutex mu;
  std::vector<std::shared_ptr<void>> dead;
};

Buried& Graves() {
  // Not freed at exit: gRPC itself may be gone by then.
  static auto* graves = new Buried();
  return *graves;
}

}  // namespace

void Graveyard::Bury(std::shared_ptr<void> object) {
  auto& g = Graves();
  std::lock_guard lock(g.mu);
  g.dead.push_back(std::move(object));
}

void Graveyard::Clear() {
  auto& g = Graves();
  std::vector<std::shared_ptr<void>> dead;
  {
    std::lock_guard lock(g.mu);
    // Only the swap happens under the lock. The objects die when the function returns, so a
    // destructor that calls Bury does not deadlock.
    dead.swap(g.dead);
  }
}

CancelBinding::CancelBinding(std::shared_ptr<CancelGuard> guard, std::initializer_list<const Context*> contexts)
    : guard_(std::move(guard)) {
  for (const Context* c : contexts) {
    // A weak pointer keeps the registration from extending the guard's life.
    std::weak_ptr<CancelGuard> weak = guard_;
    auto id = c->DoneEvent().OnSet([weak] {
      if (auto g = weak.lock()) g->Cancel();
    });
    regs_.emplace_back(*c, id);
  }
}

void CancelBinding::Release() {
  for (auto& [ctx, id] : regs_) ctx.DoneEvent().Remove(id);
  regs_.clear();
  // Detach takes the guard's mutex, so it waits for a running Cancel and turns later ones into
  // no-ops. A second Release, as from the destructor, does nothing more.
  guard_->Detach();
}

void ApplyDeadline(const Context& ctx, ::grpc::ClientContext& client) {
  if (auto deadline = ctx.Deadline()) {
    // The time left is carried over between the clocks: 3 s left becomes system time plus 3 s.
    auto left = *deadline - Context::Clock::now();
    client.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

}  // namespace signaling::grpc

/*
 * Links contexts into a tree through one-shot events: a child registers a callback on its parent's
 * done event, so an end travels down and not up. NewChild is the shared step behind cancel,
 * deadline and logger children. Callbacks hold children weakly, so a parent does not keep them
 * alive. Whoever ends a context by deadline must write deadline_exceeded before setting done,
 * because a woken waiter may call Err at once.
 */
#include "internal/context.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace signaling {

struct Context::State {
  std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
  std::shared_ptr<log::Logger> logger;
  std::optional<Clock::time_point> deadline;
  std::atomic<bool> deadline_exceeded{false};
  // Registration with the parent, removed when this state goes away so
  // that long-lived parents do not collect callbacks of dead children.
  std::shared_ptr<OneShotEvent> parent_done;
  OneShotEvent::CallbackId parent_callback = 0;
  std::shared_ptr<boost::asio::steady_timer> timer;

  // parent_done is null for the background context and for a child of an ended parent, as neither
  // registered a callback.
  ~State() {
    if (parent_done) parent_done->Remove(parent_callback);
  }
};

Context Context::Background() {
  static Context background = [] {
    auto s = std::make_shared<State>();
    s->logger = log::StdLoggerPtr();
    return Context(s);
  }();
  return background;
}

std::shared_ptr<Context::State> Context::NewChild() const {
  auto child = std::make_shared<State>();
  child->logger = state_->logger;
  child->deadline = state_->deadline;
  // A child of an ended context takes over the reason and ends at once, so its Err gives the same
  // text as the parent's.
  if (state_->done->IsSet()) {
    child->deadline_exceeded = state_->deadline_exceeded.load();
    child->done->Set();
    return child;
  }
  std::weak_ptr<State> weak = child;
  auto parent = state_;
  child->parent_done = parent->done;
  child->parent_callback = parent->done->OnSet([weak, parent_ptr = parent.get()] {
    if (auto c = weak.lock()) {
      c->deadline_exceeded = parent_ptr->deadline_exceeded.load();
      c->done->Set();
    }
  });
  return child;
}

Context Context::WithCancel() const { return Context(NewChild()); }

Context Context::WithDeadline(const boost::asio::any_io_executor& executor, Clock::time_point deadline) const {
  auto child = NewChild();
  // A child can shorten the inherited deadline but not extend it: with 5 s left on the parent,
  // asking for 10 s keeps the 5 s.
  if (!child->deadline || deadline < *child->deadline) child->deadline = deadline;
  if (child->done->IsSet()) return Context(child);
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, *child->deadline);
  std::weak_ptr<State> weak = child;
  // The State owns the timer, so a strong pointer here would keep the State alive until the
  // deadline. A cancelled wait arrives with an error code and must not count as an expired
  // deadline.
  timer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->deadline_exceeded = true;
      c->done->Set();
    }
  });
  // Stop the timer early when the context ends for another reason.
  std::weak_ptr<boost::asio::steady_timer> weak_timer = timer;
  // Cancel may come from another thread, and a timer must not be used from two threads at once, so
  // the cancellation is posted to the timer's executor.
  child->done->OnSet([weak_timer, executor] {
    if (auto t = weak_timer.lock()) boost::asio::post(executor, [t] { t->cancel(); });
  });
  child->timer = std::move(timer);
  return Context(child);
}

Context Context::WithLogger(std::shared_ptr<log::Logger> logger) const {
  if (!logger) {
    std::fputs("logger is nil\n", stderr);
    std::abort();
  }
  auto child = NewChild();
  child->logger = std::move(logger);
  return Context(child);
}

void Context::Cancel() const { state_->done->Set(); }
bool Context::Done() const { return state_->done->IsSet(); }
std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }
log::Logger& Context::Logger() const { return *state_->logger; }
const std::shared_ptr<log::Logger>& Context::LoggerPtr() const { return state_->logger; }
OneShotEvent& Context::DoneEvent() const { return *state_->done; }
boost::asio::awaitable<void> Context::Wait() const {
  auto done = state_->done;  // keep the event alive while waiting
  co_await done->Wait();
}

std::optional<Error> Context::Err() const {
  if (!state_->done->IsSet()) return std::nullopt;
  if (state_->deadline_exceeded.load()) return Error("context deadline exceeded", kErrDeadlineExceeded);
  return Error("context canceled", kErrCanceled);
}

Context NewLoggerContext(const Context& ctx, std::shared_ptr<log::Logger> logger) {
  return ctx.WithLogger(std::move(logger));
}

log::Logger& LoggerFromContext(const Context& ctx) { return ctx.Logger(); }

}  // namespace signaling

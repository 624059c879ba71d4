#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/error.h"
#include "internal/event.h"
#include "log/log.h"

namespace signaling {

// Context carries cancellation, an optional deadline and the logger of the
// component that received it. Copies share the same state. Children are
// cancelled with their parent; cancelling a child leaves the parent alone.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Background is never cancelled and carries the process-wide logger.
  static Context Background();

  // WithCancel returns a child that can be cancelled on its own.
  Context WithCancel() const;
  // WithDeadline returns a child that is cancelled at the deadline; the
  // timer runs on the given executor.
  Context WithDeadline(const boost::asio::any_io_executor& executor, Clock::time_point deadline) const;
  Context WithTimeout(const boost::asio::any_io_executor& executor, Clock::duration timeout) const {
    return WithDeadline(executor, Clock::now() + timeout);
  }
  // WithLogger returns a child carrying the given logger; like WithCancel,
  // it can be cancelled on its own. A missing logger
  // is a programming error.
  Context WithLogger(std::shared_ptr<log::Logger> logger) const;

  void Cancel() const;
  bool Done() const;
  // Err is empty while the context runs, else "context canceled" or
  // "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  log::Logger& Logger() const;
  const std::shared_ptr<log::Logger>& LoggerPtr() const;

  // The event that is set when the context ends; use it to register
  // callbacks or to wait.
  OneShotEvent& DoneEvent() const;
  // Wait completes when the context ends (or the awaiting operation is
  // cancelled).
  boost::asio::awaitable<void> Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> NewChild() const;

  std::shared_ptr<State> state_;
};

// NewLoggerContext returns a context derived from ctx that carries logger.
Context NewLoggerContext(const Context& ctx, std::shared_ptr<log::Logger> logger);
// LoggerFromContext returns the logger of ctx.
log::Logger& LoggerFromContext(const Context& ctx);

inline constexpr std::string_view kErrCanceled = "context.canceled";
inline constexpr std::string_view kErrDeadlineExceeded = "context.deadline";

}  // namespace signaling

#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"

namespace signaling::async {

using Clock = std::chrono::steady_clock;

// WaitAny completes when one of the events is set, the deadline (if any)
// passes, or the awaiting operation is cancelled through its cancellation
// slot. The caller tells which by looking at the events. Events may be set
// on any thread at any moment; the awaiting coroutine may run on any
// executor, also one of an io_context run by several threads.
boost::asio::awaitable<void> WaitAny(std::vector<std::shared_ptr<OneShotEvent>> events,
                                     std::optional<Clock::time_point> deadline = std::nullopt);

// Sleep waits for the duration; it returns the context's error when the
// context ends first, and "context canceled" when the awaiting operation is
// cancelled.
boost::asio::awaitable<Status> Sleep(Context ctx, Clock::duration duration);

}  // namespace signaling::async

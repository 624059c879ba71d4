#pragma once

// FanOut runs one task per item in parallel on the executor and completes
// when all of them have ended:
//
//   co_await async::FanOut(executor, std::move(endpoints),
//                          [self](Endpoint e) { return self->send(std::move(e)); });
//
// Each task receives its item by value. An exception escaping a task is
// rethrown from FanOut once all tasks have ended (the first one wins).

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "internal/event.h"

namespace signaling::async {

template <typename Range, typename Fn>
boost::asio::awaitable<void> FanOut(boost::asio::any_io_executor executor, Range items, Fn fn) {
  struct State {
    std::mutex mu;
    size_t pending = 0;
    std::exception_ptr error;
    std::shared_ptr<OneShotEvent> done = std::make_shared<OneShotEvent>();
  };
  auto state = std::make_shared<State>();
  state->pending = static_cast<size_t>(std::distance(std::begin(items), std::end(items)));
  if (state->pending == 0) co_return;
  for (auto& item : items) {
    boost::asio::co_spawn(executor, fn(std::move(item)), [state](std::exception_ptr e) {
      bool last;
      {
        std::lock_guard lock(state->mu);
        if (e && !state->error) state->error = e;
        last = --state->pending == 0;
      }
      if (last) state->done->Set();
    });
  }
  co_await state->done->Wait();
  if (state->error) std::rethrow_exception(state->error);
}

}  // namespace signaling::async

#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loops.h"

namespace signaling::async {

// RunOn runs the coroutine on the executor (at once when the caller runs
// there already) and resumes the caller on its own executor with the
// result. An exception of the work is rethrown to the caller.
template <typename T>
boost::asio::awaitable<T> RunOn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  if (RunningOn(executor)) co_return co_await std::move(work);
  // (co_spawn wants a result that can be made empty.)
  auto wrapped = [](boost::asio::awaitable<T> work) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(work);
  };
  auto result = co_await boost::asio::co_spawn(executor, wrapped(std::move(work)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

inline boost::asio::awaitable<void> RunOn(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<void> work) {
  if (RunningOn(executor)) co_return co_await std::move(work);
  co_await boost::asio::co_spawn(executor, std::move(work), boost::asio::use_awaitable);
}

}  // namespace signaling::async

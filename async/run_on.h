#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loops.h"

namespace signaling::async {

namespace detail {

template <typename T>
struct SpawnSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct SpawnSignature<void> {
  using type = void(std::exception_ptr);
};

}  // namespace detail

// SpawnAndWait runs the work on the executor (always through a spawn, also
// from that executor) and resumes the caller on its own executor with the
// result; the result type must be default-constructible. A
// cancellation of the waiting coroutine reaches the work through a signal
// that both share and that is emitted on the work's executor: Asio's own
// forwarding hands that executor a bare pointer into the completion, which
// is gone when the work ended before the forwarded cancellation ran.
template <typename T>
boost::asio::awaitable<T> SpawnAndWait(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), typename detail::SpawnSignature<T>::type>(
      [executor](auto handler, asio::awaitable<T> work) {
        auto signal = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([executor, signal](asio::cancellation_type type) {
            asio::dispatch(executor, [signal, type] { signal->emit(type); });
          });
        }
        auto resumeOn = asio::get_associated_executor(handler);
        asio::co_spawn(executor, std::move(work),
                       asio::bind_cancellation_slot(
                           signal->slot(), asio::bind_executor(resumeOn, [handler = std::move(handler), signal](
                                                                             std::exception_ptr e, auto&&... result) mutable {
                             std::move(handler)(e, std::forward<decltype(result)>(result)...);
                           })));
      },
      asio::use_awaitable, std::move(work));
}

// RunOn runs the coroutine on the executor (at once when the caller runs
// there already) and resumes the caller on its own executor with the
// result. An exception of the work is rethrown to the caller; a
// cancellation of the caller reaches the work.
template <typename T>
boost::asio::awaitable<T> RunOn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
  if (RunningOn(executor)) co_return co_await std::move(work);
  // (co_spawn wants a result that can be made empty.)
  auto wrapped = [](boost::asio::awaitable<T> work) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(work);
  };
  auto result = co_await SpawnAndWait(executor, wrapped(std::move(work)));
  co_return std::move(*result);
}

inline boost::asio::awaitable<void> RunOn(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<void> work) {
  if (RunningOn(executor)) co_return co_await std::move(work);
  co_await SpawnAndWait(executor, std::move(work));
}

}  // namespace signaling::async

#include "nats/client.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.h"

namespace signaling::nats {

namespace asio = boost::asio;

Error ErrConnectionClosed() { return Error("nats: connection closed", kErrConnectionClosed); }
Error ErrInvalidSubject() { return Error("nats: invalid subject", kErrInvalidSubject); }

MessageQueue::MessageQueue(const asio::any_io_executor& executor, size_t capacity) : channel_(executor, capacity) {}

bool MessageQueue::TryPush(MessagePtr message) {
  return channel_.try_send(boost::system::error_code{}, std::move(message));
}

asio::awaitable<bool> MessageQueue::Push(MessagePtr message, std::chrono::steady_clock::duration limit) {
  if (channel_.try_send(boost::system::error_code{}, message)) co_return true;
  if (!channel_.is_open()) co_return false;
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto result = co_await (channel_.async_send(boost::system::error_code{}, std::move(message),
                                              asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (result.index() != 0) co_return false;  // the timer fired first
  auto [ec] = std::get<0>(result);
  co_return !ec;
}

asio::awaitable<MessagePtr> MessageQueue::Receive() {
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return message;
}

MessagePtr MessageQueue::TryReceive() {
  MessagePtr out;
  channel_.try_receive([&out](boost::system::error_code ec, MessagePtr message) {
    if (!ec) out = std::move(message);
  });
  return out;
}

void MessageQueue::Close() { channel_.close(); }

std::string MaskUrlUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "***";
  out += url.substr(start + at);
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    std::string f = log::Sprintf("%03lld", static_cast<long long>(frac));
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s + "s";
}

}  // namespace signaling::nats

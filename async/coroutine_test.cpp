// The compiler must keep the temporaries of a co_await expression alive
// until the awaited coroutine has finished with them. GCC 12 does not for
// arguments passed by value (it destroys them twice) and the code would
// otherwise need hand-kept rules around every such call; these cases pin
// down what the code relies on.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace signaling {
namespace {

namespace asio = boost::asio;

struct Holder {
  std::string text;
};

asio::awaitable<void> Yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

asio::awaitable<std::string> ByReference(const std::string& text) {
  co_await Yield();
  co_return text;
}

asio::awaitable<std::string> ByValue(Holder holder) {
  co_await Yield();
  co_return holder.text;
}

asio::awaitable<std::string> HolderByReference(const Holder& holder) {
  co_await Yield();
  co_return holder.text;
}

asio::awaitable<std::string> StringByValue(std::string text) {
  co_await Yield();
  co_return text;
}

TEST(CoroutineTest, TemporariesOfAwaitedCallsLiveUntilTheCallEnds) {
  const std::string long1(100, 'a'), long2(100, 'b'), long3(100, 'c'), long4(100, 'd');
  std::vector<std::string> got;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        got.push_back(co_await ByReference(std::string(long1)));
        got.push_back(co_await ByValue(Holder{std::string(long2)}));
        got.push_back(co_await HolderByReference(Holder{std::string(long3)}));
        got.push_back(co_await StringByValue(std::string(long4)));
        got.push_back(co_await ByReference(""));  // a literal becomes a temporary string
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<std::string>{long1, long2, long3, long4, ""}));
}

}  // namespace
}  // namespace signaling

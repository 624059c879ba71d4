// Event bus throughput and latency, over the in-process loopback and over a
// nats-server on loopback started here. Prints figures; never fails on them.
//
// Each run publishes session messages from one task and receives them on a
// listener's strand, decoding every AsyncMessage as a session would. The
// burst phase measures messages per second; the paced phase (one message
// every 100 us) measures the latency from publishing to decoding.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/events/events.h"
#include "log/log.h"
#include "nats/testing/nats_server.h"

namespace asio = boost::asio;
using namespace signaling;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The bus gets the queue through AsyncChannel() and runPhase() drains it directly, so both phases
// share one queue.
struct Listener : events::AsyncEventListener {
  explicit Listener(const asio::any_io_executor& ex, size_t capacity)
      : queue(std::make_shared<nats::MessageQueue>(ex, capacity)) {}
  std::shared_ptr<nats::MessageQueue> AsyncChannel() const override { return queue; }
  std::shared_ptr<nats::MessageQueue> queue;
};

struct Figures {
  size_t received = 0;
  double seconds = 0;
  std::vector<double> latenciesUs;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// One phase: publish count messages (pacing between them when set) and wait
// until all arrived or 10 s passed.
Figures runPhase(asio::io_context& io, events::AsyncEvents& bus, Listener& listener, size_t count,
                 std::chrono::microseconds pacing) {
  const events::BackendRef backend{"bench", true};
  auto strand = asio::make_strand(io);
  auto logger = std::make_shared<log::MemoryLogger>();
  auto figures = std::make_shared<Figures>();
  auto done = std::make_shared<std::promise<void>>();
  auto start = Clock::now();
  // listener is captured by reference, so runPhase() must not return before this task is finished
  // with it; waiting for done ensures that.
  asio::co_spawn(
      strand,
      [&listener, logger, figures, done, count, start]() -> asio::awaitable<void> {
        while (figures->received < count) {
          auto m = co_await events::ReceiveAsyncMessage(listener.queue, *logger);
          if (!m) break;
          // The id carries the publishing time as steady_clock ticks. This works only because
          // publisher and receiver are in the same process and read the same clock. With
          // nanosecond ticks, id "1000000" read at 1250000 is a latency of 250 us.
          auto sent = Clock::time_point(Clock::duration(std::stoll(m->id)));
          figures->latenciesUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          ++figures->received;
        }
        // Set before done, because the waiting thread copies the figures as soon as the promise is
        // fulfilled.
        figures->seconds = std::chrono::duration<double>(Clock::now() - start).count();
        done->set_value();
      },
      asio::detached);

  events::AsyncMessage msg;
  msg.type = "message";
  api::ServerMessage sm;
  sm.type = "message";
  sm.message.emplace().data = api::RawJson(R"({"type":"chat","chat":{"message":"hello, this is a benchmark"}})");
  msg.message = sm;
  // Deadlines advance by a fixed step from the start, so a late wake-up does not shift later ones;
  // overdue messages go out at once until the schedule is met again.
  auto next = Clock::now();
  for (size_t i = 0; i < count; ++i) {
    if (pacing.count() > 0) {
      next += pacing;
      std::this_thread::sleep_until(next);
    }
    // Stamped after the sleep, so the pause does not count as latency.
    msg.id = std::to_string(Clock::now().time_since_epoch().count());
    (void)bus.PublishSessionMessage("bench-session", backend, msg);
  }
  // The 10 s start once the last message is published. Closing the queue ends the receive call
  // without a message, the task then leaves its loop and fulfils done, and that is what ends the
  // second wait.
  auto future = done->get_future();
  if (future.wait_for(10s) != std::future_status::ready) {
    listener.queue->Close();  // ends the receiver with what arrived
    future.wait();
  }
  return *figures;
}

void report(const char* transport, const char* phase, Figures f, size_t sent) {
  // The percentiles come first: they sort the samples, and only then is back() the largest.
  double p50 = percentile(f.latenciesUs, 0.5), p90 = percentile(f.latenciesUs, 0.9),
         p99 = percentile(f.latenciesUs, 0.99), max = f.latenciesUs.empty() ? 0.0 : f.latenciesUs.back();
  std::printf("%-9s %-6s sent %7zu received %7zu  %10.0f msg/s  latency us p50 %8.1f p90 %8.1f p99 %8.1f max %9.1f\n",
              transport, phase, sent, f.received, f.seconds > 0 ? f.received / f.seconds : 0.0,
              p50, p90, p99, max);
}

void bench(asio::io_context& io, const char* transport, const std::string& url) {
  auto ctx = Context::Background().WithLogger(std::make_shared<log::MemoryLogger>());
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<events::AsyncEvents>>>>();
  asio::co_spawn(
      io,
      [promise, ctx, &io, url]() -> asio::awaitable<void> {
        promise->set_value(co_await events::NewAsyncEvents(ctx, io.get_executor(), url));
      },
      asio::detached);
  // Blocks the calling thread, so io must already be run by other threads.
  auto bus = promise->get_future().get();
  if (!bus.ok()) {
    std::printf("%-9s could not connect: %s\n", transport, bus.error().c_str());
    return;
  }
  constexpr size_t kBurst = 100000, kPaced = 5000;
  // Room for the whole burst, so publishing it does not overrun the queue even if nothing has been
  // received yet.
  Listener listener(io.get_executor(), kBurst);
  (void)(*bus)->RegisterSessionListener("bench-session", events::BackendRef{"bench", true}, &listener);
  std::this_thread::sleep_for(200ms);  // the subscription reaches the server
  report(transport, "burst", runPhase(io, **bus, listener, kBurst, 0us), kBurst);
  report(transport, "paced", runPhase(io, **bus, listener, kPaced, 100us), kPaced);
  // The bus was given the address of listener, a local, so closing has to finish before this
  // function returns.
  auto closed = std::make_shared<std::promise<void>>();
  asio::co_spawn(
      io,
      [b = *bus, ctx, closed]() -> asio::awaitable<void> {
        (void)co_await b->Close(ctx);
        closed->set_value();
      },
      asio::detached);
  closed->get_future().wait();
}

}  // namespace

int main() {
  asio::io_context io;
  // Keeps run() from returning in the threads before bench() spawns its first task.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  bench(io, "loopback", std::string(nats::kLoopbackUrl));
  if (nats::testing::HaveNatsServer()) {
    nats::testing::NatsServer server;
    if (server.Running()) bench(io, "nats", server.Url());
  } else {
    std::printf("nats      skipped: %s not installed\n", nats::testing::kNatsServerBinary);
  }

  work.reset();
  for (auto& t : threads) t.join();
  return 0;
}

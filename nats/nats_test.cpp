#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.h"
#include "nats/transport.h"
#include "nats/loopback.h"
#include "nats/native.h"
#include "nats/testing/nats_server.h"
#include "internal/strings.h"

namespace signaling::nats {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

int occurrences(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

std::vector<std::string> drain(MessageQueue& queue) {
  std::vector<std::string> out;
  while (auto m = queue.TryReceive()) out.push_back(m->subject + "=" + m->data);
  return out;
}

MessagePtr msg(int i) { return std::make_shared<const Message>(Message{"s", std::to_string(i)}); }

std::vector<std::string> numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(std::to_string(i));
  return out;
}

// Runs the loop until it has nothing left to do (a waiting receiver
// counts as something to do, as any pending operation does).
void settle(asio::io_context& io) {
  io.restart();
  io.run();
}

// Runs what is ready to run.
void poll(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A receiver gets the messages in order; the capacity bounds what is
// queued; Close wakes a waiting receiver with nothing, drops what was
// queued and refuses new messages; a cancelled wait ends empty and loses
// nothing that comes later.
TEST(MessageQueueTest, ReceiveOrderCapacityCloseAndCancel) {
  asio::io_context io;
  auto queue = std::make_shared<MessageQueue>(io.get_executor(), 3);
  EXPECT_FALSE(queue->TryReceive());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue->TryPush(msg(i)));
  EXPECT_FALSE(queue->TryPush(msg(3)));  // full
  EXPECT_EQ(queue->TryReceive()->data, "0");
  EXPECT_TRUE(queue->TryPush(msg(3)));

  std::vector<std::string> got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto m = co_await queue->Receive()) got.push_back(m->data);
        ended = true;
      },
      asio::detached);
  poll(io);  // the receiver takes the queued ones and waits
  EXPECT_EQ(got, numbers(1, 4));
  EXPECT_FALSE(ended);
  // Messages pushed while it waits go straight to it, also from another
  // thread; it gets them on its own loop.
  std::thread([&] {
    for (int i = 4; i < 8; ++i) EXPECT_TRUE(queue->TryPush(msg(i)));
  }).join();
  EXPECT_EQ(got.size(), 3u);
  poll(io);
  EXPECT_EQ(got, numbers(1, 8));
  queue->Close();
  settle(io);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(queue->IsOpen());
  EXPECT_FALSE(queue->TryPush(msg(9)));

  // Queued messages are dropped by Close; a receiver on a closed queue
  // gets nothing at once.
  auto closing = std::make_shared<MessageQueue>(io.get_executor(), 3);
  ASSERT_TRUE(closing->TryPush(msg(1)));
  closing->Close();
  EXPECT_FALSE(closing->TryReceive());
  auto none = asio::co_spawn(io, closing->Receive(), asio::use_future);
  settle(io);
  EXPECT_EQ(none.get(), nullptr);

  // A cancelled wait ends empty; the next message waits for the next
  // receive.
  auto cancelled = std::make_shared<MessageQueue>(io.get_executor(), 3);
  asio::cancellation_signal signal;
  auto first = asio::co_spawn(io, cancelled->Receive(), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  poll(io);
  signal.emit(asio::cancellation_type::terminal);
  poll(io);
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(first.get(), nullptr);
  ASSERT_TRUE(cancelled->TryPush(msg(5)));
  auto second = asio::co_spawn(io, cancelled->Receive(), asio::use_future);
  settle(io);
  EXPECT_EQ(second.get()->data, "5");
}

// Push waits for room within its limit. The cases: the listener makes room
// (the waiting message takes it at once, before anything pushed later), it
// does not, the queue closes meanwhile, and a second producer tries to
// wait as well. The producer resumes on its own executor, never in the
// call that woke it.
TEST(MessageQueueTest, PushWaitsForRoomWithinItsLimit) {
  enum class Then { kReceive, kNothing, kClose, kSecondPush };
  struct Case {
    const char* name;
    Then then;
    bool queued;
    std::vector<std::string> left;  // in the queue afterwards
  };
  const std::vector<Case> cases = {
      {"room made", Then::kReceive, true, {"s=1", "s=2"}},
      {"stays full", Then::kNothing, false, {"s=0", "s=1"}},
      {"closed meanwhile", Then::kClose, false, {}},
      {"second producer", Then::kSecondPush, true, {"s=1", "s=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context listener;
    asio::io_context producer;
    auto strand = asio::make_strand(producer);
    auto queue = std::make_shared<MessageQueue>(listener.get_executor(), 2);
    ASSERT_TRUE(queue->TryPush(msg(0)));
    ASSERT_TRUE(queue->TryPush(msg(1)));
    auto limit = c.then == Then::kNothing ? 10ms : 1h;
    auto pushed = asio::co_spawn(
        strand,
        [&]() -> asio::awaitable<std::pair<bool, bool>> {
          bool queued = co_await queue->Push(msg(2), limit);
          co_return std::make_pair(queued, strand.running_in_this_thread());
        },
        asio::use_future);
    producer.poll();  // now it waits
    ASSERT_NE(pushed.wait_for(0s), std::future_status::ready);
    switch (c.then) {
      case Then::kReceive:
        EXPECT_EQ(queue->TryReceive()->data, "0");
        EXPECT_FALSE(queue->TryPush(msg(9)));  // the room went to the waiting message
        break;
      case Then::kNothing:
        break;
      case Then::kClose:
        queue->Close();
        break;
      case Then::kSecondPush: {
        auto second = asio::co_spawn(strand, queue->Push(msg(7), 1h), asio::use_future);
        producer.restart();
        producer.poll();
        ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
        EXPECT_FALSE(second.get());
        EXPECT_EQ(queue->TryReceive()->data, "0");
        break;
      }
    }
    EXPECT_NE(pushed.wait_for(0s), std::future_status::ready);
    settle(producer);
    ASSERT_EQ(pushed.wait_for(0s), std::future_status::ready);
    auto [queued, onItsStrand] = pushed.get();
    EXPECT_EQ(queued, c.queued);
    EXPECT_TRUE(onItsStrand);
    EXPECT_EQ(drain(*queue), c.left);
  }
}

// A listener's handler gets every message in order on the queue's loop, at
// most kListenBatch of them per turn: other work posted meanwhile runs in
// between. Messages queued before Listen are delivered as well, and a
// queue that ran empty starts again with the next message.
TEST(MessageQueueTest, ListenDeliversInOrderInBoundedTurns) {
  asio::io_context io;
  auto queue = std::make_shared<MessageQueue>(io.get_executor(), 200);
  constexpr int kMessages = 100;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(queue->TryPush(msg(i)));
  std::vector<std::string> got;
  queue->Listen([&got](MessagePtr m) { got.push_back(m->data); });
  EXPECT_TRUE(got.empty());  // never on the caller's stack
  size_t markerAt = 0;
  asio::post(io, [&] { markerAt = got.size(); });
  settle(io);
  EXPECT_EQ(got, numbers(0, kMessages));
  EXPECT_EQ(markerAt, MessageQueue::kListenBatch);

  ASSERT_TRUE(queue->TryPush(msg(kMessages)));
  EXPECT_EQ(got.size(), static_cast<size_t>(kMessages));
  settle(io);
  EXPECT_EQ(got, numbers(0, kMessages + 1));
  queue->Close();
}

// Taking a message makes room for a waiting Push, as Receive does: a
// producer that pushes much more than the capacity loses nothing, and the
// listener gets everything in order.
TEST(MessageQueueTest, ListenMakesRoomForAWaitingPush) {
  asio::io_context listener;
  asio::io_context producer;
  auto queue = std::make_shared<MessageQueue>(listener.get_executor(), 2);
  std::vector<std::string> got;
  queue->Listen([&got](MessagePtr m) { got.push_back(m->data); });
  constexpr int kMessages = 50;
  auto pushed = asio::co_spawn(
      producer,
      [&]() -> asio::awaitable<int> {
        int queued = 0;
        for (int i = 0; i < kMessages; ++i) queued += co_await queue->Push(msg(i), 1h);
        co_return queued;
      },
      asio::use_future);
  // Both loops on this thread, in turns: the producer has to wait.
  for (int turns = 0; pushed.wait_for(0s) != std::future_status::ready && turns < 10000; ++turns) {
    producer.restart();
    producer.poll();
    listener.restart();
    listener.poll();
  }
  ASSERT_EQ(pushed.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pushed.get(), kMessages);
  settle(listener);
  EXPECT_EQ(got, numbers(0, kMessages));
  queue->Close();
}

// Library threads push with PushBlocking into a small queue; the handler
// runs on the listener's strand only, and gets each thread's messages in
// order, none lost.
TEST(MessageQueueTest, ListenTakesMessagesFromManyThreads) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::vector<std::thread> loopThreads;
  for (int i = 0; i < 2; ++i) loopThreads.emplace_back([&io] { io.run(); });
  auto strand = asio::make_strand(io);
  auto queue = std::make_shared<MessageQueue>(strand, 8);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::vector<int>> got(kThreads);
  int wrongThread = 0;
  std::promise<void> all;
  int count = 0;
  queue->Listen([&](MessagePtr m) {
    if (!strand.running_in_this_thread()) ++wrongThread;
    got[m->subject[0] - 'a'].push_back(std::stoi(m->data));
    if (++count == kThreads * kPerThread) all.set_value();
  });
  std::vector<std::thread> producers;
  std::atomic<int> refused{0};
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto m = std::make_shared<const Message>(Message{std::string(1, static_cast<char>('a' + t)), std::to_string(i)});
        if (!queue->PushBlocking(m, 1h, [] { return false; })) ++refused;
      }
    });
  }
  for (auto& p : producers) p.join();
  EXPECT_EQ(refused.load(), 0);
  ASSERT_EQ(all.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(wrongThread, 0);
  std::vector<int> want;
  for (int i = 0; i < kPerThread; ++i) want.push_back(i);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << t;
  queue->Close();
  guard.reset();
  for (auto& t : loopThreads) t.join();
}

// After Close the handler gets nothing more, wherever Close comes from, and
// the queue lets the handler go: a handler that holds its own queue does
// not keep it alive. A blocked producer is released by Close too.
TEST(MessageQueueTest, CloseStopsDeliveriesAndReleasesTheHandler) {
  enum class When { kBeforeTheDrain, kFromTheHandler, kBeforeListen, kWithABlockedProducer };
  struct Case {
    const char* name;
    When when;
    std::vector<std::string> delivered;
  };
  const std::vector<Case> cases = {
      {"before the drain runs", When::kBeforeTheDrain, {}},
      {"from the handler", When::kFromTheHandler, {"0", "1", "2"}},
      {"before Listen", When::kBeforeListen, {}},
      {"with a blocked producer", When::kWithABlockedProducer, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto queue = std::make_shared<MessageQueue>(io.get_executor(), 5);
    std::weak_ptr<MessageQueue> weak = queue;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue->TryPush(msg(i)));
    std::thread blocked;
    std::atomic<bool> blockedResult{false};
    if (c.when == When::kWithABlockedProducer) {
      blocked = std::thread([&, queue] { blockedResult = queue->PushBlocking(msg(5), 1h, [] { return false; }); });
    }
    if (c.when == When::kBeforeListen) queue->Close();
    std::vector<std::string> got;
    // The handler holds its queue, as a listener's state may.
    queue->Listen([&got, queue, close = c.when == When::kFromTheHandler](MessagePtr m) {
      got.push_back(m->data);
      if (close && got.size() == 3) queue->Close();
    });
    if (c.when == When::kBeforeTheDrain || c.when == When::kWithABlockedProducer) queue->Close();
    if (blocked.joinable()) {
      blocked.join();
      EXPECT_FALSE(blockedResult);
    }
    settle(io);
    EXPECT_EQ(got, c.delivered);
    EXPECT_FALSE(queue->TryPush(msg(9)));
    EXPECT_FALSE(queue->TryReceive());
    queue.reset();
    EXPECT_TRUE(weak.expired());
  }
}

class LoopbackTest : public ::testing::Test {
 protected:
  void run() {
    io_.restart();
    io_.poll();
  }
  Status close() {
    auto f = asio::co_spawn(io_, client_->Close(ctx_), asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }

  asio::io_context io_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  Context ctx_ = Context::Background().WithLogger(logger_);
  std::shared_ptr<LoopbackClient> client_ = LoopbackClient::New(io_.get_executor(), logger_);
};

TEST_F(LoopbackTest, DeliversInPublishingOrderPerSubject) {
  auto q1 = std::make_shared<MessageQueue>(io_.get_executor());
  auto q2 = std::make_shared<MessageQueue>(io_.get_executor());
  auto s1 = client_->Subscribe("room.a", q1);
  auto s2 = client_->Subscribe("room.a", q2);
  auto s3 = client_->Subscribe("room.b", q2);
  ASSERT_TRUE(s1.ok() && s2.ok() && s3.ok());
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(client_->Publish(i % 2 ? "room.a" : "room.b", std::to_string(i)).ok());
  }
  ASSERT_TRUE(client_->Publish("nobody.listens", "x").ok());  // dropped silently
  run();
  auto got1 = drain(*q1);
  ASSERT_EQ(got1.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got1[i], "room.a=" + std::to_string(2 * i + 1));
  auto got2 = drain(*q2);
  ASSERT_EQ(got2.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(got2[i], std::string(i % 2 ? "room.a=" : "room.b=") + std::to_string(i));
  }
  EXPECT_FALSE(logger_->Contains("Slow consumer"));

  // After unsubscribing, only the other queue gets messages.
  ASSERT_TRUE((*s1)->Unsubscribe().ok());
  ASSERT_TRUE(client_->Publish("room.a", "late").ok());
  run();
  EXPECT_TRUE(drain(*q1).empty());
  EXPECT_EQ(drain(*q2), std::vector<std::string>{"room.a=late"});
  EXPECT_TRUE(close().ok());
}

// A full queue holds the delivery back until its listener reads: a
// listener that reads slower than messages are published loses none.
TEST_F(LoopbackTest, FullQueueWaitsForItsListener) {
  auto small = std::make_shared<MessageQueue>(io_.get_executor(), 2);
  auto s = client_->Subscribe("session.x", small);
  ASSERT_TRUE(s.ok());
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(client_->Publish("session.x", std::to_string(i)).ok());
  std::vector<std::string> got;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_);
        while (got.size() < kMessages) {
          auto m = co_await small->Receive();
          if (!m) co_return;
          got.push_back(m->data);
          timer.expires_after(100us);
          co_await timer.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  io_.restart();
  io_.run_for(5s);
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(logger_->Contains("Slow consumer"));
  EXPECT_TRUE(close().ok());
}

// A listener that stops reading loses messages once the stall limit has
// passed, and only its own.
TEST_F(LoopbackTest, StuckQueueDropsOnlyForThatListener) {
  client_ = LoopbackClient::New(io_.get_executor(), logger_, 20ms);
  auto stuck = std::make_shared<MessageQueue>(io_.get_executor(), 2);
  auto fast = std::make_shared<MessageQueue>(io_.get_executor(), 100);
  auto s1 = client_->Subscribe("session.x", stuck);
  auto s2 = client_->Subscribe("session.x", fast);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client_->Publish("session.x", std::to_string(i)).ok());
  io_.restart();
  io_.run_for(500ms);
  EXPECT_EQ(drain(*stuck), (std::vector<std::string>{"session.x=0", "session.x=1"}));
  EXPECT_EQ(drain(*fast).size(), 5u);
  EXPECT_TRUE(logger_->Contains("Slow consumer session.x, dropping message"));
  EXPECT_TRUE(close().ok());
}

// After one stall the stuck queue loses the following messages at once:
// the other listeners are not held back for the stall limit again for each
// of them. The stall is logged once, and its end with the count.
TEST_F(LoopbackTest, StalledQueueLosesFollowingMessagesAtOnceAndRecovers) {
  client_ = LoopbackClient::New(io_.get_executor(), logger_, 500ms);
  auto stuck = std::make_shared<MessageQueue>(io_.get_executor(), 2);
  auto fast = std::make_shared<MessageQueue>(io_.get_executor(), 100);
  auto s1 = client_->Subscribe("session.x", stuck);
  auto s2 = client_->Subscribe("session.x", fast);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(client_->Publish("session.x", std::to_string(i)).ok());
  // Bounded wait: one stall limit is enough for all of them (ten stalls
  // of 500 ms each would not be).
  std::vector<std::string> got;
  io_.restart();
  // The fast queue gets every message at once; the stuck one stalls once.
  for (auto deadline = std::chrono::steady_clock::now() + 2s;
       (got.size() < 12 || occurrences(logger_->Text(), "Slow consumer session.x, dropping message") == 0) &&
       std::chrono::steady_clock::now() < deadline;) {
    io_.run_for(10ms);
    for (auto& m : drain(*fast)) got.push_back(m);
  }
  EXPECT_EQ(got.size(), 12u);
  EXPECT_EQ(drain(*stuck), (std::vector<std::string>{"session.x=0", "session.x=1"}));
  EXPECT_EQ(occurrences(logger_->Text(), "Slow consumer session.x, dropping message"), 1);

  ASSERT_TRUE(client_->Publish("session.x", "again").ok());
  run();
  EXPECT_EQ(drain(*stuck), std::vector<std::string>{"session.x=again"});
  EXPECT_TRUE(logger_->Contains("Slow consumer session.x reads again, 10 messages were dropped"));
  EXPECT_TRUE(close().ok());
}

// Listeners on other loops get one hand-off per loop and round, each in
// publishing order, also when their queues fill up and the delivery waits.
TEST(LoopbackLoopsTest, ListenersOnSeveralLoopsGetEverythingInOrder) {
  asio::io_context home;
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < 3; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(loops.back()->get_executor());
  }
  for (auto& loop : loops) threads.emplace_back([&loop] { loop->run(); });
  auto logger = std::make_shared<log::MemoryLogger>();
  auto client = LoopbackClient::New(home.get_executor(), logger, 5s);
  // Two queues per loop, small ones so that the delivery has to wait.
  std::vector<std::shared_ptr<MessageQueue>> queues;
  std::vector<std::unique_ptr<Subscription>> subs;
  for (auto& loop : loops) {
    for (int j = 0; j < 2; ++j) {
      queues.push_back(std::make_shared<MessageQueue>(loop->get_executor(), 8));
      auto sub = client->Subscribe("room.r", queues.back());
      ASSERT_TRUE(sub.ok());
      subs.push_back(std::move(*sub));
    }
  }
  constexpr int kMessages = 500;
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(client->Publish("room.r", std::to_string(i)).ok());
  // Each listener reads on its own loop, as a session's task does.
  std::vector<std::future<std::vector<std::string>>> received;
  for (size_t q = 0; q < queues.size(); ++q) {
    auto queue = queues[q];
    received.push_back(asio::co_spawn(
        queue->Executor(),
        [queue]() -> asio::awaitable<std::vector<std::string>> {
          std::vector<std::string> got;
          while (got.size() < kMessages) {
            auto m = co_await queue->Receive();
            if (!m) break;
            got.push_back(m->data);
          }
          co_return got;
        },
        asio::use_future));
  }
  std::thread delivery([&home] { home.run_for(10s); });
  std::vector<std::string> want;
  for (int i = 0; i < kMessages; ++i) want.push_back(std::to_string(i));
  for (auto& f : received) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), want);
  }
  EXPECT_FALSE(logger->Contains("Slow consumer"));
  home.stop();
  delivery.join();
  guards.clear();
  for (auto& loop : loops) loop->stop();
  for (auto& t : threads) t.join();
}

// Close ends a delivery task that waits for a full queue (the stall limit
// here is an hour): the task ends at once, and nothing is delivered
// afterwards.
TEST_F(LoopbackTest, CloseEndsADeliveryWaitingForAFullQueue) {
  client_ = LoopbackClient::New(io_.get_executor(), logger_, std::chrono::hours(1));
  auto full = std::make_shared<MessageQueue>(io_.get_executor(), 1);
  auto s = client_->Subscribe("session.x", full);
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client_->Publish("session.x", std::to_string(i)).ok());
  io_.restart();
  io_.run_for(50ms);
  ASSERT_EQ(client_->Tasks().Size(), 1u);  // waiting for room in the queue

  // ctx_ has no deadline: Close waits for the task as long as it runs.
  auto closed = asio::co_spawn(io_, client_->Close(ctx_), asio::use_future);
  io_.restart();
  io_.run_for(5s);
  ASSERT_EQ(closed.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(closed.get().ok());
  EXPECT_EQ(client_->Tasks().Size(), 0u);
  EXPECT_EQ(drain(*full), std::vector<std::string>{"session.x=0"});
  EXPECT_FALSE(logger_->Contains("ended with")) << logger_->Text();
}

TEST_F(LoopbackTest, InvalidSubjectsAndClosedConnection) {
  auto q = std::make_shared<MessageQueue>(io_.get_executor());
  for (std::string_view subject : {"room.", "room.a b", " "}) {
    auto st = client_->Publish(subject, "{}");
    ASSERT_FALSE(st.ok()) << subject;
    EXPECT_EQ(st.error().Text(), "nats: invalid subject");
    auto sub = client_->Subscribe(subject, q);
    ASSERT_FALSE(sub.ok());
    EXPECT_TRUE(sub.error().Is(kErrInvalidSubject));
  }
  auto sub = client_->Subscribe("room.a", q);
  ASSERT_TRUE(sub.ok());
  EXPECT_TRUE(close().ok());

  auto st = client_->Publish("room.a", "{}");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "nats: connection closed");
  EXPECT_TRUE(st.error().Is(kErrConnectionClosed));
  EXPECT_TRUE(client_->Subscribe("room.a", q).error().Is(kErrConnectionClosed));
  EXPECT_TRUE((*sub)->Unsubscribe().error().Is(kErrConnectionClosed));
  EXPECT_TRUE(close().ok());  // closing twice is fine
}

TEST(NatsUrlTest, MasksUserInfo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nats://user:secret@127.0.0.1:4222", "nats://***@127.0.0.1:4222"},
      {"nats://token@host:4222/path", "nats://***@host:4222/path"},
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://host:4222/a@b", "nats://host:4222/a@b"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskUrlUserInfo(in), want) << in;
}

TEST(NatsDurationTest, Formats) {
  EXPECT_EQ(FormatDuration(1s), "1s");
  EXPECT_EQ(FormatDuration(8s), "8s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(100ms), "100ms");
}

// A background io_context with two threads, like the server's.
class NativeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::HaveNatsServer()) GTEST_SKIP() << "nats-server not installed";
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  // start runs the operation on the io_context; its result lands in the
  // returned future.
  template <typename T>
  std::future<T> start(asio::awaitable<T> a) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::co_spawn(
        io_, [p, a = std::move(a)]() mutable -> asio::awaitable<void> { p->set_value(co_await std::move(a)); },
        asio::detached);
    return f;
  }
  template <typename T>
  T await(asio::awaitable<T> a) {
    return start(std::move(a)).get();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<log::MemoryLogger> logger_ = std::make_shared<log::MemoryLogger>();
  Context ctx_ = Context::Background().WithLogger(logger_);
};

TEST_F(NativeTest, DeliversOnTheListenersStrand) {
  testing::NatsServer server;
  ASSERT_TRUE(server.Running());
  auto client = await(NewClient(ctx_, io_.get_executor(), server.Url()));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  EXPECT_TRUE(logger_->Contains("Connection established to " + server.Url()));

  auto strand = asio::make_strand(io_);
  auto queue = std::make_shared<MessageQueue>(strand);
  auto sub = (*client)->Subscribe("session.abc", queue);
  ASSERT_TRUE(sub.ok());
  auto native = std::dynamic_pointer_cast<NativeClient>(*client);
  ASSERT_TRUE(native);
  ASSERT_TRUE(await(native->Flush(2000ms)).ok());

  std::promise<std::vector<std::string>> received;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> got;
        while (got.size() < 50) {
          auto m = co_await queue->Receive();
          if (!m) break;
          // Listener code runs on its own strand, never on a library thread.
          if (!strand.running_in_this_thread()) got.push_back("wrong thread");
          got.push_back(m->data);
        }
        received.set_value(std::move(got));
      },
      asio::detached);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*client)->Publish("session.abc", std::to_string(i)).ok());
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto got = future.get();
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got[i], std::to_string(i));

  auto info = native->GetServerInfo();
  EXPECT_TRUE(info.connected);
  EXPECT_EQ(info.serverUrl, server.Url());
  EXPECT_FALSE(info.serverId.empty());
  EXPECT_FALSE(info.urls.empty());

  EXPECT_TRUE((*sub)->Unsubscribe().ok());
  EXPECT_TRUE(await((*client)->Close(ctx_)).ok());
  EXPECT_TRUE(logger_->Contains("NATS client closed"));
  auto st = (*client)->Publish("session.abc", "x");
  EXPECT_TRUE(!st.ok() && st.error().Is(kErrConnectionClosed));
}

// The library's delivery thread waits for a full queue: a listener that
// reads slower than messages arrive loses none, and it reads them on its
// own strand.
TEST_F(NativeTest, FullQueueHoldsTheDeliveryBackAndLosesNothing) {
  testing::NatsServer server;
  ASSERT_TRUE(server.Running());
  auto client = await(NativeClient::Connect(server.Url(), logger_));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto strand = asio::make_strand(io_);
  auto small = std::make_shared<MessageQueue>(strand, 2);
  auto sub = (*client)->Subscribe("session.slow", small);
  ASSERT_TRUE(sub.ok());
  ASSERT_TRUE(await((*client)->Flush(2000ms)).ok());

  constexpr int kMessages = 300;
  std::promise<std::vector<std::string>> received;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        std::vector<std::string> got;
        asio::steady_timer timer(strand);
        while (got.size() < kMessages) {
          auto m = co_await small->Receive();
          if (!m) break;
          got.push_back(m->data);
          timer.expires_after(200us);
          co_await timer.async_wait(asio::use_awaitable);
        }
        received.set_value(std::move(got));
      },
      asio::detached);
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE((*client)->Publish("session.slow", std::to_string(i)).ok());
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  auto got = future.get();
  ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::to_string(i));
  EXPECT_FALSE(logger_->Contains("Slow consumer"));
  EXPECT_TRUE(await((*client)->Close(ctx_)).ok());
}

// A listener that stops reading loses messages after one stall limit, only
// its own, logged once; once it reads again it gets new messages. A
// subscription that ends while the delivery waits for its queue lets the
// delivery go on at once.
TEST_F(NativeTest, StuckQueueLosesOnlyItsOwnMessagesAndUnsubscribeReleasesTheDelivery) {
  testing::NatsServer server;
  ASSERT_TRUE(server.Running());
  auto client = await(NativeClient::Connect(server.Url(), logger_, 300ms));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto stuck = std::make_shared<MessageQueue>(io_.get_executor(), 2);
  auto fast = std::make_shared<MessageQueue>(io_.get_executor(), 100);
  auto s1 = (*client)->Subscribe("session.x", stuck);
  auto s2 = (*client)->Subscribe("session.x", fast);
  ASSERT_TRUE(s1.ok() && s2.ok());
  ASSERT_TRUE(await((*client)->Flush(2000ms)).ok());

  auto waitFor = [](MessageQueue& queue, size_t count) {
    std::vector<std::string> got;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         got.size() < count && std::chrono::steady_clock::now() < deadline;) {
      auto more = drain(queue);
      got.insert(got.end(), more.begin(), more.end());
      if (more.empty()) std::this_thread::sleep_for(5ms);
    }
    return got;
  };
  for (int i = 0; i < 12; ++i) ASSERT_TRUE((*client)->Publish("session.x", std::to_string(i)).ok());
  EXPECT_EQ(waitFor(*fast, 12).size(), 12u);
  EXPECT_EQ(drain(*stuck), (std::vector<std::string>{"session.x=0", "session.x=1"}));
  EXPECT_EQ(occurrences(logger_->Text(), "Slow consumer session.x, dropping message"), 1);

  ASSERT_TRUE((*client)->Publish("session.x", "again").ok());
  EXPECT_EQ(waitFor(*stuck, 1), std::vector<std::string>{"session.x=again"});
  EXPECT_EQ(waitFor(*fast, 1), std::vector<std::string>{"session.x=again"});
  EXPECT_TRUE(logger_->Contains("Slow consumer session.x reads again, 10 messages were dropped"));

  // With a stall limit of an hour, only the unsubscription ends the wait.
  auto patient = await(NativeClient::Connect(server.Url(), logger_, 3600s));
  ASSERT_TRUE(patient.ok());
  auto full = std::make_shared<MessageQueue>(io_.get_executor(), 1);
  auto other = std::make_shared<MessageQueue>(io_.get_executor(), 10);
  auto sFull = (*patient)->Subscribe("session.full", full);
  auto sOther = (*patient)->Subscribe("session.other", other);
  ASSERT_TRUE(sFull.ok() && sOther.ok());
  ASSERT_TRUE(await((*patient)->Flush(2000ms)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*patient)->Publish("session.full", std::to_string(i)).ok());
  ASSERT_TRUE((*patient)->Publish("session.other", "behind").ok());
  ASSERT_TRUE(await((*patient)->Flush(2000ms)).ok());
  // Take the first message only: the delivery then waits with the next.
  MessagePtr first;
  for (auto deadline = std::chrono::steady_clock::now() + 10s; !first && std::chrono::steady_clock::now() < deadline;) {
    first = full->TryReceive();
    if (!first) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "0");
  ASSERT_TRUE((*sFull)->Unsubscribe().ok());
  EXPECT_EQ(waitFor(*other, 1), std::vector<std::string>{"session.other=behind"});

  EXPECT_TRUE(await((*patient)->Close(ctx_)).ok());
  EXPECT_TRUE(await((*client)->Close(ctx_)).ok());
}

TEST_F(NativeTest, RetriesUntilServerIsUpOrInterrupted) {
  int port = testing::FreeLoopbackPort();
  std::string url = "nats://127.0.0.1:" + std::to_string(port);

  // Nothing listens: the attempt is retried until the context ends.
  auto ctx = ctx_.WithCancel();
  auto pending = start(NewClient(ctx, io_.get_executor(), url));
  std::this_thread::sleep_for(1500ms);
  ctx.Cancel();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "interrupted");
  EXPECT_TRUE(logger_->Contains("Could not create connection ("));
  EXPECT_TRUE(logger_->Contains("), will retry in 1s"));
}

}  // namespace
}  // namespace signaling::nats

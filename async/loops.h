#pragma once

// Loops is the program's set of event loops: one io_context per core, each
// run by exactly one thread. A connection and its session belong to the
// loop that accepted the connection, a room to the loop chosen by a stable
// hash of its id; their state is touched only on that loop and needs no
// lock. Work for another loop is posted to it.
//
//   async::Loops loops(4);
//   auto& loop = loops.Next();          // round-robin, for new connections
//   auto& home = loops.ForKey(roomId);  // stable, for rooms
//   loops.Run();                        // runs loop 0 here, the others on threads
//
// Code that may run in tests on a multi-threaded io_context asks
// SerialExecutor for an executor: the loop itself when it runs on one
// thread, a strand otherwise.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace signaling::async {

class Loops {
 public:
  explicit Loops(size_t count);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  size_t Size() const { return loops_.size(); }
  boost::asio::io_context& At(size_t index) { return *loops_[index]; }
  // The first loop runs the program's own tasks (signals, the main loop).
  boost::asio::io_context& Main() { return *loops_[0]; }
  // Next picks the loops in turn (thread-safe).
  boost::asio::io_context& Next();
  // ForKey picks a loop by a stable hash of the key.
  boost::asio::io_context& ForKey(std::string_view key);

  // Run starts a thread for every loop but the first and runs the first on
  // the calling thread; it returns once Stop was called and every thread
  // has ended.
  void Run();
  // Stop ends every loop's run (thread-safe). Pending work stays queued.
  void Stop();

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::atomic<size_t> next_{0};
};

// RegisterLoop marks an io_context as run by one thread only (Loops does so
// for its own); UnregisterLoop forgets it.
void RegisterLoop(const boost::asio::io_context& io);
void UnregisterLoop(const boost::asio::io_context& io);
// IsLoopExecutor tells whether the executor runs on a registered loop (a
// strand on one counts as well).
bool IsLoopExecutor(const boost::asio::any_io_executor& executor);
// SerialExecutor returns an executor whose handlers never run concurrently:
// the executor itself on a loop or strand, a new strand otherwise.
boost::asio::any_io_executor SerialExecutor(const boost::asio::any_io_executor& executor);
// RunningOn tells whether the calling thread is running the executor's
// handlers now: inside the strand, or on the io_context's thread (always
// true for other kinds of executors: nothing can be checked there).
bool RunningOn(const boost::asio::any_io_executor& executor);

}  // namespace signaling::async

// ASSERT_OWNER(executor) checks in debug and sanitizer builds that the
// caller runs on the loop (or strand) that owns the state being touched.
#ifndef SIGNALING_CHECK_OWNER
#define ASSERT_OWNER(executor) ((void)0)
#else
#include <cstdio>
#include <cstdlib>
#define ASSERT_OWNER(executor)                                                                     \
  do {                                                                                             \
    if (!::signaling::async::RunningOn(executor)) {                                                \
      std::fprintf(stderr, "%s:%d: state touched outside its owner loop\n", __FILE__, __LINE__); \
      std::abort();                                                                                \
    }                                                                                              \
  } while (0)
#endif

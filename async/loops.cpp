/*
 * Keeps a process-wide list of the io_contexts that a single thread runs, and uses it to decide
 * whether an executor needs a strand. Loops adds its contexts on construction and removes them on
 * destruction, so SerialExecutor returns their executors unchanged. The list has a mutex, while
 * picking a loop takes none because the set of loops is fixed after construction.
 */
#include "async/loops.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/strand.hpp>

#include "internal/hash.h"

namespace signaling::async {

namespace asio = boost::asio;

namespace {

std::mutex registryMu;
// Few loops, read on every SerialExecutor: a small vector is enough.
std::vector<const asio::io_context*>& Registry() {
  // Never freed, so the list is still valid if a loop unregisters during static destruction.
  static auto* loops = new std::vector<const asio::io_context*>();
  return *loops;
}

bool IsRegistered(const asio::io_context& io) {
  std::lock_guard lock(registryMu);
  const auto& loops = Registry();
  return std::find(loops.begin(), loops.end(), &io) != loops.end();
}

}  // namespace

void RegisterLoop(const asio::io_context& io) {
  std::lock_guard lock(registryMu);
  Registry().push_back(&io);
}

void UnregisterLoop(const asio::io_context& io) {
  std::lock_guard lock(registryMu);
  auto& loops = Registry();
  loops.erase(std::remove(loops.begin(), loops.end(), &io), loops.end());
}

bool IsLoopExecutor(const asio::any_io_executor& executor) {
  // A strand serializes its handlers by itself, so it passes without a look at the registry.
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      executor.target<asio::strand<asio::any_io_executor>>() != nullptr) {
    return true;
  }
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) return IsRegistered(ex->context());
  return false;
}

asio::any_io_executor SerialExecutor(const asio::any_io_executor& executor) {
  if (IsLoopExecutor(executor)) return executor;
  // This yields a strand over any_io_executor, one of the types IsLoopExecutor accepts, so passing
  // the result in again adds no second strand.
  return asio::make_strand(executor);
}

bool RunningOn(const asio::any_io_executor& executor) {
  if (const auto* s = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  if (const auto* s = executor.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  if (const auto* ex = executor.target<asio::io_context::executor_type>()) return ex->running_in_this_thread();
  return true;
}

Loops::Loops(size_t count) {
  // Main, Run and the modulo in Next and ForKey need at least one loop.
  if (count == 0) count = 1;
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // Without the guard, run() would return as soon as a loop had no work.
    guards_.push_back(asio::make_work_guard(*loops_.back()));
    RegisterLoop(*loops_.back());
  }
}

Loops::~Loops() {
  Stop();
  // Contexts are registered by address, so a stale entry could match an unrelated io_context
  // created there later.
  for (const auto& loop : loops_) UnregisterLoop(*loop);
}

// With 4 loops, a counter of 5 picks loop 1. Relaxed order is enough, since the counter publishes
// no other data.
asio::io_context& Loops::Next() { return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]; }

asio::io_context& Loops::ForKey(std::string_view key) { return *loops_[Fnv1a(key) % loops_.size()]; }

void Loops::Run() {
  std::vector<std::thread> threads;
  threads.reserve(loops_.size() - 1);
  for (size_t i = 1; i < loops_.size(); ++i) threads.emplace_back([io = loops_[i].get()] { io->run(); });
  loops_[0]->run();
  // The first loop ended: end the others too.
  Stop();
  for (auto& t : threads) t.join();
}

void Loops::Stop() {
  // A stopped io_context stays stopped until restart(), so a Run that follows Stop returns without
  // running handlers.
  for (const auto& loop : loops_) loop->stop();
}

}  // namespace signaling::async

/*
 * Bounds and shuts down a thread pool for blocking jobs.
 */
#include "async/blocking_pool.h"

namespace signaling::async {

BlockingPool::BlockingPool(size_t threads, size_t maxQueued) : maxQueued_(maxQueued), pool_(threads) {}

BlockingPool::~BlockingPool() {
  // Queued jobs may be dropped; join waits for running ones.
  pool_.stop();
  pool_.join();
}

void BlockingPool::Finish() {
  finished_.store(true);
  pool_.wait();
}

BlockingPool& BlockingPool::Default() {
  static BlockingPool pool(2, 64);
  return pool;
}

bool BlockingPool::acquire() {
  size_t current = queued_.load();
  do {
    // A failed exchange reloads current, so the limit is checked again on each attempt.
    if (current >= maxQueued_) return false;
  } while (!queued_.compare_exchange_weak(current, current + 1));
  return true;
}

}  // namespace signaling::async

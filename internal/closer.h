#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "internal/event.h"

namespace signaling {

// Closer is closed once; later calls to Close do nothing. Tasks wait for the
// closure with co_await closer.Wait().
class Closer {
 public:
  Closer() : event_(std::make_shared<OneShotEvent>()) {}

  void Close() { event_->Set(); }
  bool IsClosed() const { return event_->IsSet(); }
  boost::asio::awaitable<void> Wait() const {
    auto event = event_;  // stays alive while waiting even if the Closer goes
    co_await event->Wait();
  }
  OneShotEvent& Event() const { return *event_; }

 private:
  std::shared_ptr<OneShotEvent> event_;
};

// Flags is an atomic set of bits.
class Flags {
 public:
  explicit Flags(uint32_t value = 0) : value_(value) {}

  // Add returns true when at least one of the bits was not set before.
  bool Add(uint32_t bits) {
    uint32_t old = value_.fetch_or(bits, std::memory_order_acq_rel);
    return (old & bits) != bits;
  }
  // Remove returns true when at least one of the bits was set before.
  bool Remove(uint32_t bits) {
    uint32_t old = value_.fetch_and(~bits, std::memory_order_acq_rel);
    return (old & bits) != 0;
  }
  // Set returns true when the value changed.
  bool Set(uint32_t value) { return value_.exchange(value, std::memory_order_acq_rel) != value; }
  uint32_t Get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<uint32_t> value_;
};

}  // namespace signaling

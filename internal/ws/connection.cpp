/*
 * Supplies the wall-clock time and the read buffer that the Connection template uses.
 */
#include "internal/ws/connection.h"

namespace signaling::ws {

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace detail {

char* ReadBuffer() {
  // Allocated on a thread's first call and freed when the thread ends.
  thread_local std::unique_ptr<char[]> buffer(new char[kReadBufferSize]);
  return buffer.get();
}

}  // namespace detail
}  // namespace signaling::ws

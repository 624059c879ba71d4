#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "internal/error.h"

namespace signaling::pool {

// Buffer is a growable byte buffer. It is a std::string so that its
// content can be handed to writers and parsers without a copy.
using Buffer = std::string;

// Reader fills the span with up to its size bytes and returns how many it
// wrote; 0 means the end of the input.
using Reader = std::function<Result<size_t>(std::span<char>)>;

// BufferPool keeps emptied buffers for reuse, and 1024-byte copy buffers
// for ReadAll. Safe for concurrent use.
class BufferPool {
 public:
  // Buffers kept at most, and the largest capacity kept; larger buffers are
  // dropped instead of keeping their memory alive.
  static constexpr size_t kMaxPooled = 256;
  static constexpr size_t kMaxPooledCapacity = 1 << 20;
  static constexpr size_t kCopyBufferSize = 1024;

  BufferPool() = default;
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // Get returns an empty buffer.
  std::unique_ptr<Buffer> Get();
  // Put empties the buffer and keeps it for reuse.
  void Put(std::unique_ptr<Buffer> buffer);

  // ReadAll reads the whole input into a pooled buffer. On error the
  // buffer goes back to the pool and the reader's error is returned.
  Result<std::unique_ptr<Buffer>> ReadAll(const Reader& reader);

  // Number of buffers currently kept (for tests).
  size_t Pooled() const;

 private:
  std::unique_ptr<std::vector<char>> getCopyBuffer();
  void putCopyBuffer(std::unique_ptr<std::vector<char>> buffer);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::vector<std::unique_ptr<std::vector<char>>> copyBuffers_;
};

// ReaderFromString returns a reader over text that hands out at most chunk
// bytes per call (0: as many as fit). The text must outlive the reader.
Reader ReaderFromString(std::string_view text, size_t chunk = 0);

}  // namespace signaling::pool

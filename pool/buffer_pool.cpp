/*
 * Recycles heap buffers through two stacks under one mutex: strings that hold results and
 * fixed-size vectors used for copying. ReadAll borrows one of each, loops until the reader reports
 * 0, gives the vector back and hands the string to the caller, who can return it with Put. An
 * empty stack allocates and a full one drops the buffer.
 */
#include "pool/buffer_pool.h"

#include <algorithm>
#include <cstring>

namespace signaling::pool {

std::unique_ptr<Buffer> BufferPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!buffers_.empty()) {
      auto buffer = std::move(buffers_.back());
      buffers_.pop_back();
      return buffer;
    }
  }
  return std::make_unique<Buffer>();
}

void BufferPool::Put(std::unique_ptr<Buffer> buffer) {
  // clear() empties the string but keeps its allocation, so the limit is checked on capacity, not
  // size.
  if (!buffer || buffer->capacity() > kMaxPooledCapacity) return;
  buffer->clear();
  std::lock_guard lock(mu_);
  if (buffers_.size() < kMaxPooled) buffers_.push_back(std::move(buffer));
}

size_t BufferPool::Pooled() const {
  std::lock_guard lock(mu_);
  return buffers_.size();
}

std::unique_ptr<std::vector<char>> BufferPool::getCopyBuffer() {
  {
    std::lock_guard lock(mu_);
    if (!copyBuffers_.empty()) {
      auto buffer = std::move(copyBuffers_.back());
      copyBuffers_.pop_back();
      return buffer;
    }
  }
  return std::make_unique<std::vector<char>>(kCopyBufferSize);
}

void BufferPool::putCopyBuffer(std::unique_ptr<std::vector<char>> buffer) {
  std::lock_guard lock(mu_);
  if (copyBuffers_.size() < kMaxPooled) copyBuffers_.push_back(std::move(buffer));
}

Result<std::unique_ptr<Buffer>> BufferPool::ReadAll(const Reader& reader) {
  auto buffer = Get();
  auto copy = getCopyBuffer();
  while (true) {
    auto n = reader(std::span<char>(copy->data(), copy->size()));
    if (!n) {
      putCopyBuffer(std::move(copy));
      Put(std::move(buffer));
      return n.error();
    }
    if (*n == 0) break;
    // The clamp keeps a reader that reports more than the span holds from causing a read past the
    // copy buffer.
    buffer->append(copy->data(), std::min(*n, copy->size()));
  }
  putCopyBuffer(std::move(copy));
  return buffer;
}

Reader ReaderFromString(std::string_view text, size_t chunk) {
  // std::function can be copied, and all copies share this position.
  auto offset = std::make_shared<size_t>(0);
  return [text, chunk, offset](std::span<char> out) -> Result<size_t> {
    // The offset never passes text.size(), so the subtraction cannot wrap. Ten bytes with chunk 4
    // give 4, 4, 2, then 0.
    size_t n = std::min(out.size(), text.size() - *offset);
    if (chunk > 0) n = std::min(n, chunk);
    std::memcpy(out.data(), text.data() + *offset, n);
    *offset += n;
    return n;
  };
}

}  // namespace signaling::pool

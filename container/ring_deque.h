#pragma once

// RingDeque is a double-ended queue for queues that are empty most of the
// time: it holds nothing on the heap while empty, grows its one ring buffer
// by doubling when full, and gives the buffer back as soon as the last
// element leaves (pop_front, pop_back, clear). std::deque, in contrast,
// keeps a 512-byte block and its map even when empty.
//
//   RingDeque<MessagePtr> queue;      // 24 bytes, nothing allocated
//   queue.push_back(m);               // allocates room for 4
//   queue.push_front(first);
//   for (auto& x : queue) ...;        // front to back
//   queue.pop_front();                // the last one out frees the buffer
//
// Elements must be movable without throwing; pushing may throw
// std::bad_alloc, and then the deque is unchanged.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace signaling::container {

template <typename T>
class RingDeque {
  static_assert(std::is_nothrow_move_constructible_v<T>, "elements are moved when the ring grows");

 public:
  static constexpr size_t kInitialCapacity = 4;

  template <bool Const>
  class Iterator {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const T*, T*>;
    using reference = std::conditional_t<Const, const T&, T&>;
    using Owner = std::conditional_t<Const, const RingDeque, RingDeque>;

    Iterator() = default;
    Iterator(Owner* owner, size_t index) : owner_(owner), index_(index) {}
    // A mutable iterator converts to a const one.
    operator Iterator<true>() const { return Iterator<true>(owner_, index_); }

    reference operator*() const { return (*owner_)[index_]; }
    pointer operator->() const { return &(*owner_)[index_]; }
    Iterator& operator++() {
      ++index_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++index_;
      return old;
    }
    Iterator& operator--() {
      --index_;
      return *this;
    }
    Iterator operator--(int) {
      Iterator old = *this;
      --index_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.index_ == b.index_; }

   private:
    Owner* owner_ = nullptr;
    size_t index_ = 0;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;
  using value_type = T;
  using size_type = size_t;

  RingDeque() = default;
  RingDeque(const RingDeque&) = delete;
  RingDeque& operator=(const RingDeque&) = delete;
  RingDeque(RingDeque&& other) noexcept { swap(other); }
  RingDeque& operator=(RingDeque&& other) noexcept {
    if (this != &other) {
      clear();
      swap(other);
    }
    return *this;
  }
  ~RingDeque() { clear(); }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The number of elements the current buffer holds (0 while empty).
  size_t capacity() const { return capacity_; }

  T& operator[](size_t i) {
    assert(i < size_);
    return data_[wrap(head_ + i)];
  }
  const T& operator[](size_t i) const {
    assert(i < size_);
    return data_[wrap(head_ + i)];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  iterator begin() { return iterator(this, 0); }
  iterator end() { return iterator(this, size_); }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

  template <typename... Args>
  T& emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    T* slot = std::construct_at(&data_[wrap(head_ + size_)], std::forward<Args>(args)...);
    ++size_;
    return *slot;
  }
  template <typename... Args>
  T& emplace_front(Args&&... args) {
    if (size_ == capacity_) grow();
    uint32_t head = head_ == 0 ? capacity_ - 1 : head_ - 1;
    T* slot = std::construct_at(&data_[head], std::forward<Args>(args)...);
    head_ = head;
    ++size_;
    return *slot;
  }
  void push_back(T value) { emplace_back(std::move(value)); }
  void push_front(T value) { emplace_front(std::move(value)); }

  void pop_front() {
    assert(size_ > 0);
    std::destroy_at(&data_[head_]);
    head_ = wrap(head_ + 1);
    if (--size_ == 0) release();
  }
  void pop_back() {
    assert(size_ > 0);
    std::destroy_at(&data_[wrap(head_ + size_ - 1)]);
    if (--size_ == 0) release();
  }
  // clear destroys the elements and frees the buffer.
  void clear() {
    for (size_t i = 0; i < size_; ++i) std::destroy_at(&(*this)[i]);
    size_ = 0;
    release();
  }
  void swap(RingDeque& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }
  friend void swap(RingDeque& a, RingDeque& b) noexcept { a.swap(b); }

 private:
  size_t wrap(size_t i) const { return i >= capacity_ ? i - capacity_ : i; }

  void grow() {
    size_t capacity = capacity_ == 0 ? kInitialCapacity : size_t{capacity_} * 2;
    if (capacity > UINT32_MAX) throw std::bad_alloc();
    T* data = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      std::construct_at(&data[i], std::move(from));
      std::destroy_at(&from);
    }
    if (data_) std::allocator<T>().deallocate(data_, capacity_);
    data_ = data;
    capacity_ = static_cast<uint32_t>(capacity);
    head_ = 0;
  }
  void release() {
    if (data_) std::allocator<T>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  T* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

}  // namespace signaling::container

/*
 * Runs the same operations on RingDeque and on std::deque and compares the two after each step.
 * The scripted and move tests use a move-only element that counts itself, so a leaked or doubly
 * destroyed element shows up as a wrong count. The random test trades that check for a long run on
 * strings.
 */
#include "container/ring_deque.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace signaling::container {
namespace {

// Live counts every element that exists, to catch leaked or doubly
// destroyed ones.
struct Live {
  static inline int count = 0;
  explicit Live(int v) : value(std::make_unique<int>(v)) { ++count; }
  // The moved-from object still lowers the count in its own destructor, so construction by move
  // has to raise it.
  Live(Live&& other) noexcept : value(std::move(other.value)) { ++count; }
  // Without assignment, elements can be relocated only by constructing and destroying them, the
  // two events that are counted.
  Live& operator=(Live&&) = delete;
  ~Live() { --count; }
  std::unique_ptr<int> value;
};

// Dereferences each pointer, so it must not be used once elements have been moved out.
std::vector<int> contents(const RingDeque<Live>& d) {
  std::vector<int> out;
  for (const auto& x : d) out.push_back(*x.value);
  return out;
}

// Every sequence of operations leaves the same contents as std::deque, the
// ring wraps around both ends, and an emptied deque holds no buffer.
TEST(RingDequeTest, MatchesStdDequeAndFreesWhenEmpty) {
  enum Op { kPushBack, kPushFront, kPopFront, kPopBack, kClear };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  // Pops appear only where an element is present, since popping an empty std::deque is undefined.
  // In "wrap then grow", 0 to 2 go in, 0 and 1 leave, and 3 to 7 follow, so 2 to 7 remain.
  const std::vector<Case> cases = {
      {"back only", {kPushBack, kPushBack, kPushBack, kPushBack, kPushBack, kPushBack, kPopFront, kPopFront}},
      {"front only", {kPushFront, kPushFront, kPushFront, kPushFront, kPushFront, kPopBack, kPushFront}},
      {"wrap then grow",
       {kPushBack, kPushBack, kPushBack, kPopFront, kPopFront, kPushBack, kPushBack, kPushBack, kPushBack, kPushBack}},
      {"front into a wrapped ring", {kPushBack, kPushBack, kPopFront, kPushFront, kPushFront, kPushFront, kPushFront}},
      {"empty and refill", {kPushBack, kPopFront, kPushFront, kPopBack, kPushBack, kPushBack, kClear, kPushFront}},
      {"clear while empty", {kClear, kPushBack, kClear, kClear}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RingDeque<Live> d;
    std::deque<int> model;
    int next = 0;
    for (Op op : c.ops) {
      switch (op) {
        case kPushBack:
          // The increment waits for the model's push, so both containers receive the same number.
          d.push_back(Live(next));
          model.push_back(next++);
          break;
        case kPushFront:
          d.push_front(Live(next));
          model.push_front(next++);
          break;
        case kPopFront:
          d.pop_front();
          model.pop_front();
          break;
        case kPopBack:
          d.pop_back();
          model.pop_back();
          break;
        case kClear:
          d.clear();
          model.clear();
          break;
      }
      ASSERT_EQ(contents(d), std::vector<int>(model.begin(), model.end()));
      ASSERT_EQ(d.size(), model.size());
      ASSERT_EQ(d.empty(), model.empty());
      if (d.empty()) {
        EXPECT_EQ(d.capacity(), 0u);
      } else {
        EXPECT_EQ(*d.front().value, model.front());
        EXPECT_EQ(*d.back().value, model.back());
        EXPECT_GE(d.capacity(), d.size());
      }
      ASSERT_EQ(Live::count, static_cast<int>(model.size()));
    }
  }
  // Each d dies with its iteration, so leftovers such as the single element of "empty and refill"
  // must be gone.
  EXPECT_EQ(Live::count, 0);
}

TEST(RingDequeTest, RandomOperationsMatchStdDeque) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  RingDeque<std::string> d;
  std::deque<std::string> model;
  for (int i = 0; i < 20000; ++i) {
    // Biased towards growing, so that the ring reaches a few hundred.
    switch (rng() % 7) {
      case 0:
      case 1:
        d.push_back(std::to_string(i));
        model.push_back(std::to_string(i));
        break;
      case 2:
      case 3:
        d.push_front(std::to_string(i));
        model.push_front(std::to_string(i));
        break;
      case 4:
        if (!model.empty()) {
          d.pop_front();
          model.pop_front();
        }
        break;
      case 5:
        if (!model.empty()) {
          d.pop_back();
          model.pop_back();
        }
        break;
      case 6:
        // Case 6 comes up once in 7 steps and clears once in 100 of those, so about every 700
        // steps. Four pushes against two pops gain 2/7 element a step, about 200 between clears.
        if (rng() % 100 == 0) {
          d.clear();
          model.clear();
        }
        break;
    }
    ASSERT_EQ(d.size(), model.size());
    // Comparing everything is linear, so it is done only at some steps; the four-iterator form
    // also rejects different lengths.
    if (i % 97 == 0) ASSERT_TRUE(std::equal(d.begin(), d.end(), model.begin(), model.end())) << i;
  }
  ASSERT_TRUE(std::equal(d.begin(), d.end(), model.begin(), model.end()));
}

// Moving and swapping hand the buffer over; the source is left empty and
// usable, and the elements can be moved out through the iterators.
TEST(RingDequeTest, MoveSwapAndMoveOut) {
  {
    RingDeque<Live> a;
    for (int i = 0; i < 6; ++i) a.push_back(Live(i));
    a.pop_front();
    a.push_front(Live(-1));
    RingDeque<Live> b;
    b.swap(a);
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.capacity(), 0u);
    EXPECT_EQ(contents(b), (std::vector<int>{-1, 1, 2, 3, 4, 5}));

    RingDeque<Live> c(std::move(b));
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(contents(c), (std::vector<int>{-1, 1, 2, 3, 4, 5}));
    // Gives the assignment something to destroy: seven elements live before it, six after.
    a.push_back(Live(9));
    a = std::move(c);  // the old contents of a are destroyed
    EXPECT_EQ(contents(a), (std::vector<int>{-1, 1, 2, 3, 4, 5}));
    EXPECT_EQ(Live::count, 6);

    std::vector<Live> out;
    for (auto& x : a) out.push_back(std::move(x));
    // Twelve objects live here, six of them moved-from shells in a; clearing must destroy the
    // shells too.
    a.clear();
    EXPECT_EQ(out.size(), 6u);
    EXPECT_EQ(*out.back().value, 5);
    EXPECT_EQ(Live::count, 6);
  }
  EXPECT_EQ(Live::count, 0);
}

}  // namespace
}  // namespace signaling::container

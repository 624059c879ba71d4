#include "session/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <thread>

namespace signaling::session {
namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

TEST(RandomString, LengthAndAlphabet) {
  for (std::size_t n : {0, 1, 25, 26, 27, 32, 52, 100}) {
    SCOPED_TRACE(n);
    std::string s = RandomString(n);
    ASSERT_EQ(n, s.size());
    EXPECT_EQ(std::string::npos, s.find_first_not_of(kBase32)) << s;
  }
}

TEST(RandomString, ChunksOf128Bits) {
  // The 26th character of each chunk carries only the last 3 of 128 bits,
  // so it is one of 8 characters; the others vary over the whole alphabet.
  std::set<char> last, other;
  for (int i = 0; i < 200; ++i) {
    std::string s = RandomString(52);
    last.insert(s[25]);
    last.insert(s[51]);
    other.insert(s[0]);
  }
  for (char c : last) EXPECT_NE(std::string_view::npos, std::string_view("AEIMQUY4").find(c)) << c;
  EXPECT_GT(other.size(), 8u);
}

TEST(RandomString, Differs) {
  EXPECT_NE(RandomString(32), RandomString(32));
}

using Block = std::array<std::uint8_t, 16>;

Block Draw() {
  Block b{};
  EXPECT_TRUE(FillRandom(b));
  return b;
}

TEST(FillRandom, NoBlockRepeatsAcrossPoolRefills) {
  // Enough draws of several sizes to go through the per-thread pool many
  // times; a refill that hands out old or unfilled bytes shows as a repeat.
  std::set<Block> seen;
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(seen.insert(Draw()).second) << i;
    std::array<std::uint8_t, 7> odd{};
    EXPECT_TRUE(FillRandom(odd));
  }
  std::array<std::uint8_t, 4096> large{};
  ASSERT_TRUE(FillRandom(large));
  EXPECT_NE(large, decltype(large){});
}

TEST(FillRandom, ThreadsDrawDifferentBytes) {
  Block here = Draw();
  Block there{};
  std::thread([&] { there = Draw(); }).join();
  EXPECT_NE(here, there);
}

TEST(FillRandom, ForkedChildDoesNotRepeatParentBytes) {
  (void)Draw();  // the pool now holds bytes the parent has not used yet
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Block child{};
    bool ok = FillRandom(child);
    ssize_t n = ok ? write(fds[1], child.data(), child.size()) : -1;
    _exit(n == static_cast<ssize_t>(child.size()) ? 0 : 1);
  }
  close(fds[1]);
  Block child{};
  ASSERT_EQ(static_cast<ssize_t>(child.size()), read(fds[0], child.data(), child.size()));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(Draw(), child);
}

}  // namespace
}  // namespace signaling::session

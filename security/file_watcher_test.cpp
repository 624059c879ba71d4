/*
 * Checks FileWatcher with real files and real time: how many callbacks a change causes, that Close
 * drops a waiting one, and that a missing directory is reported. The first test is driven by a
 * table whose entries prepare a directory, change it while the watcher runs and state the expected
 * count. The sleeps are chosen around the default quiet period of 100 ms, shorter to stay within a
 * burst and longer to end it.
 */
#include "security/file_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "async/testing/run_loop.h"
#include "security/testing/test_certs.h"

namespace signaling::security {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::testing::RunLoop;
using async::testing::Sleep;
using async::testing::WaitUntil;
using testing::TempDir;

// One row of the table. setup runs before the watcher exists, so the files it writes are not
// counted; change runs as a coroutine beside the watcher.
struct WatchCase {
  const char* name;
  // Prepares the directory; returns the name to watch.
  std::function<std::string(const TempDir&)> setup;
  // Changes the files while the watcher runs.
  std::function<asio::awaitable<void>(const TempDir&)> change;
  // How many callbacks the change makes (after the quiet period).
  int expected;
};

std::string PlainFile(const TempDir& dir) {
  EXPECT_TRUE(testing::WriteFile(dir.File("cert.pem"), "one").ok());
  return dir.File("cert.pem");
}

// The watched name is a link, so the watcher's target is cert-1.pem while callbacks still report
// cert.pem.
std::string LinkedFile(const TempDir& dir) {
  EXPECT_TRUE(testing::WriteFile(dir.File("cert-1.pem"), "one").ok());
  std::filesystem::create_symlink(dir.File("cert-1.pem"), dir.File("cert.pem"));
  return dir.File("cert.pem");
}

TEST(FileWatcherTest, ChangesCallBackOncePerBurst) {
  const WatchCase cases[] = {
      {"three writes within 50 ms", PlainFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         // The writes start about 15 ms apart, well under 100 ms, so each one pushes the pending
         // callback back and only the last lets it run.
         for (int i = 0; i < 3; ++i) {
           EXPECT_TRUE(testing::WriteFile(dir.File("cert.pem"), "write " + std::to_string(i)).ok());
           co_await Sleep(15ms);
         }
       },
       1},
      {"replaced by a rename", PlainFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         // The rename shows up both as a new directory entry and as the removal of the old file.
         // Both carry the same path and so share one timer. The write to the temporary name
         // beforehand does not match.
         EXPECT_TRUE(testing::ReplaceFile(dir.File("cert.pem"), "renamed").ok());
         co_return;
       },
       1},
      {"deleted and created again", PlainFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         std::filesystem::remove(dir.File("cert.pem"));
         // Longer than the quiet period, so the removal gets its own callback before the file
         // returns; without the pause both would merge into one.
         co_await Sleep(300ms);
         EXPECT_TRUE(testing::WriteFile(dir.File("cert.pem"), "again").ok());
       },
       2},
      {"attributes only", PlainFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         ::chmod(dir.File("cert.pem").c_str(), 0600);
         // chmod raises only an attribute event, which handle drops. With no co_await in the body,
         // this statement is what makes the lambda a coroutine.
         co_return;
       },
       0},
      {"another file in the directory", PlainFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         EXPECT_TRUE(testing::WriteFile(dir.File("other.pem"), "x").ok());
         co_return;
       },
       0},
      {"link pointed at a new file, which then changes", LinkedFile,
       [](const TempDir& dir) -> asio::awaitable<void> {
         // Writing cert-2.pem does not count yet, since the link still leads to cert-1.pem. The
         // rename below gives the first callback, and the later write to cert-2.pem, by then the
         // target, gives the second.
         EXPECT_TRUE(testing::WriteFile(dir.File("cert-2.pem"), "two").ok());
         std::filesystem::create_symlink(dir.File("cert-2.pem"), dir.File("cert.tmp"));
         std::filesystem::rename(dir.File("cert.tmp"), dir.File("cert.pem"));
         co_await Sleep(300ms);
         EXPECT_TRUE(testing::WriteFile(dir.File("cert-2.pem"), "two, changed").ok());
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string filename = c.setup(dir);
    auto logger = std::make_shared<log::MemoryLogger>();
    RunLoop([&]() -> asio::awaitable<void> {
      // Shared with the callback, which the watcher holds and which may outlive this coroutine's
      // frame.
      auto calls = std::make_shared<std::vector<std::string>>();
      auto watcher = FileWatcher::Create(co_await asio::this_coro::executor, logger, filename,
                                         [calls](const std::string& name) { calls->push_back(name); });
      EXPECT_TRUE(watcher.ok());
      if (!watcher) co_return;
      co_await c.change(dir);
      // Nothing is called back within the quiet period after the change.
      co_await Sleep(400ms);
      EXPECT_EQ(static_cast<int>(calls->size()), c.expected) << logger->Text();
      // The callback gets the name passed to Create, even when the change was seen on the target
      // of a link.
      for (const auto& name : *calls) EXPECT_EQ(name, filename);
      (*watcher)->Close();
    });
  }
}

TEST(FileWatcherTest, NoCallbackAfterClose) {
  TempDir dir;
  std::string filename = PlainFile(dir);
  RunLoop([&]() -> asio::awaitable<void> {
    auto calls = std::make_shared<int>(0);
    auto watcher = FileWatcher::Create(co_await asio::this_coro::executor, log::StdLoggerPtr(), filename,
                                       [calls](const std::string&) { ++*calls; });
    EXPECT_TRUE(watcher.ok());
    if (!watcher) co_return;
    EXPECT_TRUE(testing::WriteFile(filename, "changed").ok());
    co_await Sleep(20ms);  // the change is seen, its callback waits
    (*watcher)->Close();
    // The callback would have been due about 80 ms after Close, so 300 ms is long enough to notice
    // one that was not dropped.
    co_await Sleep(300ms);
    EXPECT_EQ(*calls, 0);
  });
}

TEST(FileWatcherTest, MissingDirectoryFails) {
  RunLoop([&]() -> asio::awaitable<void> {
    auto watcher = FileWatcher::Create(co_await asio::this_coro::executor, log::StdLoggerPtr(),
                                       "/nonexistent-directory/cert.pem", [](const std::string&) {});
    EXPECT_FALSE(watcher.ok());
    if (watcher) co_return;
    // The directory is the first thing watched, so the error begins with its path rather than with
    // the file's.
    EXPECT_NE(watcher.error().Text().find("/nonexistent-directory"), std::string::npos) << watcher.error().Text();
  });
}

}  // namespace
}  // namespace signaling::security

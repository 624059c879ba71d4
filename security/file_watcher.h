#pragma once

// FileWatcher follows one file (possibly a symbolic link) through inotify
// and calls back once per burst of changes:
//
//   auto watcher = security::FileWatcher::Create(executor, logger, "/etc/ssl/cert.pem",
//                                                [](const std::string& name) { ... });
//   ...
//   watcher->Close();
//
// The directory of the file and the file it resolves to are watched, so a
// file replaced by a rename, a deleted and re-created file and a symbolic
// link pointed elsewhere are all noticed. The callback runs on the
// watcher's executor, never on another thread, and never after Close.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/task_group.h"
#include "internal/error.h"
#include "log/log.h"

namespace signaling::security {

class FileWatcher : public std::enable_shared_from_this<FileWatcher> {
 public:
  using Callback = std::function<void(const std::string& filename)>;
  static constexpr std::chrono::milliseconds kDefaultDeduplicate{100};

  // Create starts watching; a failure (no inotify, a directory that cannot
  // be watched) is returned and nothing is left running. A quiet period of
  // zero calls back at once for every change.
  static Result<std::shared_ptr<FileWatcher>> Create(boost::asio::any_io_executor executor,
                                                     std::shared_ptr<log::Logger> logger, std::string filename,
                                                     Callback callback,
                                                     std::chrono::milliseconds deduplicate = kDefaultDeduplicate);
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Close stops the task and closes inotify (any thread; twice is harmless).
  void Close();

  const std::string& Filename() const { return filename_; }

 private:
  enum class Op { kCreate, kWrite, kRemove, kRename, kOther };

  FileWatcher(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, std::string filename,
              Callback callback, std::chrono::milliseconds deduplicate);
  Status start();
  Status addWatch(const std::string& path);
  boost::asio::awaitable<void> run();
  void handle(const std::string& path, Op op);
  void trigger(const std::string& path);

  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string filename_;
  const Callback callback_;
  const std::chrono::milliseconds deduplicate_;
  std::shared_ptr<async::TaskGroup> tasks_;

  // The rest belongs to the executor (set up in start before the task runs).
  int fd_ = -1;
  std::unique_ptr<boost::asio::posix::stream_descriptor> stream_;
  std::string target_;                     // what filename_ resolves to
  std::map<int, std::string> watches_;     // inotify watch -> watched path
  std::map<std::string, std::shared_ptr<boost::asio::steady_timer>> timers_;  // pending callbacks per path
  bool closed_ = false;
};

}  // namespace signaling::security

/*
 * Turns inotify events about one file into calls of a callback. Create builds the watcher and
 * start adds watches on the file's directory, on the file it resolves to and, if different, on
 * that file's directory. The run task then reads events, gives each a path and a kind, and passes
 * them to handle, which decides whether they concern the watched file. trigger collects the
 * accepted changes of a path behind a timer, so that a burst ends in one call. The descriptor, the
 * watches, the timers and closed_ belong to the executor, which is why Close posts its work there.
 */
#include "security/file_watcher.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/loops.h"

namespace signaling::security {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The directory mask reports entries by name, including ones that appear or are renamed into
// place; the file mask follows the inode itself, wherever its links are.
constexpr uint32_t kDirectoryMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kFileMask = IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

// Resolves symbolic links; the path itself when it cannot be resolved (it
// may not exist right now).
std::string Resolve(const std::string& path) {
  std::error_code ec;
  auto resolved = fs::canonical(path, ec);
  if (ec) return fs::path(path).lexically_normal().string();
  return resolved.string();
}

// Works on the text only, so links stay unresolved: "/etc/./ssl//cert.pem" becomes
// "/etc/ssl/cert.pem".
std::string Clean(const std::string& path) { return fs::path(path).lexically_normal().string(); }

// A bare name such as "cert.pem" has no parent path, so the current directory is used.
std::string Directory(const std::string& path) {
  auto dir = fs::path(path).parent_path();
  return dir.empty() ? std::string(".") : dir.string();
}

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size check must come first: the subtraction is unsigned and would wrap for a text shorter
  // than the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::Create(asio::any_io_executor executor,
                                                         std::shared_ptr<log::Logger> logger, std::string filename,
                                                         Callback callback, std::chrono::milliseconds deduplicate) {
  // The constructor is private, so make_shared cannot be used. start runs separately because
  // shared_from_this needs an owning shared_ptr to exist already.
  std::shared_ptr<FileWatcher> watcher(new FileWatcher(async::SerialExecutor(executor), std::move(logger),
                                                       std::move(filename), std::move(callback), deduplicate));
  if (auto status = watcher->start(); !status.ok()) {
    watcher->Close();
    return status.error();
  }
  return watcher;
}

FileWatcher::FileWatcher(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, std::string filename,
                         Callback callback, std::chrono::milliseconds deduplicate)
    : executor_(std::move(executor)),
      logger_(std::move(logger)),
      filename_(std::move(filename)),
      callback_(std::move(callback)),
      deduplicate_(deduplicate),
      tasks_(async::TaskGroup::Create(logger_, "file watcher")) {}

FileWatcher::~FileWatcher() {
  // Once stream_ exists it owns fd_, so only one of the two may close the descriptor.
  if (stream_) {
    boost::system::error_code ec;
    stream_->close(ec);
  } else if (fd_ >= 0) {
    ::close(fd_);
  }
}

Status FileWatcher::start() {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return Error(std::string("could not create inotify watcher: ") + std::strerror(errno));
  stream_ = std::make_unique<asio::posix::stream_descriptor>(executor_, fd_);
  // The directory is watched before the name is resolved. A link moved between the two steps
  // therefore still leaves an event in the queue.
  if (auto status = addWatch(Directory(filename_)); !status.ok()) return status;
  target_ = Resolve(filename_);
  if (auto status = addWatch(target_); !status.ok()) return status;
  // inotify returns the same watch number for the same directory, so this may only rename an
  // entry. For "cert.pem" in /srv, the watch first stored as "." becomes "/srv", and its events
  // then carry paths comparable with target_.
  if (Directory(target_) != Directory(Clean(filename_))) {
    if (auto status = addWatch(Directory(target_)); !status.ok()) return status;
  }
  // Nothing else touches the watcher until the task runs on the executor.
  if (!tasks_->SpawnMember(executor_, shared_from_this(), &FileWatcher::run)) return Error("file watcher closed");
  return Ok();
}

// stat follows links, so a link to a directory counts as a directory. A path that does not exist
// gets the file mask and fails in inotify_add_watch, which makes start fail when the file is
// missing.
Status FileWatcher::addWatch(const std::string& path) {
  struct stat st {};
  bool directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int wd = inotify_add_watch(fd_, path.c_str(), directory ? kDirectoryMask : kFileMask);
  if (wd < 0) return Error(path + ": " + std::strerror(errno));
  watches_[wd] = directory ? Clean(path) : Resolve(path);
  return Ok();
}

void FileWatcher::Close() {
  tasks_->Stop();
  asio::post(executor_, [self = shared_from_this()] {
    // Set before the cancel, so that run, woken by the aborted wait, sees it and leaves its loop.
    // The descriptor itself is closed by the destructor.
    self->closed_ = true;
    for (auto& [path, timer] : self->timers_) timer->cancel();
    self->timers_.clear();
    if (self->stream_) {
      boost::system::error_code ec;
      self->stream_->cancel(ec);
    }
  });
}

asio::awaitable<void> FileWatcher::run() {
  // The bytes are read as inotify_event, hence the alignment. An event with the longest name takes
  // 16 + 256 = 272 bytes, so the buffer holds at least 60 of them.
  alignas(inotify_event) std::array<char, 16 * 1024> buffer;
  while (!closed_) {
    auto [ec] = co_await stream_->async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      LOGF(*logger_, "Error watching %s: %s", filename_.c_str(), ec.message().c_str());
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    // Reads until the non-blocking descriptor reports EAGAIN, then goes back to waiting.
    while (true) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          LOGF(*logger_, "Error watching %s: %s", filename_.c_str(), std::strerror(errno));
        }
        break;
      }
      if (n == 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        // Events vary in length: for "cert.pem" the name is padded to 16 bytes, so the step is 32.
        // It is taken before the checks below because they use continue.
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Events were lost, possibly some about this file, so a change is assumed.
        if (event->mask & IN_Q_OVERFLOW) {
          LOGF(*logger_, "Error watching %s: %s", filename_.c_str(), "event queue overflowed");
          trigger(Clean(filename_));
          continue;
        }
        // The kernel has dropped this watch, for example because its file was deleted; the number
        // must not be matched to the old path any more.
        if (event->mask & IN_IGNORED) {
          watches_.erase(event->wd);
          continue;
        }
        auto watched = watches_.find(event->wd);
        if (watched == watches_.end()) continue;
        std::string path = watched->second;
        // Only events from a directory watch carry a name; for a file watch the stored path is
        // already complete.
        if (event->len > 0) path = (fs::path(path) / event->name).string();
        Op op = Op::kOther;
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) {
          op = Op::kCreate;
        } else if (event->mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
          op = Op::kWrite;
        } else if (event->mask & (IN_DELETE | IN_DELETE_SELF)) {
          op = Op::kRemove;
        } else if (event->mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
          op = Op::kRename;
        }
        handle(path, op);
      }
    }
  }
}

void FileWatcher::handle(const std::string& path, Op op) {
  ASSERT_OWNER(executor_);
  if (op == Op::kOther) return;  // attribute changes and the like
  const std::string filename = Clean(filename_);
  if (op == Op::kRemove) {
    // Deleting a link does not count while its target remains: with cert.pem pointing to
    // cert-1.pem, only the removal of cert-1.pem gets past this check.
    if (path != target_) return;
    trigger(path);
    // After a replacement by rename the name already leads to the new file, and the watch moves to
    // it. If the file is gone, adding the watch fails and is logged, and the directory watch
    // reports its return.
    target_ = Resolve(filename_);
    if (auto status = addWatch(target_); !status.ok()) {
      LOGF(*logger_, "Error updating watcher after %s is deleted: %s", path.c_str(), status.error().c_str());
    }
    return;
  }
  struct stat st {};
  // lstat looks at the link itself. A path that is already gone, such as the old name of a renamed
  // file, is dropped quietly.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) LOGF(*logger_, "Could not lstat %s: %s", path.c_str(), std::strerror(errno));
    return;
  }
  if (S_ISLNK(st.st_mode)) {
    std::string resolved = Resolve(path);
    // Counts only if the watched name itself now leads elsewhere. The watch on the former target
    // stays, but its events no longer match target_ and are ignored.
    if (resolved != target_ && path == filename) {
      target_ = resolved;
      if (auto status = addWatch(target_); !status.ok()) {
        LOGF(*logger_, "Error watching %s: %s", filename_.c_str(), status.error().c_str());
      }
      trigger(path);
    }
    return;
  }
  if (path == filename || EndsWith(path, target_)) trigger(path);
}

void FileWatcher::trigger(const std::string& path) {
  ASSERT_OWNER(executor_);
  if (closed_) return;
  if (deduplicate_.count() <= 0) {
    callback_(filename_);
    return;
  }
  // Each path has its own timer. With a quiet period of 100 ms, changes at 0, 15 and 30 ms call
  // back once at about 130 ms, while a link and its target changing together call back separately.
  const std::string key = Clean(path);
  auto& timer = timers_[key];
  if (timer) {
    // A pending callback waits the full quiet period again; its earlier
    // wait ends as aborted.
    timer->expires_after(deduplicate_);
  } else {
    timer = std::make_shared<asio::steady_timer>(executor_, deduplicate_);
  }
  std::weak_ptr<FileWatcher> weak = weak_from_this();
  // The weak pointer keeps a pending timer from prolonging the watcher's life. A wait that had
  // already completed when the deadline moved still arrives without an error; it removes the
  // entry, and the later wait then finds nothing, so there is one call.
  timer->async_wait([weak, key, timer](boost::system::error_code ec) {
    auto self = weak.lock();
    if (!self || ec || self->closed_) return;
    auto it = self->timers_.find(key);
    if (it == self->timers_.end() || it->second != timer) return;
    // Removed before the call, so a change reported from then on starts a new timer.
    self->timers_.erase(it);
    self->callback_(self->filename_);
  });
}

}  // namespace signaling::security

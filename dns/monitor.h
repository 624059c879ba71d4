#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>

#include "async/task_group.h"
#include "internal/context.h"
#include "internal/error.h"
#include "internal/event.h"
#include "log/log.h"

namespace signaling::dns {

using IPList = std::vector<boost::asio::ip::address>;

// MonitorLookupFunc resolves a host name to its IP addresses. It runs on the
// monitor's strand and must not block: the default uses the asynchronous
// resolver of Asio.
using MonitorLookupFunc = std::function<boost::asio::awaitable<Result<IPList>>(std::string hostname)>;

class Monitor;
struct MonitorHost;

// MonitorEntry is one registration returned by Monitor::Add.
class MonitorEntry {
 public:
  // Callback receives the registration, all current addresses, and the
  // addresses added, kept and removed since the previous report.
  using Callback = std::function<void(const std::shared_ptr<MonitorEntry>& entry, const IPList& all,
                                      const IPList& added, const IPList& kept, const IPList& removed)>;

  MonitorEntry(std::string url, Callback callback) : url_(std::move(url)), callback_(std::move(callback)) {}

  const std::string& URL() const { return url_; }

 private:
  friend class Monitor;

  std::string url_;
  Callback callback_;
  // The host this registration belongs to; cleared by Remove. Weak, as
  // the host holds its registrations.
  std::atomic<std::weak_ptr<MonitorHost>> host_;
  // Set once the registration was told the host's addresses; a new
  // registration of a host that is already known is told at the next pass.
  bool reported_ = false;  // only touched on the monitor's strand
};

// Monitor resolves registered host names periodically and reports, per
// registration, which addresses appeared, stayed and disappeared. Lookups
// and callbacks run on the monitor's own strand, never under a lock; a
// callback may call Add and Remove. IP literals are reported once and never
// looked up.
class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using Clock = std::chrono::steady_clock;

  // NewMonitor never fails. An interval that is not positive becomes one
  // second; without a lookup function the system resolver is used.
  static std::shared_ptr<Monitor> NewMonitor(boost::asio::any_io_executor executor,
                                             std::shared_ptr<log::Logger> logger, Clock::duration interval,
                                             MonitorLookupFunc lookup = {});

  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Start starts the monitor's task in its task group; calling it again
  // does nothing.
  Status Start();
  // Stop asks the task to end (and stops its group, which cuts a running
  // lookup short) and returns at once; no callback runs once Stopped() is
  // set.
  void Stop();
  // Set when the task has ended.
  OneShotEvent& Stopped() { return *stopped_; }
  // The group that runs the monitor's task.
  async::TaskGroup& Tasks() { return *tasks_; }

  // Add registers a URL ("scheme://host:port/path", "host:port" or a bare
  // host name) and returns the registration; only the host name is
  // monitored. An unparsable URL is an error and nothing is registered.
  Result<std::shared_ptr<MonitorEntry>> Add(std::string_view url, MonitorEntry::Callback callback);
  // Remove unregisters; removing twice is harmless. After it returns, the
  // callback is not called again (unless a call is already running).
  void Remove(const std::shared_ptr<MonitorEntry>& entry);

  // WaitForTicker completes once the task waits for its periodic ticker
  // (used by tests to know the monitor is idle between passes).
  boost::asio::awaitable<Status> WaitForTicker(Context ctx);

  // CheckHostnames runs one pass on the calling coroutine; the task calls
  // it on every tick.
  boost::asio::awaitable<void> CheckHostnames();

  Clock::duration Interval() const { return interval_; }
  // The strand on which the task, lookups and callbacks run.
  const boost::asio::strand<boost::asio::any_io_executor>& Executor() const { return strand_; }
  size_t HostCount() const;

 private:
  Monitor(boost::asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, Clock::duration interval,
          MonitorLookupFunc lookup);

  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> checkHost(const std::shared_ptr<MonitorHost>& host);
  void signal(boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>& channel);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<log::Logger> logger_;
  Clock::duration interval_;
  MonitorLookupFunc lookup_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<MonitorHost>, std::less<>> hostnames_;

  std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> tickerWaiting_{false};
  std::shared_ptr<OneShotEvent> stopped_ = std::make_shared<OneShotEvent>();
  // Wakes an idle task when hosts are added or a stop is requested.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  // Cuts the wait for the next tick short when a stop is requested.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> stop_;
};

// SplitHostPort splits "host:port" or "[v6]:port"; false when there is no
// port (or the text is malformed).
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace signaling::dns

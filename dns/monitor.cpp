/*
 * Keeps one record per host name, resolves the names in passes on a strand and tells each
 * registration what changed. Add and Remove edit the map under the mutex, while run() sleeps as
 * long as the map is empty and otherwise starts a pass per interval. A pass copies the host list,
 * and checkHost compares each lookup with the addresses stored in the record before it calls the
 * callbacks. Locks are held only for copying and editing, not across a suspension or a callback.
 */
#include "dns/monitor.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

namespace signaling::dns {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// One monitored host name, shared by all registrations of it.
struct MonitorHost {
  std::string hostname;
  std::optional<asio::ip::address> hostIP;  // set when the name is an IP literal
  IPList ips;                               // addresses of the last pass (strand only)
  std::vector<std::shared_ptr<MonitorEntry>> entries;  // guarded by Monitor::mu_
};

namespace {

// Keeps the first of equal addresses and the order of the rest: A, B, A becomes A, B. The search
// is quadratic, which suits short address lists.
IPList Unique(IPList in) {
  IPList out;
  out.reserve(in.size());
  for (auto& ip : in) {
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  return out;
}

MonitorLookupFunc DefaultLookup(asio::any_io_executor executor) {
  // The coroutine reads executor through this closure, not from its own frame, so the function
  // object must outlive the call; the monitor keeps it in lookup_.
  return [executor](std::string host) -> asio::awaitable<Result<IPList>> {
    asio::ip::tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error("lookup " + host + ": " + ec.message());
    IPList ips;
    for (const auto& r : results) ips.push_back(r.endpoint().address());
    co_return Unique(std::move(ips));
  };
}

}  // namespace

// Writes host and port only on success. For "[::1]:443" the bracket closes at index 4, so the host
// is the 3 characters from index 1 and the port starts at index 6. Both parts are plain text here:
// either may be empty, and the port is not checked for digits.
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  std::string_view h, p;
  if (!hostport.empty() && hostport.front() == '[') {
    auto end = hostport.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return false;
    h = hostport.substr(1, end - 1);
    p = hostport.substr(end + 2);
    if (p.find(':') != std::string_view::npos) return false;
  } else {
    // The last colon is the candidate separator. In "2001:db8::9" the part before it still
    // contains colons, so the text is refused and Add takes it whole as the name.
    auto colon = hostport.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = hostport.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 address
    p = hostport.substr(colon + 1);
  }
  host.assign(h);
  port.assign(p);
  return true;
}

// The constructor is private, which rules out make_shared; shared ownership is needed because
// Start calls shared_from_this().
std::shared_ptr<Monitor> Monitor::NewMonitor(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger,
                                             Clock::duration interval, MonitorLookupFunc lookup) {
  return std::shared_ptr<Monitor>(new Monitor(std::move(executor), std::move(logger), interval, std::move(lookup)));
}

// Members initialise in declaration order, and this relies on it: the default lookup uses strand_,
// and the task group uses logger_ after the parameter was moved from. The channels have room for
// one signal, so one sent while nobody is receiving is kept.
Monitor::Monitor(asio::any_io_executor executor, std::shared_ptr<log::Logger> logger, Clock::duration interval,
                 MonitorLookupFunc lookup)
    : strand_(asio::make_strand(executor)),
      logger_(logger ? std::move(logger) : log::StdLoggerPtr()),
      interval_(interval > Clock::duration::zero() ? interval : std::chrono::seconds(1)),
      lookup_(lookup ? std::move(lookup) : DefaultLookup(strand_)),
      tasks_(async::TaskGroup::Create(logger_, "DNS monitor")),
      wake_(strand_, 1),
      stop_(strand_, 1) {}

Monitor::~Monitor() = default;

size_t Monitor::HostCount() const {
  std::lock_guard lock(mu_);
  return hostnames_.size();
}

void Monitor::signal(asio::experimental::concurrent_channel<void(boost::system::error_code)>& channel) {
  // A full channel already holds a wake-up; nothing more is needed.
  (void)channel.try_send(boost::system::error_code{});
}

Status Monitor::Start() {
  if (started_.exchange(true)) return Ok();
  // Refused only when Stop came first, which has set Stopped() already.
  (void)tasks_->SpawnMember(strand_, shared_from_this(), &Monitor::run);
  return Ok();
}

void Monitor::Stop() {
  // Set before the signals, because run() reads the flag again after each wait.
  stopRequested_ = true;
  // Claiming started_ keeps a later Start from spawning a task. No run() exists to set the event
  // in that case, so it is set here.
  if (!started_.exchange(true)) {
    tasks_->Stop();
    stopped_->Set();
    return;
  }
  signal(wake_);
  signal(stop_);
  tasks_->Stop();
}

asio::awaitable<void> Monitor::run() {
  // However the task ends (asked to, or cancelled by its group in the
  // middle of a pass), Stopped() tells.
  struct StoppedOnExit {
    OneShotEvent& stopped;
    ~StoppedOnExit() { stopped.Set(); }
  } stoppedOnExit{*stopped_};
  asio::steady_timer ticker(strand_);
  auto next = Clock::now() + interval_;
  while (true) {
    bool waited = false;
    // The count is checked again after each wake-up, since the channel may hold an old signal or
    // the new host may already be removed.
    while (!stopRequested_ && HostCount() == 0) {
      waited = true;
      co_await wake_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
    if (stopRequested_) break;
    if (waited) {
      // A host name was added to an idle monitor: resolve it at once.
      next = Clock::now() + interval_;
    } else {
      tickerWaiting_ = true;
      ticker.expires_at(next);
      // With as_tuple neither side throws, so whichever finishes first ends the wait and the other
      // is cancelled.
      co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                stop_.async_receive(asio::as_tuple(asio::use_awaitable)));
      if (stopRequested_) break;
      // Advancing from the planned time avoids drift, and ticks missed in a long pass are dropped.
      // With a 10 s interval, a pass from 100 to 125 leaves next at 110: the timer fires at once,
      // next becomes 120, which is past, and so 135.
      next += interval_;
      if (auto now = Clock::now(); next < now) next = now + interval_;
    }
    co_await CheckHostnames();
  }
}

Result<std::shared_ptr<MonitorEntry>> Monitor::Add(std::string_view url, MonitorEntry::Callback callback) {
  std::string hostport(url);
  if (url.find("://") != std::string_view::npos) {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return Error("parse " + log::Quote(url) + ": " + parsed.error().message());
    // Keeps the brackets and port, as in "[2001:db8::7]:8080", which SplitHostPort then takes
    // apart.
    hostport = std::string(parsed->encoded_host_and_port());
  }
  std::string hostname, port;
  if (!SplitHostPort(hostport, hostname, port)) {
    hostname = hostport;
    // A bracketed IPv6 address without a port.
    if (hostname.size() >= 2 && hostname.front() == '[' && hostname.back() == ']') {
      hostname = hostname.substr(1, hostname.size() - 2);
    }
  }

  auto entry = std::make_shared<MonitorEntry>(std::string(url), std::move(callback));
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    auto it = hostnames_.find(hostname);
    if (it == hostnames_.end()) {
      auto host = std::make_shared<MonitorHost>();
      host->hostname = hostname;
      boost::system::error_code ec;
      auto ip = asio::ip::make_address(hostname, ec);
      if (!ec) host->hostIP = ip;
      it = hostnames_.emplace(hostname, std::move(host)).first;
      // The task sleeps on wake_ only while the map is empty, so only the first host needs a
      // signal; later ones wait for the next tick.
      wake = hostnames_.size() == 1;
    }
    // Done under the same lock as the insertion below, so a pass that copies the entries does not
    // mistake a new one for a removed one.
    entry->host_.store(std::weak_ptr<MonitorHost>(it->second));
    it->second->entries.push_back(entry);
  }
  if (wake) signal(wake_);
  return entry;
}

void Monitor::Remove(const std::shared_ptr<MonitorEntry>& entry) {
  if (!entry) return;
  // The exchange lets only one of several Remove calls get the host. Clearing it first also makes
  // a pass that has already copied the entries skip this one.
  auto host = entry->host_.exchange(std::weak_ptr<MonitorHost>()).lock();
  if (!host) return;
  std::lock_guard lock(mu_);
  auto& entries = host->entries;
  entries.erase(std::remove(entries.begin(), entries.end(), entry), entries.end());
  // The last registration takes the host with it, which ends its lookups and lets the task go idle
  // once the map is empty.
  if (entries.empty()) {
    auto it = hostnames_.find(host->hostname);
    if (it != hostnames_.end() && it->second == host) hostnames_.erase(it);
  }
}

asio::awaitable<Status> Monitor::WaitForTicker(Context ctx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Polls every millisecond, as the flag has no notification. It is tested before the context, so
  // a cancelled context still gives Ok if the flag is set.
  while (!tickerWaiting_) {
    if (auto err = ctx.Err()) co_return *err;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Ok();
}

asio::awaitable<void> Monitor::CheckHostnames() {
  // The copied pointers keep hosts alive if they are removed during the pass, and checkHost's
  // reference parameter stays valid in this frame while it is suspended.
  std::vector<std::shared_ptr<MonitorHost>> hosts;
  {
    std::lock_guard lock(mu_);
    hosts.reserve(hostnames_.size());
    for (auto& [name, host] : hostnames_) hosts.push_back(host);
  }
  for (auto& host : hosts) {
    if (stopRequested_) break;
    auto check = checkHost(host);
    co_await std::move(check);
  }
}

asio::awaitable<void> Monitor::checkHost(const std::shared_ptr<MonitorHost>& host) {
  const IPList previous = host->ips;
  // Starting from the previous list means a failed lookup changes nothing, yet new registrations
  // still receive the last known addresses.
  IPList current = previous;
  IPList added, kept, removed;
  if (host->hostIP) {
    // Only the first pass adds the literal; later ones find it in the previous list and report no
    // change.
    if (previous.empty()) current = added = {*host->hostIP};
  } else {
    auto lookup = lookup_(host->hostname);
    auto result = co_await std::move(lookup);
    // Stop may have come during the lookup; leaving here skips both the stored list and the
    // callbacks.
    if (stopRequested_) co_return;
    if (!result) {
      LOGF(*logger_, "Could not lookup %s: %s", host->hostname.c_str(), result.error().c_str());
    } else {
      IPList ips = Unique(std::move(*result));
      std::vector<bool> used(ips.size(), false);
      // With previous {1, 2} and a lookup of {2, 3}, 1 is removed, 2 kept and 3 added. The current
      // list is kept followed by added, so a mere reordering has no effect.
      for (const auto& ip : previous) {
        bool found = false;
        for (size_t i = 0; i < ips.size(); ++i) {
          if (!used[i] && ips[i] == ip) {
            used[i] = found = true;
            break;
          }
        }
        (found ? kept : removed).push_back(ip);
      }
      for (size_t i = 0; i < ips.size(); ++i) {
        if (!used[i]) added.push_back(ips[i]);
      }
      current = kept;
      current.insert(current.end(), added.begin(), added.end());
    }
  }
  host->ips = current;
  const bool changed = !added.empty() || !removed.empty();

  std::vector<std::shared_ptr<MonitorEntry>> entries;
  {
    std::lock_guard lock(mu_);
    // Callbacks run over a copy, so they may call Add and Remove, which lock the mutex and change
    // the list.
    entries = host->entries;
  }
  for (const auto& entry : entries) {
    if (entry->host_.load().lock() != host) continue;  // removed meanwhile
    if (!entry->reported_) {
      // Registrations that never heard of this host get the whole list.
      if (current.empty()) {
        // There is nothing to tell yet, but the mark sends the registration down the ordinary
        // path, where the first addresses to appear arrive as added.
        entry->reported_ = true;
        continue;
      }
      entry->reported_ = true;
      entry->callback_(entry, current, current, {}, {});
    } else if (changed) {
      entry->callback_(entry, current, added, kept, removed);
    }
  }
}

}  // namespace signaling::dns

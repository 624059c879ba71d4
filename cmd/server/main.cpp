// The signaling server program.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "async/blocking_pool.h"
#include "async/loops.h"
#include "async/task_group.h"
#include "cmd/server/flags.h"
#include "cmd/server/libraries.h"
#include "cmd/server/signals.h"
#include "cmd/server/metrics.h"
#include "cmd/server/profiles.h"
#include "config/config.h"
#include "internal/context.h"
#include "internal/http/server.h"
#include "log/log.h"
#include "async/events/events.h"
#include "metrics/registry.h"
#include "server/hub.h"
#include "server/backend_server.h"
#include "dns/monitor.h"
#include "etcd/etcd_client.h"
#include "grpc/clients.h"
#include "grpc/server.h"
#include "internal/strings.h"
#include "sfu/janus/janus_sfu.h"
#include "sfu/metrics.h"
#include "sfu/proxy/proxy_sfu.h"

#ifndef SIGNALING_VERSION
#define SIGNALING_VERSION "unknown"
#endif

namespace signaling {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

const char* const kVersion = SIGNALING_VERSION;

// Clang defines __GNUC__ as well, so its own macro has to be tested first; with the branches
// swapped a clang build would report itself as gcc. Name and version are joined without a blank.
std::string ToolchainVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc") + __VERSION__;
#else
  return "unknown";
#endif
}

// Logs under the caller's file and line and ends the process with status 1. std::_Exit runs no
// destructors and no atexit handlers, so Teardown and the profile writing in Main are skipped.
// Code after a FATAL check can rely on the checked result being good.
[[noreturn]] void Fatal(const char* file, int line, const std::string& message) {
  log::StdLogger().Printf(file, line, "%s", message.c_str());
  std::_Exit(1);
}
#define FATAL(...) Fatal(__FILE__, __LINE__, log::Sprintf(__VA_ARGS__))

// Listeners holds the listeners opened by the program, so that a scheduled
// shutdown can close all of them.
class Listeners {
 public:
  explicit Listeners(log::Logger& logger) : logger_(logger) {}

  void Add(std::shared_ptr<http::Listener> listener) {
    std::lock_guard lock(mu_);
    listeners_.push_back(std::move(listener));
  }

  void Close() {
    // Closing goes to the listeners' loop: not under the lock.
    std::vector<std::shared_ptr<http::Listener>> listeners;
    {
      std::lock_guard lock(mu_);
      listeners = listeners_;
    }
    for (const auto& l : listeners) {
      // A listener that fails to close is logged and the others are still closed. StopTasks calls
      // this again after a scheduled shutdown, so a listener can be closed twice.
      Status s = l->Close();
      if (!s.ok()) LOGF(logger_, "Error closing listener %s: %s", l->Address().c_str(), s.error().c_str());
    }
  }

 private:
  log::Logger& logger_;
  std::mutex mu_;
  std::vector<std::shared_ptr<http::Listener>> listeners_;
};

// Raises the limit of open files to the hard limit, so that the server can
// hold as many connections as the system allows.
void RaiseFileLimit() {
  // A failed getrlimit or setrlimit leaves the limit as it was and start-up goes on. Example: a
  // soft limit of 1024 under a hard limit of 4096 becomes 4096; equal limits are left alone.
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// What wakes the main loop. Signals post kReload, kShutdown and kInterrupt through Main, the hub's
// shutdown event posts kAllClientsGone, and WatchBackendStorage posts kFatal. kShutdown is the
// gentle one: it closes the listeners and leaves the program running until the clients are gone.
enum class Event { kReload, kShutdown, kInterrupt, kAllClientsGone, kFatal };

// Holds the parts of the server and drives their life: Main constructs it, spawns Run on the main
// loop and calls Teardown after the loops have stopped. Run creates the parts one after another,
// waits for events and ends with StopTasks. The member pointers stay null until Run reaches them,
// which is why the stopping code tests them.
class Program {
 public:
  // Members are initialised in the order of their declaration, not of this list: io_ is declared
  // before mainEvents_, which is built on it. The channel buffers eight events that nobody has
  // received yet.
  Program(async::Loops& loops, std::string configFile, config::Config config)
      : loops_(loops),
        io_(loops.Main()),
        configFile_(std::move(configFile)),
        config_(std::move(config)),
        mainEvents_(io_, 8),
        tasks_(async::TaskGroup::Create(log::StdLoggerPtr(), "program")),
        listeners_(log::StdLogger()) {}

  // Run performs the start-up after the configuration was read and then the
  // main loop; it returns when the program should stop.
  asio::awaitable<void> Run(Context root) {
    // Set before anything else, because ServeListener, WatchBackendStorage, ReleaseMemoryLoop and
    // StopTasks read root_ for their logger or for cancellation.
    root_ = root;
    auto& logger = root.Logger();
    LOGF(logger, "Using a maximum of %d CPUs", static_cast<int>(Threads()));
    metrics::RegisterAll(cmd::ServerCollectors());

    auto natsUrl = config::GetStringOptionWithEnv(config_, "nats", "url");
    std::string url = natsUrl.ok() && !natsUrl->empty() ? *natsUrl : std::string("nats://127.0.0.1:4222");
    // The executor must outlive the coroutine, which takes it by reference.
    asio::any_io_executor executor = io_.get_executor();
    auto eventsOp = events::NewAsyncEvents(root, executor, url);
    auto events = co_await std::move(eventsOp);
    if (!events.ok()) FATAL("Could not create async events client: %s", events.error().c_str());
    bus_ = *events;

    dnsMonitor_ = dns::Monitor::NewMonitor(executor, root.LoggerPtr(), std::chrono::seconds(1));
    if (Status s = dnsMonitor_->Start(); !s.ok()) FATAL("Could not start DNS monitor: %s", s.error().c_str());

    auto etcdClient = etcd::NewClient(executor, root, config_, "mcu");
    if (!etcdClient.ok()) FATAL("Could not create etcd client: %s", etcdClient.error().c_str());
    etcd_ = *etcdClient;

    auto grpcServer = grpc::Server::Create(executor, root, config_, kVersion);
    if (!grpcServer.ok()) FATAL("Could not create RPC server: %s", grpcServer.error().c_str());
    grpcServer_ = *grpcServer;
    const std::string serverId = grpc::NewServerId();
    grpcServer_->SetServerId(serverId);
    tasks_->SpawnMember(io_.get_executor(), grpcServer_, &grpc::Server::Run);

    grpc::Clients::Options clientOptions;
    clientOptions.serverId = serverId;
    auto grpcClients = grpc::Clients::Create(executor, root, config_, etcd_, dnsMonitor_, kVersion, clientOptions);
    if (!grpcClients.ok()) FATAL("Could not create RPC clients: %s", grpcClients.error().c_str());
    grpcClients_ = *grpcClients;

    router_ = std::make_shared<http::Router>();

    auto hub = server::Hub::Create(io_, root, config_, bus_, etcd_, router_, kVersion);
    if (!hub.ok()) FATAL("Could not create hub: %s", hub.error().c_str());
    hub_ = *hub;
    hub_->SetRoomLoop([&loops = loops_](std::string_view key) -> asio::any_io_executor {
      return loops.ForKey(key).get_executor();
    });
    // Posting moves the reaction into the main loop below; the callback itself stops nothing, so
    // the hub is not stopped from inside its own event.
    hub_->ShutdownEvent().OnSet([this] { Post(Event::kAllClientsGone); });
    hub_->SetCluster(grpcClients_);
    if (Status s = co_await grpcClients_->WaitForInitialized(root); !s.ok()) {
      FATAL("Could not initialize RPC clients: %s", s.error().c_str());
    }
    grpcServer_->SetHub(hub_, io_.get_executor());

    // Can last as long as the media server is unreachable. The HTTP listeners are opened further
    // down, so they accept no client before this returns, and until then SelectMcu is the one
    // receiver of mainEvents_.
    co_await SelectMcu(root);

    tasks_->SpawnMember(io_.get_executor(), hub_, &server::Hub::Run);
    tasks_->Spawn(io_.get_executor(), WatchBackendStorage());

    // The backend server registers its routes here.
    auto backendServer = server::BackendServer::Create(root, config_, hub_, kVersion);
    if (!backendServer.ok()) FATAL("Could not create backend server: %s", backendServer.error().c_str());
    backendServer_ = *backendServer;
    if (backendServer_->Debug()) {
      // Both CPU callbacks share one Profiles object, so that the stop acts on the profile the
      // start began. The shared pointer in the callbacks keeps it alive for as long as they are
      // held.
      auto profiles = std::make_shared<Profiles>();
      backendServer_->SetDebugProfiles({[profiles](const std::string& file) { return profiles->StartCpu(file); },
                                        [profiles] { profiles->StopCpu(); }, [] { return Profiles::HeapSample(); }});
    }
    if (Status s = backendServer_->Start(*router_); !s.ok()) FATAL("Could not start backend server: %s", s.error().c_str());

    StartListeners(logger);
    tasks_->Spawn(io_.get_executor(), ReleaseMemoryLoop());

    // Main loop.
    for (;;) {
      error_code ec;
      Event event = co_await mainEvents_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      // An error means that the wait was cancelled or the channel delivers no more; the program
      // then stops as it does after an interrupt.
      if (ec) break;
      // The events that end the program are tested before the switch, because a break inside the
      // switch leaves the switch and not the loop.
      if (event == Event::kAllClientsGone) {
        LOGF(logger, "All clients disconnected, shutting down");
        break;
      }
      if (event == Event::kInterrupt) {
        LOGF(logger, "Interrupted");
        break;
      }
      if (event == Event::kFatal) {
        // The failure was logged where it happened.
        exitCode_ = 1;
        break;
      }
      switch (event) {
        case Event::kAllClientsGone:
        case Event::kInterrupt:
        case Event::kFatal:
          break;
        case Event::kReload: {
          LOGF(logger, "Received SIGHUP, reloading %s", configFile_.c_str());
          // Reading the file is blocking work: not on the loop.
          auto cfg = co_await async::BlockingPool::Default().Run([file = configFile_] { return config::Config::Load(file); });
          if (!cfg.ok()) {
            LOGF(logger, "Could not read configuration from %s: %s", configFile_.c_str(), cfg.error().c_str());
            break;
          }
          // Replaced after the new file has loaded, so a broken file leaves the running
          // configuration in force. StartListeners ran once, so a changed listen address or
          // timeout takes effect with the next start.
          config_ = std::move(*cfg);
          hub_->Reload(config_);
          if (backendServer_) backendServer_->Reload(config_);
          if (grpcClients_) co_await grpcClients_->Reload(config_);
          break;
        }
        case Event::kShutdown:
          LOGF(logger, "Received SIGUSR1, scheduling server to shutdown");
          // ScheduleShutdown has to set its flag before the listeners close: ServeListener takes a
          // closed listener for a fatal error unless shutdownScheduled_ or stopping_ is set. The
          // loop then goes on until the hub reports that the clients are gone.
          ScheduleShutdown();
          listeners_.Close();
          break;
      }
    }
    co_await StopTasks();
  }

  // SelectMcu picks the media layer that [mcu] names and starts it. A media
  // server that cannot be reached is tried again with a growing delay
  // (signals meanwhile: SIGHUP re-reads the configuration, SIGUSR1 retries
  // at once) until it starts or the configuration disables it.
  asio::awaitable<void> SelectMcu(Context root) {
    using namespace asio::experimental::awaitable_operators;
    auto& logger = root.Logger();
    std::string type, url;
    // Refreshes type and url from config_, at first and after each reload. A url without a type
    // means janus. Type janus without a url clears the type, and an empty type makes SelectMcu
    // return without a media layer. For type proxy the url may be empty.
    auto read = [&] {
      auto u = config::GetStringOptionWithEnv(config_, "mcu", "url");
      url = u.ok() ? *u : std::string();
      type = config_.GetStringOr("mcu", "type", "");
      if (type.empty() && !url.empty()) {
        LOGF(logger, "WARNING: Old-style MCU configuration detected with url but no type, defaulting to type %s",
             "janus");
        type = "janus";
      } else if (type == "janus" && url.empty()) {
        LOGF(logger, "WARNING: Old-style MCU configuration detected with type but no url, disabling");
        type.clear();
      }
    };
    read();
    if (type.empty()) co_return;
    std::chrono::seconds delay(1);
    std::shared_ptr<sfu::Sfu> mcu;
    while (!mcu) {
      if (type != "janus" && type != "proxy") FATAL("Unsupported MCU type: %s", type.c_str());
      Status started = Ok();
      Result<std::shared_ptr<sfu::Sfu>> created = Error("no media layer");
      if (Status s = sfu::RegisterMediaMetrics(type, cmd::ServerMediaMetricGroups()); !s.ok()) {
        FATAL("Could not register the %s MCU metrics: %s", type.c_str(), s.error().c_str());
      }
      if (type == "proxy") {
        sfu::proxy::ProxySfuOptions options;
        options.loopFor = [&loops = loops_](std::string_view key) -> asio::any_io_executor {
          return loops.ForKey(key).get_executor();
        };
        auto proxy = sfu::proxy::ProxySfu::Create(root, io_.get_executor(), config_, etcd_, grpcClients_,
                                                  dnsMonitor_, std::move(options));
        // Bad token settings or proxy lists do not get better by waiting.
        if (!proxy.ok()) FATAL("Could not create %s MCU: %s", type.c_str(), proxy.error().c_str());
        created = std::shared_ptr<sfu::Sfu>(*proxy);
      } else {
        auto janus = co_await sfu::janus::JanusSfu::Create(root, loops_.ForKey(url).get_executor(), url, config_);
        if (janus.ok()) {
          created = std::shared_ptr<sfu::Sfu>(*janus);
        } else {
          // A janus failure, unlike a proxy one, is treated as passing: the error is kept in
          // created and leads to the retry below.
          created = janus.error();
        }
      }
      if (!created.ok()) {
        started = created.error();
      } else if (started = co_await (*created)->Start(root); !started.ok()) {
        LOGF(logger, "Could not create %s MCU: %s", type.c_str(), started.error().c_str());
        // Stops the half-started layer before it is dropped; the next round creates a new one.
        co_await (*created)->Stop();
      } else {
        mcu = *created;
        break;
      }
      LOGF(logger, "Could not initialize %s MCU (%s) will retry in %s", type.c_str(), started.error().c_str(),
           FormatDuration(delay).c_str());
      asio::steady_timer timer(io_, delay);
      // Whichever finishes first cancels the other: index 0 is the timer, index 1 an event taken
      // from the channel. An event taken here does not reach the main loop in Run.
      auto woken = co_await (timer.async_wait(asio::use_awaitable) ||
                             mainEvents_.async_receive(asio::use_awaitable));
      if (woken.index() == 0) {
        // Grows after each full wait up to a cap: 1, 2, 4, 8, 16, 16 seconds. A signal cuts a wait
        // short and leaves the delay as it is.
        delay = std::min(delay * 2, std::chrono::seconds(16));
        continue;
      }
      switch (std::get<1>(woken)) {
        case Event::kInterrupt:
          FATAL("Cancelled");
        case Event::kReload: {
          LOGF(logger, "Received SIGHUP, reloading %s", configFile_.c_str());
          auto cfg = co_await async::BlockingPool::Default().Run(
              [file = configFile_] { return config::Config::Load(file); });
          if (!cfg.ok()) {
            LOGF(logger, "Could not read configuration from %s: %s", configFile_.c_str(), cfg.error().c_str());
            break;
          }
          config_ = std::move(*cfg);
          read();
          if (type.empty()) co_return;
          break;
        }
        default:
          break;
      }
    }
    LOGF(logger, "Using %s MCU", type.c_str());
    mcu_ = mcu;
    hub_->SetMcu(mcu);
  }

  // StopTasks stops the hub and the program's own tasks while the loops
  // still run, and waits (a bounded time) for them to end.
  asio::awaitable<void> StopTasks() {
    using namespace asio::experimental::awaitable_operators;
    // Set before the listeners close, so that ServeListener reads the closed listener as an
    // intended end and does not call FATAL.
    stopping_.store(true);
    listeners_.Close();
    for (const auto& server : httpServers_) server->Stop();
    if (backendServer_) backendServer_->Stop();
    if (hub_) hub_->Stop();
    if (mcu_) co_await mcu_->Stop();
    // The cluster after the hub: the loops still run, so that the calls
    // being cancelled come back to them.
    if (grpcClients_) {
      grpcClients_->Close();
      co_await grpcClients_->Wait();
    }
    // The program is stopping: the running calls (proxied sessions among
    // them) are cancelled at once instead of waiting for peers that may
    // never answer; a grace period would outlast the wait below.
    if (grpcServer_) co_await grpcServer_->CloseUnclean();
    if (dnsMonitor_) dnsMonitor_->Stop();
    tasks_->Stop();
    asio::steady_timer limit(io_, std::chrono::seconds(5));
    // The five seconds cover all the groups together. If the timer wins, the result has index 1,
    // the wait for the tasks is cancelled, and stopping goes on after a log line.
    auto ended = co_await (AllTasksEnded() || limit.async_wait(asio::use_awaitable));
    if (ended.index() != 0) LOGF(root_.Logger(), "Not every task ended within 5 seconds");
  }

  asio::awaitable<void> AllTasksEnded() {
    co_await tasks_->Wait();
    if (hub_) co_await hub_->Tasks().Wait();
    for (const auto& server : httpServers_) co_await server->Connections().Wait();
    if (dnsMonitor_) co_await dnsMonitor_->Tasks().Wait();
  }

  // Neither blocks nor suspends, so signal callbacks and the hub's event can call it from outside
  // the coroutine of Run. With eight events already waiting, a further one is not queued.
  void Post(Event event) { mainEvents_.try_send(error_code(), event); }

  // The exit status of the program once Run has returned.
  int ExitCode() const { return exitCode_; }

  // WatchBackendStorage ends the program when the backend store cannot
  // start (its etcd client gave up before it connected).
  asio::awaitable<void> WatchBackendStorage() {
    auto storage = hub_->BackendClient()->Configuration().StoragePtr();
    Status status = co_await storage->WaitForInitialized(root_);
    // An interrupt cancels root_, which can make this wait fail too; that is an ordinary stop and
    // must not lead to exit status 1.
    if (!status.ok() && !root_.Done()) Post(Event::kFatal);
  }

  // ReleaseMemoryLoop gives the allocator's free memory back to the system
  // at a steady rate, so that the resident size comes down again after a
  // spike instead of staying at its peak.
  asio::awaitable<void> ReleaseMemoryLoop() {
    // 64 << 20 is 67,108,864 bytes, or 64 MiB: a surplus of 640 MiB takes about ten rounds of one
    // second to hand back.
    static constexpr size_t kReleasePerSecond = 64 << 20;
    asio::steady_timer timer(io_);
    while (!root_.Done()) {
      timer.expires_after(std::chrono::seconds(1));
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      ReleaseFreeMemory(kReleasePerSecond);
    }
  }

  // One loop for each CPU the process may run on (a CPU set or taskset
  // gives fewer than the machine has).
  static unsigned Threads() {
    // The affinity mask is asked first, because hardware_concurrency may count more CPUs than the
    // process can use; it may also return 0, which becomes one loop. Example: a process pinned to
    // two CPUs of an eight-CPU machine gets 2.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<unsigned>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
  }

 private:
  void ScheduleShutdown() {
    shutdownScheduled_.store(true);
    hub_->ScheduleShutdown();
  }

 public:
  // Teardown stops what Run created, in reverse order.
  void Teardown(asio::io_context& io) {
    // Main calls this after loops.Run has returned. It repeats some stops of StopTasks because Run
    // may have ended with an exception and skipped them; the pointers are tested because Run may
    // not have got as far as creating everything.
    if (backendServer_) backendServer_->Stop();
    if (hub_) {
      hub_->Stop();
      hub_->Release();
    }
    if (etcd_) {
      if (Status s = etcd_->Close(); !s.ok()) SLOGF("Error while closing etcd client: %s", s.error().c_str());
    }
    if (dnsMonitor_) dnsMonitor_->Stop();
    if (bus_) {
      auto events = bus_;
      // The close needs a running loop and none runs any more, so this thread drives io itself.
      // The bus gets one second through the context and the loop below waits two, which leaves
      // time for a close that ran out of time to report back.
      auto ctx = Context::Background().WithTimeout(io.get_executor(), std::chrono::seconds(1));
      auto future = asio::co_spawn(io, [events, ctx]() -> asio::awaitable<Status> {
        auto op = events->Close(ctx);
        co_return co_await std::move(op);
      }, asio::use_future);
      // A stopped io_context runs nothing until it is restarted.
      io.restart();
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline) {
        // Slices of 100 ms let the loop look at the deadline even when no handler is ready.
        io.run_one_for(std::chrono::milliseconds(100));
      }
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        Status s = future.get();
        if (!s.ok()) SLOGF("Error closing events handler: %s", s.error().c_str());
      }
    }
  }

 private:

  void StartListeners(log::Logger& logger) {
    // Zero and negative settings fall back too, so the configuration cannot switch the timeout
    // off: with a fallback of 15, "readtimeout = 0" gives 15 seconds.
    auto readTimeout = [&](const char* section, int64_t fallback) {
      int64_t v = config_.GetIntOr(section, "readtimeout", fallback);
      return std::chrono::seconds(v <= 0 ? fallback : v);
    };
    auto writeTimeout = [&](const char* section, int64_t fallback) {
      int64_t v = config_.GetIntOr(section, "writetimeout", fallback);
      return std::chrono::seconds(v <= 0 ? fallback : v);
    };

    std::string httpsListen = config::GetStringOptionWithEnv(config_, "https", "listen").ok()
                                  ? *config::GetStringOptionWithEnv(config_, "https", "listen")
                                  : std::string();
    if (!httpsListen.empty()) {
      std::string cert = config_.GetStringOr("https", "certificate", "");
      std::string key = config_.GetStringOr("https", "key", "");
      if (cert.empty() || key.empty()) FATAL("Need a certificate and key for the HTTPS listener");
      http::ServerOptions options;
      options.readTimeout = readTimeout("https", 15);
      options.writeTimeout = writeTimeout("https", 30);
      auto server = std::make_shared<http::HttpServer>(router_, options, root_.LoggerPtr());
      // Kept so that StopTasks can stop the server and wait for its connections. One server
      // handles all addresses of the section, each served from a task of its own.
      httpServers_.push_back(server);
      for (const auto& address : SplitAddresses(httpsListen)) {
        tasks_->Spawn(io_.get_executor(), ServeListener(server, address, cert, key));
      }
    }

    auto httpListen = config::GetStringOptionWithEnv(config_, "http", "listen");
    if (httpListen.ok() && !httpListen->empty()) {
      http::ServerOptions options;
      options.readTimeout = readTimeout("http", 15);
      options.writeTimeout = writeTimeout("http", 30);
      auto server = std::make_shared<http::HttpServer>(router_, options, root_.LoggerPtr());
      httpServers_.push_back(server);
      for (const auto& address : SplitAddresses(*httpListen)) {
        tasks_->Spawn(io_.get_executor(), ServeListener(server, address, "", ""));
      }
    }
    (void)logger;
  }

  // Addresses are separated by single blanks; empty pieces are skipped.
  static std::vector<std::string> SplitAddresses(const std::string& text) {
    // Example: "a:80  b:80" with two blanks gives "a:80" at 0, an empty piece at 5 that is
    // dropped, and "b:80" at 6. After the last piece pos becomes size + 1, which ends the loop. An
    // empty text gives an empty list.
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= text.size()) {
      size_t next = text.find(' ', pos);
      if (next == std::string::npos) next = text.size();
      std::string piece = text.substr(pos, next - pos);
      size_t b = piece.find_first_not_of(" \t\r\n");
      size_t e = piece.find_last_not_of(" \t\r\n");
      if (b != std::string::npos) out.push_back(piece.substr(b, e - b + 1));
      pos = next + 1;
    }
    return out;
  }

  // Runs one address from opening to close; an empty cert means no TLS. A failure to load the
  // certificate, to listen or to serve ends the whole program through FATAL, so the server does
  // not go on with part of its addresses.
  asio::awaitable<void> ServeListener(std::shared_ptr<http::HttpServer> server, std::string address,
                                      std::string cert, std::string key) {
    auto& logger = root_.Logger();
    LOGF(logger, "Listening on %s", address.c_str());
    std::shared_ptr<asio::ssl::context> tls;
    if (!cert.empty()) {
      auto loaded = http::LoadServerTls(cert, key);
      if (!loaded.ok()) FATAL("Could not start listening: %s", loaded.error().c_str());
      tls = *loaded;
    }
    auto listener = http::Listener::Create(io_, address, tls);
    if (!listener.ok()) FATAL("Could not start listening: %s", listener.error().c_str());
    listeners_.Add(*listener);
    // Connections are dealt out to the loops in turn; each stays on its loop.
    Status result = co_await (*listener)->Serve(server, [&loops = loops_]() -> asio::io_context& { return loops.Next(); });
    if (!result.ok()) {
      // Closed on purpose: a scheduled shutdown or the program stopping.
      if ((shutdownScheduled_.load() || stopping_.load()) && result.error().Is(http::kErrListenerClosed)) co_return;
      FATAL("Could not start server: %s", result.error().c_str());
    }
  }

  async::Loops& loops_;
  asio::io_context& io_;
  std::string configFile_;
  config::Config config_;
  Context root_ = Context::Background();
  asio::experimental::concurrent_channel<void(error_code, Event)> mainEvents_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<http::Router> router_;
  std::vector<std::shared_ptr<http::HttpServer>> httpServers_;
  std::shared_ptr<events::AsyncEvents> bus_;
  std::shared_ptr<dns::Monitor> dnsMonitor_;
  std::shared_ptr<etcd::Client> etcd_;
  std::shared_ptr<grpc::Server> grpcServer_;
  std::shared_ptr<grpc::Clients> grpcClients_;
  std::shared_ptr<server::Hub> hub_;
  std::shared_ptr<server::BackendServer> backendServer_;
  std::shared_ptr<sfu::Sfu> mcu_;
  Listeners listeners_;
  std::atomic<bool> shutdownScheduled_{false};
  int exitCode_ = 0;
};

// Reads the flags, builds the loops and the Program, runs until the program stops and then tears
// down. Returns 2 for bad flags, 0 after help or version, and otherwise the program's exit code; a
// FATAL on the way leaves with status 1. Locals are destroyed in reverse order, so loops, which
// the Program refers to, is declared before it.
int Main(int argc, char** argv) {
  cmd::SetUpLibraries();
  const std::vector<cmd::FlagSpec> specs = {
      {"config", false, "server.conf", "config file to use"},
      {"cpuprofile", false, "", "write cpu profile to file"},
      {"memprofile", false, "", "write memory profile to file"},
      {"version", true, "false", "show version and quit"},
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  auto flags = cmd::ParseFlags(specs, args);
  if (!flags.ok() || flags->help) {
    if (!flags.ok()) std::fprintf(stderr, "%s\n", flags.error().c_str());
    std::fputs(cmd::Usage(argv[0], specs).c_str(), stderr);
    return flags.ok() ? 0 : 2;
  }
  if (flags->GetBool("version")) {
    std::printf("quillbank-parlix-signaling version %s/%s\n", kVersion, ToolchainVersion().c_str());
    return 0;
  }

  RaiseFileLimit();
  // One event loop per core; the first also runs the program's own tasks.
  async::Loops loops(Program::Threads());
  asio::io_context& io = loops.Main();
  // SIGHUP and SIGUSR1 feed the main loop; an interrupt cancels the root
  // context. Other signals keep their default effect.
  cmd::ProgramSignals signals(io);
  Context root = NewLoggerContext(Context::Background(), log::StdLoggerPtr()).WithCancel();

  std::unique_ptr<Profiles> profiles;
  std::string cpuprofile = flags->Get("cpuprofile");
  std::string memprofile = flags->Get("memprofile");
  profiles = std::make_unique<Profiles>();
  if (!cpuprofile.empty()) {
    Status s = profiles->StartCpu(cpuprofile);
    if (!s.ok()) FATAL("%s", s.error().c_str());
    SLOGF("Writing CPU profile to %s ...", cpuprofile.c_str());
  }
  if (!memprofile.empty()) {
    Status s = profiles->PrepareHeap(memprofile);
    if (!s.ok()) FATAL("%s", s.error().c_str());
  }

  SLOGF("Starting up version %s/%s as pid %d", kVersion, ToolchainVersion().c_str(), static_cast<int>(::getpid()));

  std::string configFile = flags->Get("config");
  auto config = config::Config::Load(configFile);
  if (!config.ok()) FATAL("Could not read configuration: %s", config.error().c_str());

  auto program = std::make_shared<Program>(loops, configFile, std::move(*config));
  // The handlers use program, so they are installed once it exists. An interrupt does two things:
  // cancelling root reaches the waits that hold the context, and the posted event ends the main
  // loop or, during SelectMcu, the process.
  signals.Start({.interrupt =
                     [&] {
                       root.Cancel();
                       program->Post(Event::kInterrupt);
                     },
                 .reload = [&] { program->Post(Event::kReload); },
                 .shutdown = [&] { program->Post(Event::kShutdown); }});

  // The completion handler runs when Run has returned or thrown. Either way it stops the loops,
  // which lets loops.Run below return; without that the process would stay up after its main task
  // had ended.
  asio::co_spawn(io, program->Run(root), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        SLOGF("Unexpected error: %s", ex.what());
      }
    }
    loops.Stop();
  });

  loops.Run();

  // Teardown in reverse order of creation.
  program->Teardown(io);
  // A blocking job still running (a bus close that outlasted its time
  // limit) hands its result to a loop: let it end while the loops exist.
  async::BlockingPool::Default().Finish();
  // Written after Teardown, so the heap profile shows what is still held once the parts of the
  // server have stopped.
  if (!memprofile.empty()) {
    SLOGF("Writing Memory profile to %s ...", memprofile.c_str());
    Status s = profiles->WriteHeap();
    if (!s.ok()) SLOGF("Error writing Memory profile to %s: %s", memprofile.c_str(), s.error().c_str());
  }
  profiles->StopCpu();
  return program->ExitCode();
}

}  // namespace
}  // namespace signaling

int main(int argc, char** argv) { return signaling::Main(argc, argv); }

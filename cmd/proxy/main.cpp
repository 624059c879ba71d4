// The proxy program: serves the publishers and subscribers of one Janus
// server to signaling servers.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking_pool.h"
#include "async/loops.h"
#include "async/task_group.h"
#include "cmd/proxy/metrics.h"
#include "cmd/proxy/proxy_server.h"
#include "cmd/server/flags.h"
#include "cmd/server/libraries.h"
#include "cmd/server/signals.h"
#include "config/config.h"
#include "internal/context.h"
#include "internal/http/server.h"
#include "log/log.h"
#include "metrics/registry.h"

#ifndef SIGNALING_VERSION
#define SIGNALING_VERSION "unknown"
#endif

namespace signaling {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

const char* const kVersion = SIGNALING_VERSION;

// clang defines __GNUC__ too, so it has to be tested first; otherwise a clang build would report
// itself as gcc.
std::string ToolchainVersion() {
#if defined(__clang__)
  return std::string("clang") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc") + __VERSION__;
#else
  return "unknown";
#endif
}

// Logs the message and ends the process with status 1. _Exit runs no destructors and no atexit
// handlers, so nothing is torn down under threads that may still be running.
[[noreturn]] void Fatal(const char* file, int line, const std::string& message) {
  log::StdLogger().Printf(file, line, "%s", message.c_str());
  std::_Exit(1);
}
#define FATAL(...) Fatal(__FILE__, __LINE__, log::Sprintf(__VA_ARGS__))

// Lifts the soft limit of open files to the hard limit, which needs no privilege. If that fails,
// the program runs on with the old limit.
void RaiseFileLimit() {
  struct rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// Counts the CPUs this process may run on, which can be fewer than the machine has, for instance
// under taskset. If the mask cannot be read it falls back to hardware_concurrency(), which may
// return 0 for "unknown"; the result is therefore at least 1.
unsigned Threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// Addresses are separated by single blanks; empty pieces are skipped.
std::vector<std::string> SplitAddresses(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  // For "a:1  b:2" with two blanks the pieces are "a:1", an empty one that is dropped, and "b:2".
  // After the last piece next is text.size(), so pos becomes size + 1 and the loop ends.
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

// What can wake the loop in Run. A reload or shutdown request leaves it running; an interrupt or
// the departure of all clients ends it.
enum class Event { kReload, kShutdown, kInterrupt, kAllClientsGone };

// Holds the state of the running proxy and drives it from one coroutine, Run: start the server,
// open the listeners, handle events, stop. Post feeds that coroutine through mainEvents_. Main
// keeps the object alive until the loops have stopped and Teardown has run, which the callbacks
// that capture this rely on.
class Program {
 public:
  Program(async::Loops& loops, std::string configFile, config::Config config)
      : loops_(loops),
        io_(loops.Main()),
        configFile_(std::move(configFile)),
        config_(std::move(config)),
        mainEvents_(io_, 8),
        tasks_(async::TaskGroup::Create(log::StdLoggerPtr(), "program")) {}

  asio::awaitable<void> Run(Context root) {
    root_ = root;
    auto& logger = root.Logger();
    LOGF(logger, "Using a maximum of %d CPUs", static_cast<int>(Threads()));
    metrics::RegisterAll(proxy::ProgramCollectors());

    router_ = std::make_shared<http::Router>();
    auto server = proxy::ProxyServer::Create(root, io_.get_executor(), router_, kVersion, config_);
    if (!server.ok()) FATAL("%s", server.error().c_str());
    server_ = *server;
    auto url = config::GetStringOptionWithEnv(config_, "mcu", "url");
    // The loop is picked by the URL, with an empty key when the option is missing. Both kinds of
    // executors are set before Start.
    server_->SetMcuExecutor(loops_.ForKey(url.ok() ? *url : std::string()).get_executor());
    // Each link to another proxy belongs to the loop of its URL.
    server_->SetRemoteExecutors([this](std::string_view remoteUrl) -> boost::asio::any_io_executor {
      return loops_.ForKey(remoteUrl).get_executor();
    });
    Status started = co_await server_->Start(config_);
    // An interrupt during the start-up ends it as well ("cancelled").
    if (!started.ok()) FATAL("%s", started.error().c_str());
    // ScheduleShutdown alone does not end the loop below; the event posted from here does.
    server_->ShutdownEvent()->OnSet([this] { Post(Event::kAllClientsGone); });

    // Opened only after Start has succeeded, so no connection is accepted for a server that is not
    // started.
    StartListeners();

    // Events are handled strictly in turn: while a reload is awaited, further ones wait in the
    // channel.
    for (;;) {
      error_code ec;
      Event event = co_await mainEvents_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      if (event == Event::kAllClientsGone) {
        LOGF(logger, "All clients disconnected, shutting down");
        break;
      }
      if (event == Event::kInterrupt) {
        LOGF(logger, "Interrupted");
        break;
      }
      if (event == Event::kReload) {
        LOGF(logger, "Received SIGHUP, reloading %s", configFile_.c_str());
        // Reading files is blocking work: not on the loop.
        auto cfg = co_await async::BlockingPool::Default().Run([file = configFile_] { return config::Config::Load(file); });
        // config_ is replaced only after this check, so a file that cannot be loaded leaves the
        // old configuration in force.
        if (!cfg.ok()) {
          LOGF(logger, "Could not read configuration from %s: %s", configFile_.c_str(), cfg.error().c_str());
          continue;
        }
        config_ = std::move(*cfg);
        // The lambda holds its own copies of the server pointer and the configuration because it
        // runs on the pool; Reload() then runs back in this coroutine.
        auto reloaded = co_await async::BlockingPool::Default().Run([server = server_, cfg = config_]() -> Status {
          server->ReloadTokens(cfg);
          return Ok();
        });
        if (!reloaded.ok()) LOGF(logger, "Error reloading configuration: %s", reloaded.error().c_str());
        server_->Reload(config_);
      } else if (event == Event::kShutdown) {
        LOGF(logger, "Received SIGUSR1, scheduling server to shutdown");
        server_->ScheduleShutdown();
      }
    }
    co_await StopTasks();
  }

  // StopTasks stops the listeners, the connections and the server while
  // the loops still run, and waits (a bounded time) for their tasks.
  asio::awaitable<void> StopTasks() {
    using namespace asio::experimental::awaitable_operators;
    // Set before the listeners are closed: ServeListener takes a closed listener for a normal end
    // only when it sees this flag, and otherwise ends the process.
    stopping_.store(true);
    std::vector<std::shared_ptr<http::Listener>> listeners;
    {
      std::lock_guard lock(mu_);
      // Copied so that Close() runs without mu_ held.
      listeners = listeners_;
    }
    for (const auto& l : listeners) (void)l->Close();
    for (const auto& s : httpServers_) s->Stop();
    tasks_->Stop();
    if (server_) co_await server_->Stop();
    asio::steady_timer limit(io_, std::chrono::seconds(5));
    // The || operator finishes with the side that completes first and cancels the other: index 0
    // means the tasks ended, index 1 that the time ran out.
    auto ended = co_await (AllTasksEnded() || limit.async_wait(asio::use_awaitable));
    if (ended.index() != 0) LOGF(root_.Logger(), "Not every task ended within 5 seconds");
  }

  asio::awaitable<void> AllTasksEnded() {
    co_await tasks_->Wait();
    if (server_) co_await server_->Tasks().Wait();
    for (const auto& s : httpServers_) co_await s->Connections().Wait();
  }

  // try_send does not wait, and a concurrent channel may be used from several threads, so
  // callbacks need not run on the main loop to post.
  void Post(Event event) { mainEvents_.try_send(error_code(), event); }

  // Teardown runs once the loops have stopped.
  void Teardown() {
    // server_ is still null if Run threw before creating it.
    if (server_) server_->Release();
  }

 private:
  // Called once, from Run: a reload does not come back here, so changed addresses or timeouts need
  // a restart. Without a listen option no HTTP server is created and the program carries on.
  void StartListeners() {
    auto listen = config::GetStringOptionWithEnv(config_, "http", "listen");
    if (!listen.ok() || listen->empty()) return;
    auto timeout = [&](const char* key) {
      int64_t v = config_.GetIntOr("http", key, 15);
      // A missing value, 0 and negative values all become 15 seconds; 30 gives 30.
      return std::chrono::seconds(v <= 0 ? 15 : v);
    };
    http::ServerOptions options;
    options.readTimeout = timeout("readtimeout");
    options.writeTimeout = timeout("writetimeout");
    auto httpServer = std::make_shared<http::HttpServer>(router_, options, root_.LoggerPtr());
    httpServers_.push_back(httpServer);
    for (const auto& address : SplitAddresses(*listen)) {
      tasks_->Spawn(io_.get_executor(), ServeListener(httpServer, address));
    }
  }

  // Both arguments are taken by value because the coroutine outlives the loop in StartListeners
  // that spawns it. An address that cannot be opened ends the whole program, not just this task.
  asio::awaitable<void> ServeListener(std::shared_ptr<http::HttpServer> httpServer, std::string address) {
    LOGF(root_.Logger(), "Listening on %s", address.c_str());
    auto listener = http::Listener::Create(io_, address);
    if (!listener.ok()) FATAL("Could not start listening: %s", listener.error().c_str());
    {
      std::lock_guard lock(mu_);
      listeners_.push_back(*listener);
    }
    // Connections are dealt out to the loops in turn; each stays on its loop.
    Status result =
        co_await (*listener)->Serve(httpServer, [&loops = loops_]() -> asio::io_context& { return loops.Next(); });
    if (!result.ok()) {
      if (stopping_.load() && result.error().Is(http::kErrListenerClosed)) co_return;
      FATAL("Could not start server: %s", result.error().c_str());
    }
  }

  async::Loops& loops_;
  asio::io_context& io_;
  std::string configFile_;
  config::Config config_;
  Context root_ = Context::Background();
  // Built from io_, which must therefore stay declared above it.
  asio::experimental::concurrent_channel<void(error_code, Event)> mainEvents_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<http::Router> router_;
  std::vector<std::shared_ptr<http::HttpServer>> httpServers_;
  // Guards listeners_, which the ServeListener tasks append to and StopTasks copies.
  std::mutex mu_;
  std::vector<std::shared_ptr<http::Listener>> listeners_;
  std::shared_ptr<proxy::ProxyServer> server_;
};

int Main(int argc, char** argv) {
  cmd::SetUpLibraries();
  const std::vector<cmd::FlagSpec> specs = {
      {"config", false, "proxy.conf", "config file to use"},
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
    std::printf("quillbank-parlix-signaling-proxy version %s/%s\n", kVersion, ToolchainVersion().c_str());
    return 0;
  }

  RaiseFileLimit();
  async::Loops loops(Threads());
  asio::io_context& io = loops.Main();
  cmd::ProgramSignals signals(io);
  Context root = NewLoggerContext(Context::Background(), log::StdLoggerPtr()).WithCancel();

  SLOGF("Starting up version %s/%s as pid %d", kVersion, ToolchainVersion().c_str(), static_cast<int>(::getpid()));

  std::string configFile = flags->Get("config");
  auto config = config::Config::Load(configFile);
  if (!config.ok()) FATAL("Could not read configuration: %s", config.error().c_str());

  auto program = std::make_shared<Program>(loops, configFile, std::move(*config));
  // Started only now because the callbacks use program. They capture locals by reference, which
  // works because Main stays in loops.Run() while they can be called.
  signals.Start({.interrupt =
                     [&] {
                       // Cancelling root reaches a start-up still in progress, when Run is not yet
                       // receiving events; the posted event ends its loop later on.
                       root.Cancel();
                       program->Post(Event::kInterrupt);
                     },
                 .reload = [&] { program->Post(Event::kReload); },
                 .shutdown = [&] { program->Post(Event::kShutdown); }});

  // The handler stops the loops whether Run returned or threw, so that loops.Run() below can
  // return; an exception is logged first.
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
  program->Teardown();
  async::BlockingPool::Default().Finish();
  return 0;
}

}  // namespace
}  // namespace signaling

int main(int argc, char** argv) { return signaling::Main(argc, argv); }

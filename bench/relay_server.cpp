// relay_server: the ceiling that the load generator compares the signaling
// server against. A bare WebSocket server on the server's own connection
// stack (one event loop per CPU, the HTTP listener, the WebSocket upgrade
// and client::Client with its gathered writes, pings and limits) that only
// relays: a connection to "/relay?room=NAME" joins that group, and every
// text message it sends is written unchanged to every other member of the
// group. No hello, no sessions, no rooms, no filters, no JSON: whatever the
// server does beyond this is what it costs.
//
// Usage: relay_server [-listen 127.0.0.1:PORT] [-threads N]
// It prints "listening on PORT" once ready and runs until SIGINT/SIGTERM.

#include <sched.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "async/loops.h"
#include "client/client.h"
#include "internal/http/router.h"
#include "internal/http/server.h"
#include "log/log.h"

namespace asio = boost::asio;
using namespace signaling;

namespace {

// A group of connections; a message from one goes to all others.
struct Group {
  std::mutex mu;
  std::vector<std::shared_ptr<client::Client>> members;
};

class Groups {
 public:
  std::shared_ptr<Group> Join(const std::string& name, const std::shared_ptr<client::Client>& c) {
    std::lock_guard lock(mu_);
    auto& g = groups_[name];
    if (!g) g = std::make_shared<Group>();
    std::lock_guard glock(g->mu);
    g->members.push_back(c);
    return g;
  }
  void Leave(const std::string& name, const std::shared_ptr<Group>& g, const client::Client* c) {
    std::lock_guard lock(mu_);
    std::lock_guard glock(g->mu);
    auto& m = g->members;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].get() == c) {
        m[i] = std::move(m.back());
        m.pop_back();
        break;
      }
    }
    if (m.empty()) groups_.erase(name);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Group>> groups_;
};

// Member relays what its connection receives to the rest of its group.
class Member final : public client::Handler {
 public:
  Member(Groups& groups, std::string room, std::shared_ptr<Group> group, client::Client* self)
      : groups_(groups), room_(std::move(room)), group_(std::move(group)), self_(self) {}

  client::PublicSessionId GetSessionId() const override { return {}; }
  void OnClosed() override { groups_.Leave(room_, group_, self_); }
  void OnRTTReceived(std::chrono::nanoseconds) override {}
  asio::awaitable<void> OnMessageReceived(std::string& message) override {
    // One immutable copy, shared by every recipient's queue.
    auto out = client::OutgoingMessage::Make(std::move(message));
    std::lock_guard lock(group_->mu);
    for (const auto& m : group_->members) {
      if (m.get() != self_) m->SendMessage(out);
    }
    co_return;
  }

 private:
  Groups& groups_;
  std::string room_;
  std::shared_ptr<Group> group_;
  client::Client* self_;
};

std::string RoomOf(std::string_view target) {
  auto pos = target.find("room=");
  if (pos == std::string_view::npos) return "default";
  auto room = target.substr(pos + 5);
  return std::string(room.substr(0, room.find('&')));
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

unsigned CpusAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  int threads = static_cast<int>(CpusAvailable());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-listen") {
      listen = argv[i + 1];
    } else if (a == "-threads") {
      threads = std::atoi(argv[i + 1]);
    } else {
      std::fprintf(stderr, "usage: %s [-listen HOST:PORT] [-threads N]\n", argv[0]);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  RaiseFileLimit();
  async::Loops loops(static_cast<size_t>(threads));
  auto logger = log::StdLoggerPtr();
  const Context ctx = Context::Background().WithLogger(logger);
  Groups groups;

  auto router = std::make_shared<http::Router>();
  router->HandlePrefix("/relay", [&](http::Exchange& exchange) -> asio::awaitable<void> {
    auto up = co_await client::AcceptWebSocket(exchange, {});
    if (!up.ok()) co_return;
    const std::string room = RoomOf(std::string_view(exchange.request.target()));
    auto c = client::Client::Create();
    auto group = groups.Join(room, c);
    auto member = std::make_shared<Member>(groups, room, std::move(group), c.get());
    c->SetConn(ctx, std::move(*up), exchange.remoteAddress, {}, false, std::move(member));
    c->Start();
  });
  auto server = std::make_shared<http::HttpServer>(router, http::ServerOptions{}, logger);
  auto listener = http::Listener::Create(loops.Main(), listen);
  if (!listener.ok()) {
    std::fprintf(stderr, "cannot listen on %s: %s\n", listen.c_str(), listener.error().c_str());
    return 1;
  }
  std::printf("listening on %u\n", (*listener)->Port());
  std::fflush(stdout);
  asio::co_spawn(
      loops.Main(),
      [l = *listener, server, &loops]() -> asio::awaitable<void> {
        (void)co_await l->Serve(server, [&loops]() -> asio::io_context& { return loops.Next(); });
      },
      asio::detached);
  asio::signal_set signals(loops.Main(), SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) {
    (void)(*listener)->Close();
    loops.Stop();
  });
  loops.Run();
  // Connections still open go with the process.
  std::_Exit(0);
}

// relay_server: the ceiling that the load generator compares the signaling
// server against. A bare WebSocket server on the same stack (Asio
// coroutines, Beast) that only relays: a connection to "/relay?room=NAME"
// joins that group, and every text message it sends is written unchanged to
// every other member of the group. No hello, no sessions, no filters, no
// JSON: whatever the server does beyond this is what it costs.
//
// Usage: relay_server [-listen 127.0.0.1:PORT] [-threads N]
// It prints "listening on PORT" once ready and runs until SIGINT/SIGTERM.

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

class Connection;

// A group of connections; a message from one goes to all others.
struct Group {
  std::mutex mu;
  std::vector<std::shared_ptr<Connection>> members;
};

class Groups {
 public:
  std::shared_ptr<Group> Join(const std::string& name, const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    auto& g = groups_[name];
    if (!g) g = std::make_shared<Group>();
    std::lock_guard glock(g->mu);
    g->members.push_back(c);
    return g;
  }
  void Leave(const std::string& name, const std::shared_ptr<Group>& g, const Connection* c) {
    std::lock_guard lock(mu_);
    std::lock_guard glock(g->mu);
    auto& m = g->members;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].get() == c) {
        m[i] = m.back();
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

using Stream = websocket::stream<beast::tcp_stream>;

// One connection: a read loop, and a queue of shared immutable buffers
// drained by one writer on the connection's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : ws_(std::move(socket)) {}

  asio::awaitable<void> Run(Groups& groups) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    beast::http::request<beast::http::empty_body> req;
    try {
      co_await beast::http::async_read(ws_.next_layer(), buf, req, asio::use_awaitable);
      if (!websocket::is_upgrade(req)) co_return;
      std::string target(req.target());
      std::string room = "default";
      if (auto pos = target.find("room="); pos != std::string::npos) {
        room = target.substr(pos + 5);
        if (auto amp = room.find('&'); amp != std::string::npos) room.resize(amp);
      }
      ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
      co_await ws_.async_accept(req, asio::use_awaitable);
      ws_.text(true);
      auto group = groups.Join(room, self);
      beast::flat_buffer in;
      for (;;) {
        beast::error_code ec;
        co_await ws_.async_read(in, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        auto msg = std::make_shared<const std::string>(beast::buffers_to_string(in.data()));
        in.consume(in.size());
        std::vector<std::shared_ptr<Connection>> to;
        {
          std::lock_guard lock(group->mu);
          to.reserve(group->members.size());
          for (auto& m : group->members) {
            if (m.get() != this) to.push_back(m);
          }
        }
        for (auto& c : to) c->Send(msg);
      }
      groups.Leave(room, group, this);
    } catch (const std::exception&) {
    }
    closed_ = true;
  }

  void Send(std::shared_ptr<const std::string> msg) {
    asio::post(ws_.get_executor(), [self = shared_from_this(), msg = std::move(msg)]() mutable {
      if (self->closed_) return;
      self->queue_.push_back(std::move(msg));
      if (self->writing_) return;
      self->writing_ = true;
      asio::co_spawn(self->ws_.get_executor(), self->writeLoop(), asio::detached);
    });
  }

 private:
  asio::awaitable<void> writeLoop() {
    auto self = shared_from_this();
    while (!queue_.empty()) {
      auto msg = std::move(queue_.front());
      queue_.pop_front();
      beast::error_code ec;
      co_await ws_.async_write(asio::buffer(*msg), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        queue_.clear();
        break;
      }
    }
    writing_ = false;
  }

  Stream ws_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  std::atomic<bool> closed_{false};
};

asio::awaitable<void> Accept(tcp::acceptor& acceptor, asio::io_context& io, Groups& groups) {
  // Each connection runs on a strand of its own, so that its reader and
  // writer never touch the stream at the same time.
  for (;;) {
    beast::error_code ec;
    auto socket = co_await acceptor.async_accept(asio::make_strand(io), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: keep accepting.
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);  // fails harmlessly on a reset socket
    auto ex = socket.get_executor();  // the connection's strand
    auto conn = std::make_shared<Connection>(std::move(socket));
    asio::co_spawn(ex, conn->Run(groups), asio::detached);
  }
}

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0";
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "-listen") listen = argv[i + 1];
    else if (a == "-threads") threads = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: %s [-listen HOST:PORT] [-threads N]\n", argv[0]);
      return 2;
    }
  }
  if (threads < 1) threads = 1;
  RaiseFileLimit();
  auto colon = listen.rfind(':');
  asio::io_context io(threads);
  tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                   static_cast<uint16_t>(std::atoi(listen.substr(colon + 1).c_str())));
  tcp::acceptor acceptor(io);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  std::printf("listening on %u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  Groups groups;
  asio::co_spawn(io, Accept(acceptor, io, groups), asio::detached);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, auto) { io.stop(); });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}

/*
 * Sends backends the sessions that are still in a room, either at once or collected over several
 * rooms. SendPings asks for the backend's limit first: without a positive one the entries go out
 * directly, otherwise they wait in a table keyed by endpoint URL and then by room id. The task
 * begun by Start calls Flush after each interval; Flush takes the whole table and has sendEndpoint
 * ask for the limit again and cut the entries into chunks. Room loops and the task share that
 * table under mu_.
 */
#include "server/room_ping.h"

#include "async/fan_out.h"
#include "async/wait.h"
#include "internal/event.h"
#include "log/log.h"

namespace signaling::server {

namespace {

class BackendClientPingBackend : public RoomPingBackend {
 public:
  explicit BackendClientPingBackend(std::shared_ptr<backend::BackendClient> client) : client_(std::move(client)) {}

  boost::asio::awaitable<std::optional<int64_t>> GetSessionPingLimit(Context ctx,
                                                                    const boost::urls::url& url) override {
    auto v = co_await client_->GetIntegerConfig(std::move(ctx), url, "signaling",
                                                std::string(backend::kConfigKeySessionPingLimit));
    if (!v.found) co_return std::nullopt;
    co_return v.value;
  }

  boost::asio::awaitable<Status> SendPing(Context ctx, const boost::urls::url& url,
                                          backend::BackendClientRequest request) override {
    backend::BackendClientResponse response;
    auto st = co_await client_->PerformJSONRequest(std::move(ctx), url, request, response);
    if (!st) co_return st;
    // The request itself can succeed while the answer reports a failure, so both are checked. An
    // answer without error details gets a fixed text.
    if (response.type == "error") {
      co_return Error(response.error ? response.error->message : std::string("backend returned an error"));
    }
    co_return Ok();
  }

 private:
  std::shared_ptr<backend::BackendClient> client_;
};

}  // namespace

std::shared_ptr<RoomPingBackend> NewRoomPingBackend(std::shared_ptr<backend::BackendClient> client) {
  return std::make_shared<BackendClientPingBackend>(std::move(client));
}

std::string FormatPingEntries(const std::vector<backend::BackendPingEntry>& entries) {
  std::string out = "[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += " ";
    out += "{UserId:" + entries[i].userId + " SessionId:" + entries[i].sessionId + "}";
  }
  return out + "]";
}

std::shared_ptr<RoomPing> RoomPing::New(boost::asio::any_io_executor executor, const Context& ctx,
                                        std::shared_ptr<RoomPingBackend> backend, Duration backendTimeout,
                                        Duration interval) {
  return std::shared_ptr<RoomPing>(new RoomPing(std::move(executor), ctx, std::move(backend), backendTimeout, interval));
}

RoomPing::RoomPing(boost::asio::any_io_executor executor, const Context& ctx, std::shared_ptr<RoomPingBackend> backend,
                   Duration backendTimeout, Duration interval)
    : executor_(std::move(executor)),
      logger_(ctx.LoggerPtr()),
      backend_(std::move(backend)),
      backendTimeout_(backendTimeout),
      interval_(interval),
      ctx_(ctx.WithCancel()) {}

// Called anew for each request, so every chunk or room gets the full timeout rather than a share
// of one. As a child of ctx_ it also ends with Stop.
Context RoomPing::timeoutContext() const { return ctx_.WithTimeout(executor_, backendTimeout_); }

void RoomPing::Start(async::TaskGroup& tasks) {
  {
    MutexLock lock(mu_);
    // started_ is never reset: a second call does nothing, and Start after Stop does not bring the
    // task back.
    if (started_) return;
    started_ = true;
  }
  tasks.SpawnMember(executor_, shared_from_this(), &RoomPing::run);
}

void RoomPing::Stop() { ctx_.Cancel(); }

boost::asio::awaitable<void> RoomPing::run() {
  while (!ctx_.Done()) {
    // The sleep comes first, so nothing is flushed before one interval has passed. It fails when
    // the context ends, and the loop then leaves without a last flush. Awaiting Flush keeps two
    // ticks from overlapping.
    auto st = co_await async::Sleep(ctx_, interval_);
    if (!st) break;
    co_await Flush();
  }
}

void RoomPing::DeleteRoom(const std::string& roomId) {
  MutexLock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Endpoints left without rooms are dropped too, so the table does not keep growing with unused
    // URLs. Entries that a running Flush has already taken are not reached from here.
    it->second.entries.erase(roomId);
    if (it->second.entries.empty()) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t RoomPing::QueuedRooms() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [key, e] : entries_) n += e.entries.size();
  return n;
}

boost::asio::awaitable<Status> RoomPing::sendPingsDirect(Context ctx, const std::string& roomId,
                                                         const boost::urls::url& url,
                                                         std::vector<backend::BackendPingEntry> entries) {
  co_return co_await backend_->SendPing(std::move(ctx), url,
                                        backend::NewBackendClientPingRequest(roomId, std::move(entries)));
}

boost::asio::awaitable<Status> RoomPing::SendPings(Context ctx, std::string roomId, boost::urls::url url,
                                                   std::vector<backend::BackendPingEntry> entries) {
  // Awaited before the lock is taken: holding mu_ across a suspension could block other coroutines
  // on the same thread. ctx is copied because the direct path still needs it.
  auto limit = co_await backend_->GetSessionPingLimit(ctx, url);
  if (!limit || *limit <= 0) {
    co_return co_await sendPingsDirect(std::move(ctx), roomId, url, std::move(entries));
  }
  {
    MutexLock lock(mu_);
    std::string key(url.buffer());
    auto& e = entries_[key];
    if (e.url.empty()) e.url = url;
    // Repeated pings of a room before the next flush are appended, not merged. The Ok returned
    // afterwards means queued; a later send failure shows up only in the log.
    auto& list = e.entries[roomId];
    list.insert(list.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  co_return Ok();
}

boost::asio::awaitable<void> RoomPing::sendEndpoint(PingEntries e) {
  auto& logger = *logger_;
  // The limit may have changed since the entries were queued, so it is read again. This also
  // guarantees a positive chunk size below; a step of zero would never end the loop.
  auto limit = co_await backend_->GetSessionPingLimit(timeoutContext(), e.url);
  if (!limit || *limit <= 0) {
    // The backend no longer combines pings.
    for (auto& [roomId, entries] : e.entries) {
      auto st = co_await sendPingsDirect(timeoutContext(), roomId, e.url, entries);
      if (!st) {
        LOGF(logger, "Error pinging room %s for active entries %s: %s", roomId.c_str(),
             FormatPingEntries(entries).c_str(), st.error().c_str());
      }
    }
    co_return;
  }
  std::vector<backend::BackendPingEntry> all;
  for (auto& [roomId, entries] : e.entries) {
    // Room borders are lost here, so a chunk may mix rooms. With a limit of 2 and three rooms of
    // one entry each, the chunks hold 2 and 1 entries.
    all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  }
  size_t chunkSize = static_cast<size_t>(*limit);
  for (size_t start = 0; start < all.size(); start += chunkSize) {
    size_t end = std::min(all.size(), start + chunkSize);
    std::vector<backend::BackendPingEntry> chunk(all.begin() + static_cast<ptrdiff_t>(start),
                                                 all.begin() + static_cast<ptrdiff_t>(end));
    // The room id is empty because the chunk can span rooms. chunk is passed as a copy so that it
    // can still be logged on failure, after which the next chunk goes out.
    auto st = co_await sendPingsDirect(timeoutContext(), "", e.url, chunk);
    if (!st) {
      LOGF(logger, "Error sending combined ping session entries %s to %s: %s", FormatPingEntries(chunk).c_str(),
           std::string(e.url.buffer()).c_str(), st.error().c_str());
    }
  }
}

boost::asio::awaitable<void> RoomPing::Flush() {
  std::map<std::string, PingEntries> entries;
  {
    MutexLock lock(mu_);
    // Swapping empties the table in one step, so the lock is not held while sending and rooms can
    // queue for the next tick meanwhile.
    entries.swap(entries_);
  }
  if (entries.empty()) co_return;
  // All endpoints in parallel; wait for all of them.
  std::vector<PingEntries> endpoints;
  endpoints.reserve(entries.size());
  for (auto& [key, e] : entries) endpoints.push_back(std::move(e));
  co_await async::FanOut(executor_, std::move(endpoints),
                         [self = shared_from_this()](PingEntries e) { return self->sendEndpoint(std::move(e)); });
}

}  // namespace signaling::server

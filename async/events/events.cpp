/*
 * Carries AsyncMessage records between servers over a message bus, with listeners registered by
 * backend room, room, user or session. Registering and publishing turn their ids into a subject
 * string, and both sides must build the same string for a message to arrive. Publishing stamps the
 * send time and hands JSON to the bus client; received messages are read from the listener's queue
 * and turned back into records by ReceiveAsyncMessage or DecodeShared. The tables of registrations
 * are shared by all threads under one mutex, which is released before the bus client is called, so
 * a registration runs in two locked halves.
 */
#include "async/events/events.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/mutex.h"
#include "log/log.h"
#include "nats/loopback.h"
#include "nats/native.h"

namespace signaling::events {

namespace asio = boost::asio;

namespace {

// Standard base64 with padding: three bytes become four characters of six bits each. "room1"
// splits into "roo", which gives "cm9v", and the rest "m1", which gives "bTE=". Empty input gives
// an empty string.
std::string base64Std(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up positive where char is signed; a sign-extended
    // value would index outside the alphabet.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. For "m1", v is 0x6d3100, whose first three six-bit groups 27,
  // 19 and 4 are "bTE"; the fourth character is padding. With one byte the third is padding too.
  if (size_t rest = in.size() - i) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Joins the id and the backend id with '|' before encoding, so "room1" of "backend-1" is encoded
// as "room1|backend-1" and equal room names of two such backends stay apart. The encoding also
// keeps '.', '*', '>' and spaces, which mean something in NATS subjects, out of the result.
std::string scopedId(std::string_view id, const BackendRef& backend) {
  if (!backend.has_urls) return base64Std(id);
  std::string scoped(id);
  scoped += '|';
  scoped += backend.id;
  return base64Std(scoped);
}

}  // namespace

std::string GetSubjectForBackendRoomId(std::string_view room_id, const BackendRef& backend) {
  return "backend.room." + scopedId(room_id, backend);
}
std::string GetSubjectForRoomId(std::string_view room_id, const BackendRef& backend) {
  return "room." + scopedId(room_id, backend);
}
std::string GetSubjectForUserId(std::string_view user_id, const BackendRef& backend) {
  return "user." + scopedId(user_id, backend);
}
// The session id goes in unencoded and the backend is ignored, so the id itself has to be unique
// across backends and valid as part of a subject.
std::string GetSubjectForSessionId(std::string_view session_id, const BackendRef&) {
  return "session." + std::string(session_id);
}

namespace {

// The public methods differ in two things, the table kind and the function that builds the
// subject. Both have to match between the register and the unregister method of a kind, since the
// entry is looked up by exactly this pair.
class AsyncEventsNats : public AsyncEvents {
 public:
  AsyncEventsNats(std::shared_ptr<nats::Client> client, std::shared_ptr<log::Logger> logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  Status RegisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                     AsyncEventListener* listener) override {
    return registerListener(kBackendRoom, GetSubjectForBackendRoomId(room_id, backend), listener);
  }
  Status UnregisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                       AsyncEventListener* listener) override {
    return unregisterListener(kBackendRoom, GetSubjectForBackendRoomId(room_id, backend), listener);
  }
  Status RegisterRoomListener(std::string_view room_id, const BackendRef& backend,
                              AsyncEventListener* listener) override {
    return registerListener(kRoom, GetSubjectForRoomId(room_id, backend), listener);
  }
  Status UnregisterRoomListener(std::string_view room_id, const BackendRef& backend,
                                AsyncEventListener* listener) override {
    return unregisterListener(kRoom, GetSubjectForRoomId(room_id, backend), listener);
  }
  Status RegisterUserListener(std::string_view user_id, const BackendRef& backend,
                              AsyncEventListener* listener) override {
    return registerListener(kUser, GetSubjectForUserId(user_id, backend), listener);
  }
  Status UnregisterUserListener(std::string_view user_id, const BackendRef& backend,
                                AsyncEventListener* listener) override {
    return unregisterListener(kUser, GetSubjectForUserId(user_id, backend), listener);
  }
  Status RegisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                 AsyncEventListener* listener) override {
    return registerListener(kSession, GetSubjectForSessionId(session_id, backend), listener);
  }
  Status UnregisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                   AsyncEventListener* listener) override {
    return unregisterListener(kSession, GetSubjectForSessionId(session_id, backend), listener);
  }

  Status PublishBackendRoomMessage(std::string_view room_id, const BackendRef& backend,
                                   AsyncMessage& message) override {
    return publish(GetSubjectForBackendRoomId(room_id, backend), message);
  }
  Status PublishRoomMessage(std::string_view room_id, const BackendRef& backend, AsyncMessage& message) override {
    return publish(GetSubjectForRoomId(room_id, backend), message);
  }
  Status PublishUserMessage(std::string_view user_id, const BackendRef& backend, AsyncMessage& message) override {
    return publish(GetSubjectForUserId(user_id, backend), message);
  }
  Status PublishSessionMessage(std::string_view session_id, const BackendRef& backend,
                               AsyncMessage& message) override {
    return publish(GetSubjectForSessionId(session_id, backend), message);
  }

  // Empties the tables under the lock and unsubscribes after it is released. Errors from single
  // subscriptions are logged and don't stop the loop; the result is that of closing the client.
  asio::awaitable<Status> Close(Context ctx) override {
    std::vector<std::pair<std::string, std::unique_ptr<nats::Subscription>>> subscriptions;
    {
      MutexLock lock(mu_);
      for (auto& table : tables_) {
        for (auto& [subject, entries] : table) {
          for (auto& entry : entries) {
            // A registration still subscribing drops its subscription.
            entry->removed = true;
            if (entry->subscription) subscriptions.emplace_back(subject, std::move(entry->subscription));
          }
        }
        // A registering call that is still waiting for the bus client holds its own shared pointer
        // to the entry, so the entry outlives this clear and its removed flag can still be read.
        table.clear();
      }
    }
    // Unsubscribing only queues a request with either client: no need for
    // a task per table.
    for (auto& [subject, subscription] : subscriptions) {
      if (auto st = subscription->Unsubscribe(); !st && !st.error().Is(nats::kErrConnectionClosed)) {
        LOGF(*logger_, "Error unsubscribing %s: %s", subject.c_str(), st.error().c_str());
      }
    }
    // Destroys the subscriptions before the client closes; otherwise they would stay in the
    // coroutine frame until Close returns.
    subscriptions.clear();
    co_return co_await client_->Close(ctx);
  }

  nats::ServerInfo GetServerInfoNats() const override {
    if (auto native = std::dynamic_pointer_cast<nats::NativeClient>(client_)) return native->GetServerInfo();
    if (std::dynamic_pointer_cast<nats::LoopbackClient>(client_)) return nats::LoopbackClient::GetServerInfo();
    return {};
  }

 private:
  // One listener's registration for a subject. It enters the table before
  // the bus client is asked (so that a second registration of the listener
  // is refused meanwhile); the subscription is made outside the lock and
  // filled in afterwards. A registration that is unregistered (or closed)
  // while it subscribes is marked removed: the registering call then drops
  // the subscription it got.
  struct Entry {
    AsyncEventListener* const listener;
    std::unique_ptr<nats::Subscription> subscription;  // empty while subscribing
    bool removed = false;
  };
  // Listeners of a subject; most subjects have one listener, so a small
  // vector instead of a hash table.
  using Listeners = std::vector<std::shared_ptr<Entry>>;
  using Table = std::unordered_map<std::string, Listeners>;

  static Listeners::iterator findListener(Listeners& listeners, AsyncEventListener* listener) {
    return std::find_if(listeners.begin(), listeners.end(),
                        [listener](const auto& entry) { return entry->listener == listener; });
  }

  // Takes entry out of the table, unless unregistering or closing did.
  void eraseEntry(size_t kind, const std::string& subject, const std::shared_ptr<Entry>& entry) REQUIRES(mu_) {
    // exchange marks the entry and tells whether someone else did so first, so it is taken out
    // once. After Close or an unregister there is nothing left to erase.
    if (std::exchange(entry->removed, true)) return;
    auto& table = tables_[kind];
    auto it = table.find(subject);
    if (it == table.end()) return;
    // Compares entry pointers, not listeners, so a newer registration of the same listener would
    // stay.
    std::erase(it->second, entry);
    if (it->second.empty()) table.erase(it);
  }

  // No lock is held while the bus client subscribes or unsubscribes.
  Status registerListener(size_t kind, const std::string& subject, AsyncEventListener* listener) EXCLUDES(mu_) {
    auto entry = std::make_shared<Entry>(Entry{listener, nullptr});
    {
      MutexLock lock(mu_);
      // Creates the list for a new subject. The refusal below has found an entry in the list, so
      // it never leaves an empty one behind.
      auto& entries = tables_[kind][subject];
      if (findListener(entries, listener) != entries.end()) {
        return Error("already registered", kErrAlreadyRegistered);
      }
      entries.push_back(entry);
    }
    auto subscription = client_->Subscribe(subject, listener->AsyncChannel());
    std::unique_ptr<nats::Subscription> unwanted;
    {
      MutexLock lock(mu_);
      if (!subscription.ok()) {
        // Without this a later attempt by the same listener would be refused as already
        // registered.
        eraseEntry(kind, subject, entry);
        return subscription.error();
      }
      if (entry->removed) {
        unwanted = std::move(*subscription);
      } else {
        entry->subscription = std::move(*subscription);
      }
    }
    // Unregistered while subscribing: the subscription is not wanted.
    if (unwanted) (void)unwanted->Unsubscribe();
    // A registration undone meanwhile counts as success too, as if the unregister had come right
    // after it.
    return Ok();
  }

  // Takes the subscription out under the lock and unsubscribes outside it. The entry is gone even
  // when the bus client then reports an error, so a repeated call returns Ok.
  Status unregisterListener(size_t kind, const std::string& subject, AsyncEventListener* listener) EXCLUDES(mu_) {
    std::unique_ptr<nats::Subscription> subscription;
    {
      MutexLock lock(mu_);
      auto& table = tables_[kind];
      auto it = table.find(subject);
      if (it == table.end()) return Ok();
      auto entry = findListener(it->second, listener);
      if (entry == it->second.end()) return Ok();
      // Still subscribing: the registering call drops the subscription.
      subscription = std::move((*entry)->subscription);
      // A copy of the pointer, since eraseEntry removes the element from the vector; a reference
      // into it would change or dangle while std::erase still compares with it.
      auto keep = *entry;
      eraseEntry(kind, subject, keep);
    }
    // Null means the registering call hasn't filled it in yet; that call will see removed and
    // unsubscribe.
    if (!subscription) return Ok();
    return subscription->Unsubscribe();
  }

  // Writes into the caller's message, so one AsyncMessage must not be published from two threads
  // at the same time.
  Status publish(const std::string& subject, AsyncMessage& message) {
    message.send_time = NowSendTime();
    return client_->Publish(subject, api::ToJson(message));
  }

  std::shared_ptr<nats::Client> client_;
  std::shared_ptr<log::Logger> logger_;
  // Guards the tables only: never held while the bus client is called.
  Mutex mu_;
  // One table per kind of subject.
  enum : size_t { kBackendRoom, kRoom, kUser, kSession, kKinds };
  std::array<Table, kKinds> tables_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<AsyncEvents> NewAsyncEventsWithClient(std::shared_ptr<nats::Client> client,
                                                      std::shared_ptr<log::Logger> logger) {
  return std::make_shared<AsyncEventsNats>(std::move(client), std::move(logger));
}

asio::awaitable<Result<std::shared_ptr<AsyncEvents>>> NewAsyncEvents(Context ctx,
                                                                     const asio::any_io_executor& executor,
                                                                     std::string url) {
  if (url == ":loopback:") {
    LOGF(ctx.Logger(), "WARNING: events url %s is deprecated, please use %s instead", url.c_str(),
         std::string(nats::kLoopbackUrl).c_str());
    url = nats::kLoopbackUrl;
  }
  if (url.empty()) url = nats::kDefaultUrl;
  auto client = co_await nats::NewClient(ctx, executor, url);
  if (!client.ok()) co_return client.error();
  co_return NewAsyncEventsWithClient(std::move(*client), ctx.LoggerPtr());
}

std::optional<AsyncMessage> DecodeAsyncMessage(const nats::Message& message, log::Logger& logger) {
  AsyncMessage out;
  if (auto st = Decode(message, out); !st) {
    LOGF(logger, "Could not decode message on %s: %s", message.subject.c_str(), st.error().c_str());
    return std::nullopt;
  }
  return out;
}

Result<std::shared_ptr<const SharedAsyncMessage>> DecodeShared(const nats::Message& message) {
  Status decoding = Ok();
  // Listeners on other loops may decode it at the same time: one copy wins.
  auto shared = message.decoded.GetOrMake<SharedAsyncMessage>([&]() -> std::shared_ptr<const SharedAsyncMessage> {
    auto decoded = std::make_shared<SharedAsyncMessage>();
    decoding = Decode(message, decoded->message);
    // Null tells GetOrMake that there is nothing to keep, so a later call decodes again.
    if (!decoding) return nullptr;
    return decoded;
  });
  if (!shared) return decoding.error();
  return shared;
}

asio::awaitable<std::optional<AsyncMessage>> ReceiveAsyncMessage(std::shared_ptr<nats::MessageQueue> queue,
                                                                 log::Logger& logger) {
  while (true) {
    nats::MessagePtr message = co_await queue->Receive();
    if (!message) co_return std::nullopt;
    if (auto decoded = DecodeAsyncMessage(*message, logger)) co_return decoded;
  }
}

Status Decode(const nats::Message& message, std::string& text) {
  std::string_view data = message.data;
  // The length check keeps a single quote character from serving as both the opening and the
  // closing one, where size() - 2 would wrap around. Escapes between the quotes are left as they
  // are.
  if (data.size() >= 2 && data.front() == '"' && data.back() == '"') data = data.substr(1, data.size() - 2);
  text.assign(data);
  return Ok();
}

Status Decode(const nats::Message& message, std::vector<uint8_t>& bytes) {
  bytes.assign(message.data.begin(), message.data.end());
  return Ok();
}

}  // namespace signaling::events

namespace signaling::nats {

// Writes the keys in a fixed order and leaves out what is unset: a default ServerInfo becomes
// {"urls":[]}, and connected appears as true or not at all.
void WriteJson(api::JsonWriter& w, const ServerInfo& v) {
  w.BeginObject();
  w.Key("urls");
  api::WriteJson(w, v.urls);
  if (v.connected) {
    w.Key("connected");
    w.Bool(true);
  }
  auto str = [&w](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    w.Key(key);
    w.String(value);
  };
  str("serverurl", v.serverUrl);
  str("serverid", v.serverId);
  str("version", v.version);
  str("clustername", v.clusterName);
  w.EndObject();
}

}  // namespace signaling::nats

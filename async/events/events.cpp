#include "async/events/events.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/log.h"
#include "nats/loopback.h"
#include "nats/native.h"

namespace signaling::events {

namespace asio = boost::asio;

namespace {

std::string base64Std(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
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
std::string GetSubjectForSessionId(std::string_view session_id, const BackendRef&) {
  return "session." + std::string(session_id);
}

namespace {

class AsyncEventsNats : public AsyncEvents {
 public:
  AsyncEventsNats(std::shared_ptr<nats::Client> client, std::shared_ptr<log::Logger> logger)
      : client_(std::move(client)), logger_(std::move(logger)) {}

  Status RegisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                     AsyncEventListener* listener) override {
    return registerListener(backendRoom_, GetSubjectForBackendRoomId(room_id, backend), listener);
  }
  Status UnregisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                       AsyncEventListener* listener) override {
    return unregisterListener(backendRoom_, GetSubjectForBackendRoomId(room_id, backend), listener);
  }
  Status RegisterRoomListener(std::string_view room_id, const BackendRef& backend,
                              AsyncEventListener* listener) override {
    return registerListener(room_, GetSubjectForRoomId(room_id, backend), listener);
  }
  Status UnregisterRoomListener(std::string_view room_id, const BackendRef& backend,
                                AsyncEventListener* listener) override {
    return unregisterListener(room_, GetSubjectForRoomId(room_id, backend), listener);
  }
  Status RegisterUserListener(std::string_view user_id, const BackendRef& backend,
                              AsyncEventListener* listener) override {
    return registerListener(user_, GetSubjectForUserId(user_id, backend), listener);
  }
  Status UnregisterUserListener(std::string_view user_id, const BackendRef& backend,
                                AsyncEventListener* listener) override {
    return unregisterListener(user_, GetSubjectForUserId(user_id, backend), listener);
  }
  Status RegisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                 AsyncEventListener* listener) override {
    return registerListener(session_, GetSubjectForSessionId(session_id, backend), listener);
  }
  Status UnregisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                   AsyncEventListener* listener) override {
    return unregisterListener(session_, GetSubjectForSessionId(session_id, backend), listener);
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

  asio::awaitable<Status> Close(Context ctx) override {
    Table tables[4];
    {
      std::lock_guard lock(mu_);
      tables[0].swap(backendRoom_);
      tables[1].swap(room_);
      tables[2].swap(user_);
      tables[3].swap(session_);
    }
    // Unsubscribing only queues a request with either client: no need for
    // a task per table.
    for (auto& table : tables) {
      for (auto& [subject, subscriptions] : table) {
        for (auto& [listener, subscription] : subscriptions) {
          if (auto st = subscription->Unsubscribe(); !st && !st.error().Is(nats::kErrConnectionClosed)) {
            LOGF(*logger_, "Error unsubscribing %s: %s", subject.c_str(), st.error().c_str());
          }
        }
      }
    }
    co_return co_await client_->Close(ctx);
  }

  nats::ServerInfo GetServerInfoNats() const override {
    if (auto native = std::dynamic_pointer_cast<nats::NativeClient>(client_)) return native->GetServerInfo();
    if (std::dynamic_pointer_cast<nats::LoopbackClient>(client_)) return nats::LoopbackClient::GetServerInfo();
    return {};
  }

 private:
  // Listeners of a subject with their subscriptions; most subjects have one
  // listener, so a small vector instead of a hash table.
  using Listeners = std::vector<std::pair<AsyncEventListener*, std::unique_ptr<nats::Subscription>>>;
  using Table = std::unordered_map<std::string, Listeners>;

  static Listeners::iterator findListener(Listeners& listeners, AsyncEventListener* listener) {
    return std::find_if(listeners.begin(), listeners.end(),
                        [listener](const auto& entry) { return entry.first == listener; });
  }

  Status registerListener(Table& table, std::string subject, AsyncEventListener* listener) {
    std::lock_guard lock(mu_);
    auto& subscriptions = table[subject];
    if (findListener(subscriptions, listener) != subscriptions.end()) {
      return Error("already registered", kErrAlreadyRegistered);
    }
    auto subscription = client_->Subscribe(subject, listener->AsyncChannel());
    if (!subscription.ok()) {
      if (subscriptions.empty()) table.erase(subject);
      return subscription.error();
    }
    subscriptions.emplace_back(listener, std::move(*subscription));
    return Ok();
  }

  Status unregisterListener(Table& table, const std::string& subject, AsyncEventListener* listener) {
    std::unique_ptr<nats::Subscription> subscription;
    std::lock_guard lock(mu_);
    auto it = table.find(subject);
    if (it == table.end()) return Ok();
    auto entry = findListener(it->second, listener);
    if (entry == it->second.end()) return Ok();
    subscription = std::move(entry->second);
    it->second.erase(entry);
    if (it->second.empty()) table.erase(it);
    return subscription->Unsubscribe();
  }

  Status publish(const std::string& subject, AsyncMessage& message) {
    message.send_time = NowSendTime();
    return client_->Publish(subject, api::ToJson(message));
  }

  std::shared_ptr<nats::Client> client_;
  std::shared_ptr<log::Logger> logger_;
  std::mutex mu_;
  Table backendRoom_, room_, user_, session_;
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

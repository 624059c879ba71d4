#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/json.h"
#include "async/events/async_message.h"
#include "internal/context.h"
#include "internal/error.h"
#include "nats/transport.h"

namespace signaling::events {

// BackendRef is what the subjects need to know of a backend: its id, and
// whether it has URLs (the compat backend has none; rooms and users of a
// backend without URLs are not scoped by the backend id). Callers build it
// from their backend record; a missing backend is BackendRef{}.
struct BackendRef {
  std::string_view id;
  bool has_urls = false;
};

// Subjects of the four kinds.
std::string GetSubjectForBackendRoomId(std::string_view room_id, const BackendRef& backend);
std::string GetSubjectForRoomId(std::string_view room_id, const BackendRef& backend);
std::string GetSubjectForUserId(std::string_view user_id, const BackendRef& backend);
std::string GetSubjectForSessionId(std::string_view session_id, const BackendRef& backend);

// AsyncEventListener is anything that receives bus messages: its queue is
// drained by its owner's task, on the owner's executor (a room's or a
// session's strand). The listener is identified by its address; it must
// stay registered no longer than it lives.
class AsyncEventListener {
 public:
  virtual ~AsyncEventListener() = default;
  virtual std::shared_ptr<nats::MessageQueue> AsyncChannel() const = 0;
};

// Kind of the error "already registered".
inline constexpr std::string_view kErrAlreadyRegistered = "events.already_registered";

// AsyncEvents is the cluster event bus.
class AsyncEvents {
 public:
  virtual ~AsyncEvents() = default;

  // Registering the same listener twice for one subject fails with
  // "already registered". Unregistering an unknown listener is no error;
  // after Close it may fail with "nats: connection closed"
  // (nats::kErrConnectionClosed).
  virtual Status RegisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                             AsyncEventListener* listener) = 0;
  virtual Status UnregisterBackendRoomListener(std::string_view room_id, const BackendRef& backend,
                                               AsyncEventListener* listener) = 0;
  virtual Status RegisterRoomListener(std::string_view room_id, const BackendRef& backend,
                                      AsyncEventListener* listener) = 0;
  virtual Status UnregisterRoomListener(std::string_view room_id, const BackendRef& backend,
                                        AsyncEventListener* listener) = 0;
  virtual Status RegisterUserListener(std::string_view user_id, const BackendRef& backend,
                                      AsyncEventListener* listener) = 0;
  virtual Status UnregisterUserListener(std::string_view user_id, const BackendRef& backend,
                                        AsyncEventListener* listener) = 0;
  virtual Status RegisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                         AsyncEventListener* listener) = 0;
  virtual Status UnregisterSessionListener(std::string_view session_id, const BackendRef& backend,
                                           AsyncEventListener* listener) = 0;

  // Publishing sets message.send_time and sends the message on the subject
  // of its kind. Thread-safe, takes no bus lock.
  virtual Status PublishBackendRoomMessage(std::string_view room_id, const BackendRef& backend,
                                           AsyncMessage& message) = 0;
  virtual Status PublishRoomMessage(std::string_view room_id, const BackendRef& backend, AsyncMessage& message) = 0;
  virtual Status PublishUserMessage(std::string_view user_id, const BackendRef& backend, AsyncMessage& message) = 0;
  virtual Status PublishSessionMessage(std::string_view session_id, const BackendRef& backend,
                                       AsyncMessage& message) = 0;

  // Close drops all subscriptions and closes the bus client.
  virtual boost::asio::awaitable<Status> Close(Context ctx) = 0;

  // GetServerInfoNats describes the bus for the server information.
  virtual nats::ServerInfo GetServerInfoNats() const = 0;
};

// NewAsyncEvents connects to the bus of url ("nats://loopback" for the
// in-process loopback; the old ":loopback:" is accepted with a warning).
// Connection failures are retried until ctx ends ("interrupted").
boost::asio::awaitable<Result<std::shared_ptr<AsyncEvents>>> NewAsyncEvents(
    Context ctx, const boost::asio::any_io_executor& executor, std::string url);

// NewAsyncEventsWithClient wraps an existing bus client.
std::shared_ptr<AsyncEvents> NewAsyncEventsWithClient(std::shared_ptr<nats::Client> client,
                                                      std::shared_ptr<log::Logger> logger);


// Decode reads a received bus message: a text target gets the data with one
// pair of surrounding double quotes removed, a byte list the data
// unchanged, any other target is decoded from JSON.
Status Decode(const nats::Message& message, std::string& text);
Status Decode(const nats::Message& message, std::vector<uint8_t>& bytes);
template <typename T>
Status Decode(const nats::Message& message, T& target) {
  return api::DecodeJson(std::string_view(message.data), target);
}

// DecodeAsyncMessage decodes a received bus message; one that is no
// AsyncMessage is logged ("Could not decode message on %s: %s") and
// dropped (empty result).
std::optional<AsyncMessage> DecodeAsyncMessage(const nats::Message& message, log::Logger& logger);

// SharedAsyncMessage is a bus message decoded once for all of its
// listeners, with room for one more form shared by them (the encoding
// that goes to clients).
struct SharedAsyncMessage {
  AsyncMessage message;
  nats::Memo encoded;
};
// DecodeShared decodes the message on first use and hands every later
// caller (on any thread) the same result.
Result<std::shared_ptr<const SharedAsyncMessage>> DecodeShared(const nats::Message& message);

// ReceiveAsyncMessage waits for the next message of the queue that decodes
// (undecodable ones are logged and skipped); empty once the queue is
// closed. Run it on the listener's executor; the logger must outlive it.
boost::asio::awaitable<std::optional<AsyncMessage>> ReceiveAsyncMessage(std::shared_ptr<nats::MessageQueue> queue,
                                                                        log::Logger& logger);

}  // namespace signaling::events

namespace signaling::nats {
// The "nats" record of the server information: "urls" always, the others
// when set.
void WriteJson(api::JsonWriter& w, const ServerInfo& v);
}  // namespace signaling::nats

#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/value.hpp>

#include "api/signaling.h"
#include "internal/error.h"

namespace signaling::api {

// TransientListener receives the "transient" messages of a store; in
// practice a session.
class TransientListener {
 public:
  virtual ~TransientListener() = default;
  virtual bool SendMessage(std::shared_ptr<const ServerMessage> message) = 0;
};

// TransientDataEntry is one value with its expiry (the epoch when it never
// expires). A null value is no value.
struct TransientDataEntry {
  boost::json::value value;
  std::chrono::system_clock::time_point expires{};

  // NewTransientDataEntry: expires now + ttl when ttl > 0.
  static TransientDataEntry New(boost::json::value value, std::chrono::nanoseconds ttl);

  friend bool operator==(const TransientDataEntry&, const TransientDataEntry&) = default;
};

using TransientDataEntries = std::map<std::string, TransientDataEntry>;

// {"key": {"value": ..., "expires": "2024-01-02T03:04:05.123456789Z"}}; the
// expiry is omitted when there is none.
boost::json::object TransientDataEntriesToJson(const TransientDataEntries& entries);
Result<TransientDataEntries> TransientDataEntriesFromJson(const boost::json::value& json);
std::string TransientDataEntriesString(const TransientDataEntries& entries);

// TransientData is the key/value store of a room. Every change is sent to
// all listeners as a "transient" message. Entries with a lifetime are
// removed when it ends; one timer per store serves all of them.
//
// Thread-safe. Listeners are called without the store's lock held, so they
// may act on the store from within a delivery.
class TransientData : public std::enable_shared_from_this<TransientData> {
 public:
  using Duration = std::chrono::nanoseconds;

  // The expiry timer runs on executor.
  static std::shared_ptr<TransientData> New(boost::asio::any_io_executor executor);
  ~TransientData();
  TransientData(const TransientData&) = delete;
  TransientData& operator=(const TransientData&) = delete;

  bool Set(const std::string& key, boost::json::value value) { return SetTTL(key, std::move(value), Duration(0)); }
  // SetTTL stores the value; a null value removes the key. An equal value
  // only restarts (ttl > 0) or stops the expiry and returns false.
  bool SetTTL(const std::string& key, boost::json::value value, Duration ttl);
  bool CompareAndSet(const std::string& key, const boost::json::value& old, boost::json::value value) {
    return CompareAndSetTTL(key, old, std::move(value), Duration(0));
  }
  // CompareAndSetTTL stores value when the key holds old, or, with a null
  // old, when the key is missing. A null value is CompareAndRemove.
  bool CompareAndSetTTL(const std::string& key, const boost::json::value& old, boost::json::value value,
                        Duration ttl);
  bool Remove(const std::string& key);
  bool CompareAndRemove(const std::string& key, const boost::json::value& old);

  // AddListener sends the listener the whole store ("initial") unless empty.
  void AddListener(const std::shared_ptr<TransientListener>& listener);
  void RemoveListener(const TransientListener* listener);

  // GetData returns key → value, nothing when empty.
  std::optional<boost::json::object> GetData() const;
  // GetEntries returns copies of all entries, nothing when empty.
  std::optional<TransientDataEntries> GetEntries() const;
  // SetInitial merges entries from other servers: keys already present win,
  // expired entries are skipped, the new ones are sent as "initial".
  void SetInitial(const TransientDataEntries& entries);

  // Close stops the expiry timer; the data stays readable.
  void Close();

 private:
  using SteadyClock = std::chrono::steady_clock;
  explicit TransientData(boost::asio::any_io_executor executor);

  using Listeners = std::vector<std::shared_ptr<TransientListener>>;
  // Requires mu_. Stores the value and returns the listeners to notify.
  Listeners storeLocked(const std::string& key, boost::json::value value, Duration ttl, boost::json::value& old);
  Listeners removeLocked(const std::string& key, boost::json::value& old);
  Listeners listenersLocked() const;
  void setDeadlineLocked(const std::string& key, std::optional<SteadyClock::time_point> deadline);
  void armLocked();
  void onTimer();
  static void notify(const Listeners& listeners, std::shared_ptr<const ServerMessage> message);

  mutable std::mutex mu_;
  TransientDataEntries data_;
  std::map<const TransientListener*, std::weak_ptr<TransientListener>> listeners_;
  // Expiry deadlines per key and ordered by time; the timer waits for the
  // first one.
  std::map<std::string, SteadyClock::time_point> deadlines_;
  std::set<std::pair<SteadyClock::time_point, std::string>> queue_;
  boost::asio::steady_timer timer_;
  std::optional<SteadyClock::time_point> armedFor_;
  bool closed_ = false;
};

}  // namespace signaling::api

/*
 * Implements a key/value store with optional lifetimes, plus the JSON form of its entries. Public
 * calls change the map under mu_, collect the live listeners while still holding it, then build a
 * message and deliver it after the lock is released. Each lifetime becomes a steady-clock deadline
 * held in deadlines_ and queue_, and armLocked keeps the single timer waiting for the earliest
 * one. When it fires, onTimer removes what is due, re-arms and sends one "remove" per key. Methods
 * ending in Locked rely on the caller holding mu_.
 */
#include "api/transient_data.h"

#include <cstdio>
#include <ctime>

#include <boost/json/serialize.hpp>

#include "api/json.h"

namespace signaling::api {

namespace {

using SystemClock = std::chrono::system_clock;

// The message is const behind a shared pointer, so notify can hand the same object to several
// listeners without copying it.
std::shared_ptr<const ServerMessage> TransientMessage(TransientDataServerMessage body) {
  auto msg = std::make_shared<ServerMessage>();
  msg->type = "transient";
  msg->transient = std::move(body);
  return msg;
}

// ParseTime reads the form written by FormatTimestamp and RFC 3339 offsets.
std::optional<SystemClock::time_point> ParseTime(std::string_view s) {
  // "%n" stores how many characters were read and is not counted in sscanf's result, so success is
  // 6. For "2024-01-02T03:04:05" consumed becomes 19, the position where a fraction or zone may
  // start.
  std::tm tm{};
  int consumed = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
    return std::nullopt;
  }
  // struct tm counts years from 1900 and months from 0, so 2024-01 becomes 124 and 0. timegm then
  // reads the fields as UTC, independent of the local time zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  int64_t secs = static_cast<int64_t>(timegm(&tm));
  int64_t frac = 0;
  size_t pos = static_cast<size_t>(consumed);
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    // Digits past the ninth are skipped, not stored, so that pos still ends up on the zone
    // designator.
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      if (digits < 9) {
        frac = frac * 10 + (str[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // Pads the fraction to nanoseconds: ".5" gives frac 5 with one digit, and eight
    // multiplications turn it into 500000000.
    for (; digits < 9; ++digits) frac *= 10;
  }
  if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
    int hh = 0, mm = 0;
    if (std::sscanf(str.c_str() + pos + 1, "%2d:%2d", &hh, &mm) != 2) return std::nullopt;
    int64_t off = hh * 3600 + mm * 60;
    // An offset says how far local time is ahead of UTC, so a positive one is subtracted:
    // 03:04:05+02:00 is 01:04:05 UTC.
    secs -= str[pos] == '+' ? off : -off;
  } else if (pos >= str.size() || (str[pos] != 'Z' && str[pos] != 'z')) {
    return std::nullopt;
  }
  return SystemClock::time_point(
      std::chrono::duration_cast<SystemClock::duration>(std::chrono::nanoseconds(secs * 1000000000 + frac)));
}

}  // namespace

// With a ttl of zero or less, expires keeps its default, the epoch, which the rest of the code
// reads as no expiry.
TransientDataEntry TransientDataEntry::New(boost::json::value value, std::chrono::nanoseconds ttl) {
  TransientDataEntry e;
  e.value = std::move(value);
  if (ttl.count() > 0) e.expires = SystemClock::now() + std::chrono::duration_cast<SystemClock::duration>(ttl);
  return e;
}

boost::json::object TransientDataEntriesToJson(const TransientDataEntries& entries) {
  boost::json::object out;
  for (const auto& [key, entry] : entries) {
    boost::json::object e;
    e["value"] = entry.value;
    if (entry.expires != SystemClock::time_point{}) e["expires"] = FormatTimestamp(entry.expires);
    out[key] = std::move(e);
  }
  return out;
}

// Null input gives an empty map, while one malformed entry fails the whole call, so a caller gets
// either all entries or an error.
Result<TransientDataEntries> TransientDataEntriesFromJson(const boost::json::value& json) {
  TransientDataEntries out;
  if (json.is_null()) return out;
  const auto* obj = json.if_object();
  if (obj == nullptr) return signaling::Error("transient data entries must be an object");
  for (const auto& [key, v] : *obj) {
    const auto* e = v.if_object();
    if (e == nullptr) return signaling::Error("transient data entry " + std::string(key) + " must be an object");
    TransientDataEntry entry;
    // A missing "value" is accepted and leaves the entry's value null; SetInitial later skips such
    // entries.
    if (const auto* value = e->if_contains("value")) entry.value = *value;
    if (const auto* expires = e->if_contains("expires"); expires != nullptr && !expires->is_null()) {
      const auto* text = expires->if_string();
      // A value of the wrong JSON type takes the same error path as text that ParseTime rejects.
      auto t = text ? ParseTime(*text) : std::nullopt;
      if (!t) return signaling::Error("invalid expiry of transient data entry " + std::string(key));
      entry.expires = *t;
    }
    out.emplace(std::string(key), std::move(entry));
  }
  return out;
}

std::string TransientDataEntriesString(const TransientDataEntries& entries) {
  return boost::json::serialize(TransientDataEntriesToJson(entries));
}

// The constructor is private, which rules out make_shared. The shared_ptr is also needed because
// armLocked calls weak_from_this, which yields an empty pointer for an object not owned by one.
std::shared_ptr<TransientData> TransientData::New(boost::asio::any_io_executor executor) {
  return std::shared_ptr<TransientData>(new TransientData(std::move(executor)));
}

TransientData::TransientData(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

TransientData::~TransientData() = default;

// Clearing the queue as well as cancelling matters: a timer handler already on its way can no
// longer be cancelled, but finds nothing to remove. With closed_ set, later stores still change
// the data but schedule no expiry.
void TransientData::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  deadlines_.clear();
  queue_.clear();
  armedFor_.reset();
  timer_.cancel();
}

// Turns the weak references into owning ones, so the listeners in the result stay alive until the
// caller has notified them, even if they are removed meanwhile. Listeners that no longer exist are
// left out.
TransientData::Listeners TransientData::listenersLocked() const {
  Listeners out;
  out.reserve(listeners_.size());
  for (const auto& [ptr, weak] : listeners_) {
    if (auto l = weak.lock()) out.push_back(std::move(l));
  }
  return out;
}

// Must run without mu_: the mutex is not recursive, so a listener calling back into the store
// would deadlock. The result of SendMessage is ignored, so one listener refusing a message does
// not stop the others from getting it.
void TransientData::notify(const Listeners& listeners, std::shared_ptr<const ServerMessage> message) {
  for (const auto& l : listeners) l->SendMessage(message);
}

// Replaces the key's deadline, or clears it when given nullopt. queue_ is ordered by time and
// cannot be searched by key, so deadlines_ supplies the time needed to find the old pair; both
// must change together or a stale pair would expire the key too early.
void TransientData::setDeadlineLocked(const std::string& key, std::optional<SteadyClock::time_point> deadline) {
  if (auto it = deadlines_.find(key); it != deadlines_.end()) {
    queue_.erase({it->second, key});
    deadlines_.erase(it);
  }
  if (deadline && !closed_) {
    deadlines_.emplace(key, *deadline);
    queue_.emplace(*deadline, key);
  }
  armLocked();
}

void TransientData::armLocked() {
  if (queue_.empty()) {
    if (armedFor_) {
      timer_.cancel();
      armedFor_.reset();
    }
    return;
  }
  auto first = queue_.begin()->first;
  // The wait is kept if the earliest deadline is unchanged. Armed for second 10, a new key due at
  // 20 changes nothing, while one due at 5 moves the timer.
  if (armedFor_ && *armedFor_ == first) return;
  armedFor_ = first;
  // Setting a new expiry cancels the pending wait, whose handler then gets operation_aborted and
  // returns without touching the store.
  timer_.expires_at(first);
  // Capturing a weak pointer keeps a pending wait from prolonging the store's life; if the store
  // is gone, the handler does nothing.
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

void TransientData::onTimer() {
  std::vector<std::pair<std::string, boost::json::value>> removed;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    // The wait is over, so armedFor_ has to be emptied; otherwise armLocked could take an equal
    // deadline for already armed and start no new wait.
    armedFor_.reset();
    auto now = SteadyClock::now();
    // Handles everything due in one pass. With deadlines at 10, 10.5 and 20 and a handler running
    // at 10.6, the first two go and armLocked then waits for 20.
    while (!queue_.empty() && queue_.begin()->first <= now) {
      // The key is copied because erasing the queue element destroys the string it came from.
      std::string key = queue_.begin()->second;
      queue_.erase(queue_.begin());
      deadlines_.erase(key);
      // A changed value restarts or stops the expiry of its key, so the value
      // found here is the one that was stored when this expiry was set.
      auto it = data_.find(key);
      if (it == data_.end()) continue;
      removed.emplace_back(key, std::move(it->second.value));
      data_.erase(it);
    }
    armLocked();
    if (!removed.empty()) listeners = listenersLocked();
  }
  for (auto& [key, old] : removed) {
    TransientDataServerMessage body;
    body.type = "remove";
    body.key = key;
    body.old_value = std::move(old);
    notify(listeners, TransientMessage(std::move(body)));
  }
}

// old receives the replaced value and is left as passed when the key is new, so the callers' null
// old stays null in the "set" message. The entry's expiry uses the system clock, whereas the
// deadline uses the steady clock, so wall-clock adjustments do not shift the timer.
TransientData::Listeners TransientData::storeLocked(const std::string& key, boost::json::value value, Duration ttl,
                                                    boost::json::value& old) {
  auto entry = TransientDataEntry::New(value, ttl);
  auto it = data_.find(key);
  if (it != data_.end()) {
    old = std::move(it->second.value);
    it->second = std::move(entry);
  } else {
    data_.emplace(key, std::move(entry));
  }
  setDeadlineLocked(key, ttl.count() > 0 ? std::optional(SteadyClock::now() + ttl) : std::nullopt);
  return listenersLocked();
}

// The key must exist, since the iterator is used unchecked; both callers test for it under the
// same lock. Clearing the deadline keeps the timer from later removing a new value stored under
// this key.
TransientData::Listeners TransientData::removeLocked(const std::string& key, boost::json::value& old) {
  auto it = data_.find(key);
  old = std::move(it->second.value);
  data_.erase(it);
  setDeadlineLocked(key, std::nullopt);
  return listenersLocked();
}

bool TransientData::SetTTL(const std::string& key, boost::json::value value, Duration ttl) {
  if (value.is_null()) return Remove(key);
  boost::json::value old;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    if (auto it = data_.find(key); it != data_.end() && it->second.value == value) {
      setDeadlineLocked(key, ttl.count() > 0 ? std::optional(SteadyClock::now() + ttl) : std::nullopt);
      return false;
    }
    // value is passed as a copy because it is still needed for the message below.
    listeners = storeLocked(key, value, ttl, old);
  }
  TransientDataServerMessage body;
  body.type = "set";
  body.key = key;
  body.value = std::move(value);
  body.old_value = std::move(old);
  notify(listeners, TransientMessage(std::move(body)));
  return true;
}

bool TransientData::CompareAndSetTTL(const std::string& key, const boost::json::value& old, boost::json::value value,
                                     Duration ttl) {
  if (value.is_null()) return CompareAndRemove(key, old);
  boost::json::value previous;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    // A null old demands that the key be absent, any other old that the stored value equal it.
    // Test and store share one lock, so of two callers racing to create a key only one gets true.
    if (!old.is_null()) {
      if (it == data_.end() || it->second.value != old) return false;
    } else if (it != data_.end()) {
      return false;
    }
    listeners = storeLocked(key, value, ttl, previous);
  }
  TransientDataServerMessage body;
  body.type = "set";
  body.key = key;
  body.value = std::move(value);
  body.old_value = std::move(previous);
  notify(listeners, TransientMessage(std::move(body)));
  return true;
}

bool TransientData::Remove(const std::string& key) {
  boost::json::value old;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    if (data_.find(key) == data_.end()) return false;
    listeners = removeLocked(key, old);
  }
  TransientDataServerMessage body;
  body.type = "remove";
  body.key = key;
  body.old_value = std::move(old);
  notify(listeners, TransientMessage(std::move(body)));
  return true;
}

bool TransientData::CompareAndRemove(const std::string& key, const boost::json::value& old) {
  boost::json::value previous;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    auto it = data_.find(key);
    // Null values are never stored, so a null old matches nothing and the call returns false.
    if (it == data_.end() || it->second.value != old) return false;
    listeners = removeLocked(key, previous);
  }
  TransientDataServerMessage body;
  body.type = "remove";
  body.key = key;
  body.old_value = std::move(previous);
  notify(listeners, TransientMessage(std::move(body)));
  return true;
}

void TransientData::AddListener(const std::shared_ptr<TransientListener>& listener) {
  if (!listener) return;
  StringMap data;
  {
    std::lock_guard lock(mu_);
    // Registering and copying the data under one lock means that a change is either in this copy
    // or notified to the listener separately, never lost between the two. Adding the same listener
    // again replaces its entry and sends the data once more.
    listeners_[listener.get()] = listener;
    for (const auto& [key, entry] : data_) data[key] = entry.value;
  }
  if (data.empty()) return;
  TransientDataServerMessage body;
  body.type = "initial";
  body.data = std::move(data);
  listener->SendMessage(TransientMessage(std::move(body)));
}

void TransientData::RemoveListener(const TransientListener* listener) {
  std::lock_guard lock(mu_);
  listeners_.erase(listener);
}

std::optional<boost::json::object> TransientData::GetData() const {
  std::lock_guard lock(mu_);
  if (data_.empty()) return std::nullopt;
  boost::json::object out;
  for (const auto& [key, entry] : data_) out[key] = entry.value;
  return out;
}

std::optional<TransientDataEntries> TransientData::GetEntries() const {
  std::lock_guard lock(mu_);
  if (data_.empty()) return std::nullopt;
  return data_;
}

void TransientData::SetInitial(const TransientDataEntries& entries) {
  if (entries.empty()) return;
  StringMap initial;
  Listeners listeners;
  {
    std::lock_guard lock(mu_);
    // Both clocks are read together, once for the whole batch, to carry expiries over to the
    // steady clock: an entry expiring 30 seconds after now gets the deadline steadyNow plus 30
    // seconds.
    auto now = SystemClock::now();
    auto steadyNow = SteadyClock::now();
    for (const auto& [key, entry] : entries) {
      if (data_.count(key) != 0 || entry.value.is_null()) continue;
      std::optional<SteadyClock::time_point> deadline;
      if (entry.expires != SystemClock::time_point{}) {
        if (entry.expires <= now) continue;
        deadline = steadyNow + std::chrono::duration_cast<SteadyClock::duration>(entry.expires - now);
      }
      data_.emplace(key, entry);
      setDeadlineLocked(key, deadline);
      // Only entries really added are collected, so listeners are not told about skipped ones, and
      // no message goes out if nothing was added.
      initial[key] = entry.value;
    }
    if (initial.empty()) return;
    listeners = listenersLocked();
  }
  TransientDataServerMessage body;
  body.type = "initial";
  body.data = std::move(initial);
  notify(listeners, TransientMessage(std::move(body)));
}

}  // namespace signaling::api

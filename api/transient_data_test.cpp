/*
 * Drives a key-value store that reports its changes to listeners as JSON messages and lets entries
 * expire through timers. The fixture owns the event loop those timers run on, so their callbacks
 * get a chance only while Run is driving it. A recording listener collects the messages, and
 * draining it between steps makes each comparison cover just what happened since the last one. The
 * final case needs no store and checks the JSON form of stored entries.
 */
#include "api/transient_data.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "api/json.h"

namespace signaling::api {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// Messages become JSON text on arrival, so a test can compare them whole, including field order
// and the absence of fields such as "oldvalue".
class Recorder : public TransientListener {
 public:
  bool SendMessage(std::shared_ptr<const ServerMessage> message) override {
    std::lock_guard lock(mu);
    messages.push_back(ToJson(*message));
    return true;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    // Leaves an empty vector behind, so a second call without changes in between returns nothing.
    return std::exchange(messages, {});
  }
  std::mutex mu;
  std::vector<std::string> messages;
};

class TransientDataTest : public ::testing::Test {
 protected:
  void Run(milliseconds d) {
    // A context that ran out of work stays stopped, and run_for would then return at once; restart
    // clears that state between calls.
    io.restart();
    // Returns before d has passed if no work, such as a pending timer, is left.
    io.run_for(d);
  }
  boost::asio::io_context io;
  // Declared after io because its initialiser takes io's executor; members are destroyed in
  // reverse order, so this reference goes first.
  std::shared_ptr<TransientData> data = TransientData::New(io.get_executor());
  std::shared_ptr<Recorder> listener = std::make_shared<Recorder>();
};

using Msgs = std::vector<std::string>;

TEST_F(TransientDataTest, ChangesAndTheirMessages) {
  data->AddListener(listener);
  EXPECT_TRUE(listener->Take().empty());  // empty store: no "initial"

  EXPECT_TRUE(data->Set("foo", "bar"));
  EXPECT_FALSE(data->Set("foo", "bar"));  // unchanged
  EXPECT_TRUE(data->Set("foo", json::parse(R"({"a":[1,2]})")));
  EXPECT_FALSE(data->Set("foo", json::parse(R"({"a":[1,2]})")));  // deeply equal
  EXPECT_TRUE(data->Remove("foo"));
  EXPECT_FALSE(data->Remove("foo"));
  EXPECT_TRUE(data->Set("n", 1));
  EXPECT_TRUE(data->Set("n", nullptr));  // no value removes
  // Eight calls give five messages: the three that returned false sent nothing. The first "set" of
  // a key carries no "oldvalue".
  EXPECT_EQ(listener->Take(), (Msgs{
                                  R"({"type":"transient","transient":{"type":"set","key":"foo","value":"bar"}})",
                                  R"({"type":"transient","transient":{"type":"set","key":"foo","oldvalue":"bar","value":{"a":[1,2]}}})",
                                  R"({"type":"transient","transient":{"type":"remove","key":"foo","oldvalue":{"a":[1,2]}}})",
                                  R"({"type":"transient","transient":{"type":"set","key":"n","value":1}})",
                                  R"({"type":"transient","transient":{"type":"remove","key":"n","oldvalue":1}})",
                              }));
}

TEST_F(TransientDataTest, CompareAndSetAndRemove) {
  // The values are JSON texts. A null pointer stands for a missing key, while the text "null"
  // parses to a JSON null and is passed on as an argument.
  struct Case {
    const char* name;
    const char* stored;  // nullptr: key missing
    const char* old;     // "null": no old value
    const char* value;   // "null": remove
    bool want;
    const char* after;   // nullptr: key missing afterwards
  };
  const Case cases[] = {
      {"set if absent on missing key", nullptr, "null", "1", true, "1"},
      {"set if absent on existing key", "1", "null", "2", false, "1"},
      {"matching old", "1", "1", "2", true, "2"},
      {"other old", "1", "3", "2", false, "1"},
      {"old on missing key", nullptr, "1", "2", false, nullptr},
      {"remove with matching old", "[1]", "[1]", "null", true, nullptr},
      {"remove with other old", "[1]", "[2]", "null", false, "[1]"},
  };
  for (const auto& c : cases) {
    // A new store for each case keeps one case's "k" out of the next.
    auto store = TransientData::New(io.get_executor());
    if (c.stored) store->Set("k", json::parse(c.stored));
    EXPECT_EQ(store->CompareAndSet("k", json::parse(c.old), json::parse(c.value)), c.want) << c.name;
    auto d = store->GetData();
    // "k" is the only key used, so once it is missing the store is empty and GetData yields no
    // value at all, rather than an empty object.
    if (c.after) {
      ASSERT_TRUE(d.has_value()) << c.name;
      EXPECT_EQ(d->at("k"), json::parse(c.after)) << c.name;
    } else {
      EXPECT_FALSE(d.has_value()) << c.name;
    }
  }
}

// Entries set before the listener joins arrive as one "initial" message instead of a "set" for
// each key. After removal, setting "c" no longer reaches it.
TEST_F(TransientDataTest, LateListenerGetsWholeStore) {
  data->Set("a", 1);
  data->Set("b", "x");
  data->AddListener(listener);
  EXPECT_EQ(listener->Take(), (Msgs{R"({"type":"transient","transient":{"type":"initial","data":{"a":1,"b":"x"}}})"}));
  data->RemoveListener(listener.get());
  data->Set("c", true);
  EXPECT_TRUE(listener->Take().empty());
}

// Setting "trigger" notifies the listener, which calls Set on the same store from inside that
// notification. If the store held a non-recursive lock while notifying, this would deadlock.
TEST_F(TransientDataTest, ListenerMayChangeStoreWhileNotified) {
  class Reentrant : public TransientListener {
   public:
    explicit Reentrant(TransientData* d) : d(d) {}
    bool SendMessage(std::shared_ptr<const ServerMessage> m) override {
      // The key check ends the recursion: the inner Set notifies this listener again, but with the
      // key "reaction".
      if (m->transient && m->transient->key == "trigger") d->Set("reaction", 1);
      return true;
    }
    TransientData* d;
  };
  auto r = std::make_shared<Reentrant>(data.get());
  data->AddListener(r);
  data->Set("trigger", 1);
  // Run is not called first, so the nested change must be in place without help from the loop.
  EXPECT_EQ(data->GetData()->at("reaction"), 1);
}

TEST_F(TransientDataTest, Expiry) {
  data->AddListener(listener);
  // Expires by itself, with a "remove".
  data->SetTTL("gone", 1, milliseconds(30));
  // Set again without ttl before expiry: stays.
  data->SetTTL("stays", 1, milliseconds(30));
  data->Set("stays", 2);
  // Same value without ttl: the expiry is stopped.
  data->SetTTL("stopped", 1, milliseconds(30));
  data->Set("stopped", 1);
  // Changed with the same ttl later: expires after the second set.
  data->SetTTL("later", 1, milliseconds(30));
  // Drops the messages of the setup, leaving only later changes and expiries to compare.
  listener->Take();
  Run(milliseconds(15));
  // Set about 15 ms in with a 60 ms ttl, so "later" is now due at about 75 ms instead of 30 ms.
  data->SetTTL("later", 2, milliseconds(60));
  // Ends at about 60 ms: past the first deadline of 30 ms, before the new one at 75 ms.
  Run(milliseconds(45));
  auto d = data->GetData();
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->contains("gone"));
  EXPECT_TRUE(d->contains("stays"));
  EXPECT_TRUE(d->contains("stopped"));
  EXPECT_TRUE(d->contains("later"));
  // The change to "later" at 15 ms comes before the expiry of "gone" at 30 ms. "stays" and
  // "stopped" send nothing, as their timers no longer apply.
  EXPECT_EQ(listener->Take(), (Msgs{
                                  R"({"type":"transient","transient":{"type":"set","key":"later","oldvalue":1,"value":2}})",
                                  R"({"type":"transient","transient":{"type":"remove","key":"gone","oldvalue":1}})",
                              }));
  Run(milliseconds(60));
  // "stays" and "stopped" keep the store from being empty, so GetData has a value to look into.
  EXPECT_FALSE(data->GetData()->contains("later"));
  EXPECT_EQ(listener->Take(),
            (Msgs{R"({"type":"transient","transient":{"type":"remove","key":"later","oldvalue":2}})"}));

  // The same value with a ttl restarts the expiry.
  data->SetTTL("r", 1, milliseconds(40));
  Run(milliseconds(25));
  // False because the value is unchanged, yet the deadline moves from 40 ms to about 65 ms. The
  // key is thus still there at 50 ms and gone by 90 ms.
  EXPECT_FALSE(data->SetTTL("r", 1, milliseconds(40)));
  Run(milliseconds(25));
  EXPECT_TRUE(data->GetData()->contains("r"));
  Run(milliseconds(40));
  EXPECT_FALSE(data->GetData()->contains("r"));
}

TEST_F(TransientDataTest, SetInitialFromCluster) {
  data->Set("local", "mine");
  data->AddListener(listener);
  listener->Take();
  auto now = std::chrono::system_clock::now();
  TransientDataEntries entries;
  // The key exists already, so the local value wins and the message leaves it out.
  entries["local"] = {json::value("theirs"), {}};
  // Expired a second ago, so it is neither stored nor announced.
  entries["old"] = {json::value(1), now - std::chrono::seconds(1)};
  entries["soon"] = {json::value(2), now + milliseconds(30)};
  entries["forever"] = {json::value(3), {}};
  data->SetInitial(entries);
  EXPECT_EQ(listener->Take(),
            (Msgs{R"({"type":"transient","transient":{"type":"initial","data":{"forever":3,"soon":2}}})"}));
  auto got = data->GetEntries();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("local").value, "mine");
  EXPECT_EQ(got->at("soon"), entries["soon"]);  // stored unchanged
  Run(milliseconds(60));
  EXPECT_FALSE(data->GetData()->contains("soon"));

  // Only expired entries: nothing stored, nothing sent.
  listener->Take();
  data->SetInitial({{"x", {json::value(1), now - std::chrono::seconds(1)}}});
  EXPECT_FALSE(data->GetData()->contains("x"));
  EXPECT_TRUE(listener->Take().empty());
}

TEST(TransientDataEntriesTest, JsonRoundTrip) {
  TransientDataEntries entries;
  entries["a"] = {json::value(1), {}};
  // The nanosecond count is 1700000000 whole seconds and a remainder of 123456789, which gives the
  // nine fraction digits expected below. An entry without an expiry has no "expires" field.
  entries["b"] = {json::parse(R"({"x":"y"})"),
                  std::chrono::system_clock::time_point(std::chrono::nanoseconds(1700000000123456789))};
  EXPECT_EQ(TransientDataEntriesString(entries),
            R"({"a":{"value":1},"b":{"value":{"x":"y"},"expires":"2023-11-14T22:13:20.123456789Z"}})");
  auto back = TransientDataEntriesFromJson(TransientDataEntriesToJson(entries));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, entries);
  EXPECT_FALSE(TransientDataEntriesFromJson(json::parse(R"({"a":{"expires":"soon"}})")).ok());
  EXPECT_FALSE(TransientDataEntriesFromJson(json::parse("[1]")).ok());
}

}  // namespace
}  // namespace signaling::api

/*
 * Feeds JSON messages through the filter and checks the encoded output, mostly by searching for
 * fragments of it. A test that keeps one filter over several calls checks the remembered joins and
 * flags, so the order of its calls matters; table tests make a new filter for each case. The last
 * test ties PassesUnchanged to what Filter really delivers.
 */
#include "server/client_filter.h"

#include <gtest/gtest.h>

namespace signaling::server {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function that returns void. After a failed
// decode the test goes on with whatever m holds.
api::ServerMessage Parse(std::string_view json) {
  api::ServerMessage m;
  auto st = api::DecodeServerMessage(json, m);
  EXPECT_TRUE(st.ok()) << json;
  return m;
}

// The filter is passed by reference, so what it has seen carries over to the next call. The logger
// lives for one call and its lines are not checked.
std::vector<std::string> Apply(ClientFilter& filter, std::string_view json, ClientFilter::Options options = {}) {
  log::MemoryLogger logger;
  std::vector<std::string> out;
  for (auto& m : filter.Filter(Parse(json), options, "me", logger)) out.push_back(api::ToJson(m));
  return out;
}

// The first join of a is delivered and its repeat is dropped. The join of a and b then shrinks to
// b alone, since a is known by that time.
TEST(ClientFilterTest, DuplicateJoinsAndUnknownLeaves) {
  ClientFilter filter;
  const char* joinA = R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"a","userid":"ua"}]}})";
  const char* joinAB = R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"a","userid":"ua"},{"sessionid":"b","userid":"ub"}]}})";
  EXPECT_EQ(Apply(filter, joinA).size(), 1u);
  EXPECT_TRUE(Apply(filter, joinA).empty());
  auto partial = Apply(filter, joinAB);
  ASSERT_EQ(partial.size(), 1u);
  // The quotes are part of the search text, so the user id "ua" cannot match by accident.
  EXPECT_EQ(partial[0].find("\"a\""), std::string::npos);
  EXPECT_NE(partial[0].find("\"b\""), std::string::npos);

  // A leave listing an unknown and a known session keeps the known one.
  auto leave = Apply(filter, R"({"type":"event","event":{"target":"room","type":"leave","leave":["x","b"]}})");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_NE(leave[0].find(R"("leave":["b"])"), std::string::npos) << leave[0];
  // The leave above removed b from the joined sessions, so a second leave for it is unknown and
  // nothing is left to deliver.
  EXPECT_TRUE(Apply(filter, R"({"type":"event","event":{"target":"room","type":"leave","leave":["b"]}})").empty());
  // After a room change, a join for the same session is delivered again.
  filter.Reset();
  EXPECT_EQ(Apply(filter, joinA).size(), 1u);
}

// The flags go 1, 1, 2: the first is new, the second equals the stored value and is dropped, the
// third differs and is delivered.
TEST(ClientFilterTest, FlagsDeduplicated) {
  ClientFilter filter;
  const char* f1 = R"({"type":"event","event":{"target":"participants","type":"flags","flags":{"roomid":"r","sessionid":"a","flags":1}}})";
  const char* f2 = R"({"type":"event","event":{"target":"participants","type":"flags","flags":{"roomid":"r","sessionid":"a","flags":2}}})";
  EXPECT_EQ(Apply(filter, f1).size(), 1u);
  EXPECT_TRUE(Apply(filter, f1).empty());
  EXPECT_EQ(Apply(filter, f2).size(), 1u);
}

TEST(ClientFilterTest, ParticipantsUpdateMergesChanged) {
  ClientFilter filter;
  auto out = Apply(filter, R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"r",
    "changed":[{"sessionId":"a","inCall":1},{"sessionId":"c","inCall":3}],
    "users":[{"sessionId":"a","inCall":1},{"sessionId":"b","inCall":0}]}}})");
  ASSERT_EQ(out.size(), 1u);
  // The merged list is cleared, and an empty one is left out of the JSON altogether.
  EXPECT_EQ(out[0].find("changed"), std::string::npos) << out[0];
  EXPECT_NE(out[0].find(R"({"inCall":3,"sessionId":"c"})"), std::string::npos) << out[0];
  // The first and the last match are at the same place only if there is a single match. Session a
  // is in both input lists, so a plain append would give two.
  EXPECT_EQ(out[0].find("\"a\""), out[0].rfind("\"a\"")) << "a must appear once: " << out[0];
}

TEST(ClientFilterTest, ChatRelay) {
  const char* chat = R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"r",
    "data":{"type":"chat","chat":{"refresh":true,"comment":{"id":1,"actorDisplayName":"Alice"}}}}}})";
  struct Case {
    const char* name;
    ClientFilter::Options options;
    std::vector<std::string> expectData;
  } cases[] = {
      {"relay client gets the comment", {false, true},
       {R"("data":{"type":"chat","chat":{"comment":{"id":1,"actorDisplayName":"Alice"}}})"}},
      {"other client reloads", {false, false}, {R"("data":{"type":"chat","chat":{"refresh":true}})"}},
      {"hidden display names", {true, true},
       {R"("data":{"type":"chat","chat":{"comment":{"actorDisplayName":"","id":1}}})"}},
  };
  for (const auto& c : cases) {
    ClientFilter filter;
    auto out = Apply(filter, chat, c.options);
    ASSERT_EQ(out.size(), c.expectData.size()) << c.name;
    for (size_t i = 0; i < out.size(); ++i) {
      // With hidden names the comment was parsed and written anew, which is why actorDisplayName
      // now stands before id. In the relay case the comment keeps its original text and key order.
      EXPECT_NE(out[i].find(c.expectData[i]), std::string::npos) << c.name << ": " << out[i];
    }
  }

  // Several comments are split into one event each, "comment" first; empty
  // elements are dropped.
  ClientFilter filter;
  auto split = Apply(filter, R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"r",
    "data":{"type":"chat","chat":{"comment":{"id":0},"comments":[{"id":1},null,{"id":2}]}}}}})",
                   {false, true});
  // The null decodes to an empty element and is skipped, so four entries give three events with
  // the ids 0, 1 and 2. Index 2 therefore holds id 2.
  ASSERT_EQ(split.size(), 3u);
  EXPECT_NE(split[0].find(R"({"id":0})"), std::string::npos);
  EXPECT_NE(split[2].find(R"({"id":2})"), std::string::npos);

  // A chat without comments and without refresh is delivered unchanged.
  const char* plain = R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"r","data":{"type":"chat","chat":{ "x" : 1 }}}}})";
  auto same = Apply(filter, plain);
  ASSERT_EQ(same.size(), 1u);
  // The odd spacing inside the chat object would be lost by a re-encoding, so finding it proves
  // that the original text was sent.
  EXPECT_NE(same[0].find(R"({"type":"chat","chat":{ "x" : 1 }})"), std::string::npos) << same[0];
}

TEST(ClientFilterTest, HiddenDisplayNames) {
  ClientFilter filter;
  ClientFilter::Options hide{true, false};
  EXPECT_TRUE(Apply(filter, R"({"type":"message","message":{"sender":{"type":"session","sessionid":"s"},"data":{"type":"nickChanged","name":"x"}}})", hide).empty());
  EXPECT_EQ(Apply(filter, R"({"type":"message","message":{"sender":{"type":"session","sessionid":"s"},"data":{"type":"nickChanged","name":"x"}}})").size(), 1u);
  auto join = Apply(filter, R"({"type":"event","event":{"target":"room","type":"join","join":[
    {"sessionid":"a","userid":"ua","user":{"displayname":"A","x":1}},
    {"sessionid":"b","userid":"ub","user":{"displayname":"B"}}]}})", hide);
  ASSERT_EQ(join.size(), 1u);
  // Session a keeps the rest of its user data, while b had nothing but the name and is left with
  // empty user data.
  EXPECT_EQ(join[0].find("displayname"), std::string::npos) << join[0];
  EXPECT_NE(join[0].find(R"("user":{"x":1})"), std::string::npos) << join[0];
  EXPECT_EQ(RemoveDisplayName(api::RawJson("[1]")).view(), "[1]");
}

// Messages said to pass unchanged are shared by all recipients in one
// encoding: for each of them, whatever state the filter has and whatever
// the chat relay option, Filter must deliver exactly that message.
TEST(ClientFilterTest, MessagesThatPassUnchanged) {
  // The field unchanged is the answer expected from PassesUnchanged, not a statement about what
  // Filter does with the message.
  struct Case {
    const char* json;
    ClientFilter::Options options;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {R"({"type":"message","message":{"sender":{"type":"session","sessionid":"s"},"data":{"type":"chat","chat":{"message":"hi"}}}})",
       {}, true},
      {R"({"type":"message","message":{"sender":{"type":"session","sessionid":"s"},"data":{"type":"nickChanged","name":"x"}}})",
       {}, true},
      {R"({"type":"message","message":{"sender":{"type":"room"},"data":{"ts":1}}})", {false, true}, true},
      {R"({"type":"message","message":{"sender":{"type":"session","sessionid":"s"},"data":{"type":"nickChanged","name":"x"}}})",
       {true, false}, false},
      {R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"a"}]}})", {}, false},
      {R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"r","data":{"type":"chat"}}}})",
       {false, true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto message = Parse(c.json);
    EXPECT_EQ(ClientFilter::PassesUnchanged(message, c.options), c.unchanged);
    // False means that nothing is promised. A first join, for example, may well come out as it
    // went in, but that depends on the filter's state.
    if (!c.unchanged) continue;
    ClientFilter filter;
    // State from earlier messages must not matter.
    Apply(filter, R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"s"}]}})", c.options);
    auto out = Apply(filter, c.json, c.options);
    ASSERT_EQ(out.size(), 1u);
    // The comparison is with the encoding of the whole message, because that is what the
    // recipients share when the filter is skipped.
    EXPECT_EQ(out[0], api::ToJson(message));
  }
}

}  // namespace
}  // namespace signaling::server

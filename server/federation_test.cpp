/*
 * Checks how ids, rooms, actors and URLs are mapped between a local client and a remote signaling
 * server. The tests are tables: each row of the message tests holds a JSON message and the JSON
 * wanted once it has been decoded, rewritten and encoded again, so the rows exercise the message
 * codec too. Ids() supplies the one set of sessions, rooms and backends that the rows spell out
 * literally; a value changed there must be changed in the rows as well. Messages of the server go
 * through Incoming(), while the outgoing tests do the same three steps inline.
 */
#include "server/federation.h"
#include "server/federation_rewrite.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

namespace signaling::server {
namespace {

// With changeRoomId false both room ids are "local-room", so the flag agrees with the ids in
// either case. The backend URLs end in "/" and the remote one has a path, which gives the cloud
// addresses "local.example.com" and "remote.example.com/nc" that the rows expect.
FederationIds Ids(bool changeRoomId = true) {
  FederationIds ids;
  ids.localSessionId = "local-id";
  ids.remoteSessionId = "remote-id";
  ids.roomId = "local-room";
  ids.remoteRoomId = changeRoomId ? "remote-room" : "local-room";
  ids.changeRoomId = changeRoomId;
  ids.localBackendUrl = "https://local.example.com/";
  ids.remoteBackendUrl = "https://remote.example.com/nc/";
  return ids;
}

// Without an error code parse throws on malformed text, so a typing mistake in a row fails the
// test instead of comparing two empty values.
boost::json::value Json(std::string_view text) { return boost::json::parse(text); }

// What the local client receives for a message of the remote server.
std::string Incoming(std::string_view in, const FederationIds& ids) {
  api::ServerMessage m;
  auto st = api::DecodeServerMessage(in, m);
  // EXPECT rather than ASSERT, because GoogleTest allows ASSERT only in functions returning void.
  // After a failed decode the function goes on, and the text of the input names the row.
  EXPECT_TRUE(st.ok()) << in;
  RewriteIncoming(m, ids);
  // The whole message is encoded again, so a row also shows that fields the rewrite has no rule
  // for survive, such as "extra" in the offer row.
  return api::ToJson(m);
}

// The name only labels a failure; in and want are compared as parsed JSON.
struct Case {
  const char* name;
  const char* in;
  const char* want;
};

// Many rules come with a row for their limit: a message naming "remote-id" changes, while one
// naming another peer or room comes out as it went in. In the participants row the first entry of
// each list that names the remote session gets the local id, under either spelling "sessionId" or
// "sessionid"; the second such entry in "changed" keeps "remote-id".
TEST(FederationRewriteTest, IncomingMessages) {
  // In the chat row a user mention whose server is the local one loses "server". A mention with
  // neither "server" nor "mention-id" gains both, pointing at the remote installation, and one
  // that already has a "mention-id" stays. The file parameter keeps the id "remote-room", since
  // the room id is mapped only in mentions of type "call".
  const Case cases[] = {
      {"control from the remote id, forceMute of the remote id",
       R"({"type":"control","control":{"sender":{"type":"session","sessionid":"remote-id"},
           "recipient":{"type":"session","sessionid":"remote-id"},"data":{"action":"forceMute","peerId":"remote-id"}}})",
       R"({"type":"control","control":{"sender":{"type":"session","sessionid":"local-id"},
           "recipient":{"type":"session","sessionid":"local-id"},"data":{"action":"forceMute","peerId":"local-id"}}})"},
      {"control of another peer stays",
       R"({"type":"control","control":{"sender":{"type":"session","sessionid":"other"},
           "data":{"action":"forceMute","peerId":"other"}}})",
       R"({"type":"control","control":{"sender":{"type":"session","sessionid":"other"},
           "data":{"action":"forceMute","peerId":"other"}}})"},
      {"offer to the remote id",
       R"({"type":"message","message":{"sender":{"type":"session","sessionid":"peer"},
           "data":{"type":"offer","from":"peer","to":"remote-id","roomType":"video","payload":{"sdp":"x"},"extra":1}}})",
       R"({"type":"message","message":{"sender":{"type":"session","sessionid":"peer"},
           "data":{"type":"offer","from":"peer","to":"local-id","roomType":"video","payload":{"sdp":"x"},"extra":1}}})"},
      {"candidates are not offers or answers",
       R"({"type":"message","message":{"sender":{"type":"session","sessionid":"peer"},
           "data":{"type":"candidate","to":"remote-id"}}})",
       R"({"type":"message","message":{"sender":{"type":"session","sessionid":"peer"},
           "data":{"type":"candidate","to":"remote-id"}}})"},
      {"message to the user keeps the user",
       R"({"type":"message","message":{"sender":{"type":"user","userid":"u"},"recipient":{"type":"user","userid":"remote-id"},"data":"hi"}})",
       R"({"type":"message","message":{"sender":{"type":"user","userid":"u"},"recipient":{"type":"user","userid":"remote-id"},"data":"hi"}})"},
      {"transient session data of the remote id",
       R"({"type":"transient","transient":{"type":"set","key":"sd:remote-id","value":1}})",
       R"({"type":"transient","transient":{"type":"set","key":"sd:local-id","value":1}})"},
      {"transient data of another session",
       R"({"type":"transient","transient":{"type":"set","key":"sd:peer","value":1}})",
       R"({"type":"transient","transient":{"type":"set","key":"sd:peer","value":1}})"},
      {"room answer", R"({"id":"1","type":"room","room":{"roomid":"remote-room","properties":{"a":1}}})",
       R"({"id":"1","type":"room","room":{"roomid":"local-room","properties":{"a":1}}})"},
      {"already joined",
       R"({"id":"2","type":"error","error":{"code":"already_joined","message":"m","details":{"room":{"roomid":"remote-room","properties":{"p":2}}}}})",
       R"({"id":"2","type":"error","error":{"code":"already_joined","message":"m","details":{"room":{"roomid":"local-room","properties":{"p":2}}}}})"},
      {"invite", R"({"type":"event","event":{"target":"roomlist","type":"invite","invite":{"roomid":"remote-room"}}})",
       R"({"type":"event","event":{"target":"roomlist","type":"invite","invite":{"roomid":"local-room"}}})"},
      {"disinvite of another room",
       R"({"type":"event","event":{"target":"roomlist","type":"disinvite","disinvite":{"roomid":"x","reason":"deleted"}}})",
       R"({"type":"event","event":{"target":"roomlist","type":"disinvite","disinvite":{"roomid":"x","reason":"deleted"}}})"},
      {"flags of the remote id",
       R"({"type":"event","event":{"target":"participants","type":"flags","flags":{"roomid":"remote-room","sessionid":"remote-id","flags":1}}})",
       R"({"type":"event","event":{"target":"participants","type":"flags","flags":{"roomid":"local-room","sessionid":"local-id","flags":1}}})"},
      {"participants update",
       R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"remote-room",
           "changed":[{"sessionId":"remote-id","actorType":"users","actorId":"alice"},
                      {"sessionId":"remote-id","actorType":"federated_users","actorId":"bob@local.example.com"}],
           "users":[{"sessionid":"remote-id","actorType":"guests","actorId":"g"},
                    {"sessionId":"peer","actorType":"federated_users","actorId":"carol@elsewhere.example.com"}]}}})",
       R"({"type":"event","event":{"target":"participants","type":"update","update":{"roomid":"local-room",
           "changed":[{"sessionId":"local-id","actorType":"federated_users","actorId":"alice@remote.example.com/nc"},
                      {"sessionId":"remote-id","actorType":"users","actorId":"bob"}],
           "users":[{"sessionid":"local-id","actorType":"guests","actorId":"g"},
                    {"sessionId":"peer","actorType":"federated_users","actorId":"carol@elsewhere.example.com"}]}}})"},
      {"join of the remote id",
       R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"peer","userid":"p"},{"sessionid":"remote-id","userid":"me"}]}})",
       R"({"type":"event","event":{"target":"room","type":"join","join":[{"sessionid":"peer","userid":"p"},{"sessionid":"local-id","userid":"me"}]}})"},
      {"leave of the remote id",
       R"({"type":"event","event":{"target":"room","type":"leave","leave":["peer","remote-id"]}})",
       R"({"type":"event","event":{"target":"room","type":"leave","leave":["peer","local-id"]}})"},
      {"chat comment",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"remote-room","data":{"type":"chat","chat":{"comment":{
           "actorType":"users","actorId":"alice","lastEditActorType":"federated_users","lastEditActorId":"bob@local.example.com",
           "token":"remote-room","message":"hi",
           "messageParameters":{"mention-call1":{"type":"call","id":"remote-room"},
                                "mention-user1":{"type":"user","id":"bob","server":"https://local.example.com"},
                                "mention-user2":{"type":"user","id":"alice"},
                                "mention-user3":{"type":"user","id":"dave","mention-id":"dave"},
                                "file":{"type":"file","id":"remote-room"}},
           "parent":{"actorType":"users","actorId":"erin","token":"remote-room"}}}}}}})",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"local-room","data":{"type":"chat","chat":{"comment":{
           "actorType":"federated_users","actorId":"alice@remote.example.com/nc","lastEditActorType":"users","lastEditActorId":"bob",
           "token":"local-room","message":"hi",
           "messageParameters":{"mention-call1":{"type":"call","id":"local-room"},
                                "mention-user1":{"type":"user","id":"bob"},
                                "mention-user2":{"type":"user","id":"alice","mention-id":"alice","server":"https://remote.example.com/nc"},
                                "mention-user3":{"type":"user","id":"dave","mention-id":"dave"},
                                "file":{"type":"file","id":"remote-room"}},
           "parent":{"actorType":"federated_users","actorId":"erin@remote.example.com/nc","token":"local-room"}}}}}}})"},
      {"chat refresh stays",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"remote-room","data":{"type":"chat","chat":{"refresh":true}}}}})",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"local-room","data":{"type":"chat","chat":{"refresh":true}}}}})"},
  };
  for (const auto& c : cases) {
    // Both sides are parsed first, so the order of keys and the line breaks in the raw strings do
    // not matter. EXPECT lets the remaining rows run after a failure.
    EXPECT_EQ(Json(Incoming(c.in, Ids())), Json(c.want)) << c.name;
  }
}

// The rows contain "local-room" on both sides: an unwanted mapping would show as a changed roomid,
// token or call mention.
TEST(FederationRewriteTest, SameRoomIdKeepsRoomIdsAndTokens) {
  // Without a different remote room id only session ids and actors change.
  const Case cases[] = {
      {"room answer", R"({"type":"room","room":{"roomid":"local-room"}})", R"({"type":"room","room":{"roomid":"local-room"}})"},
      {"call mention and token stay",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"local-room","data":{"type":"chat","chat":{"comment":{
           "actorType":"guests","actorId":"g","token":"local-room","messageParameters":{"mention-call1":{"type":"call","id":"local-room"}}}}}}}})",
       R"({"type":"event","event":{"target":"room","type":"message","message":{"roomid":"local-room","data":{"type":"chat","chat":{"comment":{
           "actorType":"guests","actorId":"g","token":"local-room","messageParameters":{"mention-call1":{"type":"call","id":"local-room"}}}}}}}})"},
  };
  for (const auto& c : cases) {
    // Ids(false) is what separates this test from the one above; the path through Incoming() is
    // the same.
    EXPECT_EQ(Json(Incoming(c.in, Ids(false))), Json(c.want)) << c.name;
  }
}

TEST(FederationRewriteTest, BeforeTheHelloNoSessionIdChanges) {
  // Until the remote server has named the session, no id is taken for it.
  auto ids = Ids();
  // An empty remote id stands for the time before the remote hello was answered.
  ids.remoteSessionId.clear();
  // The leave list holds an empty id on purpose: a plain comparison with the empty remoteSessionId
  // would match it and turn it into "local-id".
  const char* leave = R"({"type":"event","event":{"target":"room","type":"leave","leave":[""]}})";
  EXPECT_EQ(Json(Incoming(leave, ids)), Json(leave));
  api::ClientMessage m;
  // ASSERT, because m.message is dereferenced below and needs a decoded message.
  ASSERT_TRUE(api::DecodeClientMessage(
                  R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"local-id"},"data":1}})", m)
                  .ok());
  RewriteOutgoing(m, ids);
  // The other direction has the same rule: "local-id" must stay, as mapping it would send an empty
  // recipient.
  EXPECT_EQ(m.message->recipient.session_id, "local-id");
}

// Mirror image of the incoming rules: "local-id" becomes "remote-id" as a recipient and inside an
// "sd:" key, while other peers and other keys pass unchanged.
TEST(FederationRewriteTest, OutgoingMessages) {
  const Case cases[] = {
      {"message to the own session",
       R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"local-id"},"data":{"x":1}}})",
       R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"remote-id"},"data":{"x":1}}})"},
      {"message to a remote peer",
       R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"peer"},"data":{"x":1}}})",
       R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"peer"},"data":{"x":1}}})"},
      {"own transient session data", R"({"type":"transient","transient":{"type":"set","key":"sd:local-id","value":2}})",
       R"({"type":"transient","transient":{"type":"set","key":"sd:remote-id","value":2}})"},
      {"other transient data", R"({"type":"transient","transient":{"type":"remove","key":"k"}})",
       R"({"type":"transient","transient":{"type":"remove","key":"k"}})"},
  };
  for (const auto& c : cases) {
    api::ClientMessage m;
    // A failed ASSERT returns from the whole test, so the rows after it are not run.
    ASSERT_TRUE(api::DecodeClientMessage(c.in, m).ok()) << c.name;
    RewriteOutgoing(m, Ids());
    EXPECT_EQ(Json(api::ToJson(m)), Json(c.want)) << c.name;
  }
}

// Only one trailing slash is removed, so "cloud.example.com//" keeps one. The long URL is cut
// before "/ocs/v", which leaves no slash to remove. A path in front of that, such as "/nc", is
// part of the address and stays.
TEST(FederationRewriteTest, Addresses) {
  struct {
    const char* url;
    const char* cloud;
    const char* withoutPath;
  } cases[] = {
      {"https://cloud.example.com/", "cloud.example.com", "https://cloud.example.com"},
      {"http://cloud.example.com/nc/", "cloud.example.com/nc", "http://cloud.example.com/nc"},
      {"https://cloud.example.com/ocs/v2.php/apps/parlix/api/v1/signaling/backend", "cloud.example.com",
       "https://cloud.example.com"},
      {"https://cloud.example.com", "cloud.example.com", "https://cloud.example.com"},
      {"cloud.example.com//", "cloud.example.com/", "cloud.example.com/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CloudAddress(c.url), c.cloud) << c.url;
    // Both functions run on the same input: they differ just in the scheme, which CloudAddress
    // drops and BackendUrlWithoutPath keeps.
    EXPECT_EQ(BackendUrlWithoutPath(c.url), c.withoutPath) << c.url;
  }
}

// The scheme is mapped from https to wss and from http to ws, and wss is kept; port and path stay,
// and "parlix" is appended with a slash added where the input has none. Another scheme or text
// that is no URL gives an error.
TEST(FederationClientTest, SignalingWebSocketUrl) {
  struct {
    const char* in;
    const char* want;  // null: an error
  } cases[] = {
      {"https://signaling.example.com/", "wss://signaling.example.com/parlix"},
      {"http://127.0.0.1:8080/standalone/", "ws://127.0.0.1:8080/standalone/parlix"},
      {"wss://signaling.example.com/", "wss://signaling.example.com/parlix"},
      {"https://signaling.example.com", "wss://signaling.example.com/parlix"},
      {"ftp://signaling.example.com/", nullptr},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    auto got = FederationClient::SignalingWebSocketUrl(c.in);
    // A null want must not reach EXPECT_EQ, which would compare a string with a null pointer.
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.in;
    } else {
      // The value may be read only when the result is ok, hence ASSERT before *got.
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().c_str();
      EXPECT_EQ(*got, c.want) << c.in;
    }
  }
}

}  // namespace
}  // namespace signaling::server

/*
 * Tests of the signaling records as a client or relay would use them. Text is decoded with
 * DecodeClientMessage, checked with CheckValid, which also fills in defaults, canonical URLs and
 * parsed params, and then encoded with ToJson. Most tests are tables of input and exact expected
 * output, so key order, omitted values and error texts are pinned to the character. Decoding and
 * validation are kept apart: wrong JSON types fail in the first step, missing or unsupported
 * values in the second. Smaller tests cover errors, feature lists, bandwidth text, event
 * predicates and the string and map helpers.
 */
#include "api/signaling.h"

#include <gtest/gtest.h>

namespace signaling::api {
namespace {

// One row of the validation table. An empty error means the message must pass, and code is then
// not looked at.
struct ValidationCase {
  const char* json;
  const char* error;  // "" when valid
  // Tells apart failures that carry their own client-visible code from plain ones, for which
  // AsErrorType must find no record.
  const char* code;   // code of the api::Error, "" for a plain failure
};

// Runs one row through decoding and validation. The ASSERT macros return from this function only,
// so a failed row does not stop the caller's loop from checking the remaining ones.
void CheckValidation(const ValidationCase& c) {
  ClientMessage m;
  auto st = DecodeClientMessage(c.json, m);
  // Each row must decode, even those that are invalid. A row that fails here belongs in
  // DecodingFailures instead.
  ASSERT_TRUE(st.ok()) << c.json << ": " << st.error().Text();
  auto valid = m.CheckValid();
  if (std::string_view(c.error).empty()) {
    // error() is read only when validation failed, since a good status has no error to print.
    EXPECT_TRUE(valid.ok()) << c.json << ": " << (valid ? "" : valid.error().Text());
    return;
  }
  ASSERT_FALSE(valid.ok()) << c.json;
  EXPECT_EQ(valid.error().Text(), c.error) << c.json;
  // Searches the failure for an api::Error record. The result is null for a plain failure, so the
  // pointer is asserted below before its code is read.
  const Error* e = AsErrorType<Error>(valid.error());
  if (std::string_view(c.code).empty()) {
    EXPECT_EQ(e, nullptr) << c.json;
  } else {
    ASSERT_NE(e, nullptr) << c.json;
    EXPECT_EQ(e->code, c.code) << c.json;
  }
}

// Pins which check fires first when several values are missing. A federation record is checked for
// signaling, then url, then token, so an empty one reports only the signaling url. In a hello, a
// resumeid makes auth unnecessary, and an auth with neither params nor url reports the params.
TEST(ClientMessageTest, Validation) {
  // Points that are easy to break: unknown outer, internal and transient types pass, but an
  // unknown recipient or auth type fails. Message data counts as empty when absent or null, while
  // 0 and {} are real payloads. Parse errors quote the URL with a slash already appended, so
  // "relative" is reported as "relative/". Params that are a string decode well and fail only in
  // CheckValid, because they stay raw until the auth type and version are known.
  const ValidationCase cases[] = {
      {R"({})", "type missing", ""},
      {R"({"type":"bye"})", "", ""},
      {R"({"type":"whatever"})", "", ""},
      {R"({"type":"room"})", "room missing", ""},
      {R"({"type":"room","room":{"roomid":"r"}})", "", ""},
      {R"({"type":"room","room":{"roomid":""}})", "", ""},
      {R"({"type":"room","room":{"roomid":"r","federation":{}}})", "signaling url missing", ""},
      {R"({"type":"room","room":{"roomid":"r","federation":{"signaling":"https://s"}}})",
       "quillbank url missing", ""},
      {R"({"type":"room","room":{"roomid":"r","federation":{"signaling":"https://s","url":"https://q"}}})",
       "token missing", ""},
      {R"({"type":"room","room":{"roomid":"r","federation":{"signaling":"https://s","url":"https://q","token":"t"}}})",
       "", ""},
      {R"({"type":"room","room":{"roomid":"r","federation":{"signaling":"http://[x","url":"https://q","token":"t"}}})",
       "invalid signaling url: parse \"http://[x/\": mismatch", ""},
      {R"({"type":"hello"})", "hello missing", ""},
      {R"({"type":"hello","hello":{"version":"1.1"}})", "The hello version is not supported.",
       "invalid_hello_version"},
      {R"({"type":"hello","hello":{"version":"1.0","resumeid":"abc"}})", "", ""},
      {R"({"type":"hello","hello":{"version":"1.0"}})", "params missing", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"url":"https://b"}}})", "params missing", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"params":null,"url":"https://b"}}})",
       "params missing", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"params":{}}}})", "url missing", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"params":{},"url":"https://b"}}})", "", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"params":{},"url":"relative"}}})",
       "parse \"relative/\": invalid URI for request", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"type":"other","params":{},"url":"https://b"}}})",
       "unsupported auth type", ""},
      {R"({"type":"hello","hello":{"version":"2.0","auth":{"params":{},"url":"https://b"}}})",
       "token missing", ""},
      {R"({"type":"hello","hello":{"version":"2.0","auth":{"params":{"token":"t"},"url":"https://b"}}})", "",
       ""},
      {R"({"type":"hello","hello":{"version":"2.0","auth":{"type":"federation","params":{"x":1},"url":"https://b"}}})",
       "token missing", ""},
      {R"({"type":"hello","hello":{"version":"2.0","auth":{"params":"str","url":"https://b"}}})",
       "json: The JSON element does not have the requested type.", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"type":"internal","params":{"random":"r"}}}})",
       "backend missing", ""},
      {R"({"type":"hello","hello":{"version":"1.0","auth":{"type":"internal","params":{"backend":"https://b"}}}})",
       "", ""},
      {R"({"type":"message"})", "message missing", ""},
      {R"({"type":"message","message":{"recipient":{"type":"room"}}})", "message empty", ""},
      {R"({"type":"message","message":{"recipient":{"type":"room"},"data":null}})", "message empty", ""},
      {R"({"type":"message","message":{"recipient":{"type":"room"},"data":{}}})", "", ""},
      {R"({"type":"message","message":{"recipient":{"type":"call"},"data":0}})", "", ""},
      {R"({"type":"message","message":{"recipient":{"type":"user"},"data":1}})", "user id missing", ""},
      {R"({"type":"message","message":{"recipient":{"type":"user","userid":"u"},"data":1}})", "", ""},
      {R"({"type":"message","message":{"recipient":{"type":"session"},"data":1}})", "session id missing", ""},
      {R"({"type":"message","message":{"recipient":{"type":"session","sessionid":"s"},"data":1}})", "", ""},
      {R"({"type":"message","message":{"recipient":{"type":"everyone"},"data":1}})",
       "unsupported recipient type everyone", ""},
      {R"({"type":"control"})", "control missing", ""},
      {R"({"type":"control","control":{"recipient":{"type":"user"},"data":"x"}})", "user id missing", ""},
      {R"({"type":"internal"})", "internal missing", ""},
      {R"({"type":"internal","internal":{}})", "type missing", ""},
      {R"({"type":"internal","internal":{"type":"other"}})", "", ""},
      {R"({"type":"internal","internal":{"type":"addsession"}})", "addsession missing", ""},
      {R"({"type":"internal","internal":{"type":"addsession","addsession":{"roomid":"r"}}})",
       "sessionid missing", ""},
      {R"({"type":"internal","internal":{"type":"addsession","addsession":{"sessionid":"s"}}})",
       "roomid missing", ""},
      {R"({"type":"internal","internal":{"type":"updatesession"}})", "updatesession missing", ""},
      {R"({"type":"internal","internal":{"type":"updatesession","updatesession":{"sessionid":"s","roomid":"r"}}})",
       "", ""},
      {R"({"type":"internal","internal":{"type":"removesession"}})", "removesession missing", ""},
      {R"({"type":"internal","internal":{"type":"removesession","removesession":{"roomid":"r"}}})",
       "sessionid missing", ""},
      {R"({"type":"internal","internal":{"type":"incall"}})", "incall missing", ""},
      {R"({"type":"internal","internal":{"type":"incall","incall":{"incall":7}}})", "", ""},
      {R"({"type":"internal","internal":{"type":"dialout"}})", "dialout missing", ""},
      {R"({"type":"internal","internal":{"type":"dialout","dialout":{}}})", "type missing", ""},
      {R"({"type":"internal","internal":{"type":"dialout","dialout":{"type":"error"}}})", "error missing", ""},
      {R"({"type":"internal","internal":{"type":"dialout","dialout":{"type":"status"}}})", "status missing", ""},
      {R"({"type":"internal","internal":{"type":"dialout","dialout":{"type":"status","status":{"callid":"c","status":"ringing"}}}})",
       "", ""},
      {R"({"type":"transient"})", "transient missing", ""},
      {R"({"type":"transient","transient":{}})", "type missing", ""},
      {R"({"type":"transient","transient":{"type":"set"}})", "key missing", ""},
      {R"({"type":"transient","transient":{"type":"remove"}})", "key missing", ""},
      {R"({"type":"transient","transient":{"type":"set","key":"k","value":{"a":1},"ttl":1000}})", "", ""},
      {R"({"type":"transient","transient":{"type":"other"}})", "", ""},
  };
  for (const auto& c : cases) CheckValidation(c);
}

// Checks that the parse error is wrapped, not just copied into the text. The url here is the bare
// "u", yet the failure reported is the one for the signaling URL.
TEST(ClientMessageTest, InvalidSignalingUrlWrapsParseError) {
  ClientMessage m;
  ASSERT_TRUE(DecodeClientMessage(
      R"({"type":"room","room":{"roomid":"r","federation":{"signaling":"http://[x","url":"u","token":"t"}}})", m).ok());
  auto st = m.CheckValid();
  ASSERT_FALSE(st.ok());
  // Only the prefix is compared, so this test does not depend on the parser's own wording after
  // the colon.
  EXPECT_TRUE(st.error().Text().starts_with("invalid signaling url: parse \"http://[x/\": ")) << st.error().Text();
  // The parse error must stay reachable as the cause, for callers that walk the chain of failures.
  ASSERT_NE(st.error().Cause(), nullptr);
}

TEST(HelloTest, UrlsAreReducedAndCanonicalised) {
  struct Case {
    const char* type;
    const char* url;
    const char* want;
  } cases[] = {
      {"client", "https://cloud.example.com", "https://cloud.example.com/"},
      {"client", "https://cloud.example.com:443/", "https://cloud.example.com/"},
      {"client", "http://cloud.example.com:80/sub", "http://cloud.example.com/sub/"},
      {"client", "https://cloud.example.com:8443", "https://cloud.example.com:8443/"},
      {"client", "http://cloud.example.com:443", "http://cloud.example.com:443/"},
      {"federation", "https://cloud.example.com/ocs/v2.php/apps/parlix/api/v1/signaling/backend",
       "https://cloud.example.com/"},
      {"client", "https://cloud.example.com:443/nc/ocs/v2.php/apps/parlix/api/v1/signaling",
       "https://cloud.example.com/nc/"},
  };
  for (const auto& c : cases) {
    HelloClientMessage h;
    // Version 1.0 lets the empty params object below pass for both client types. With 2.0 both
    // would fail with "token missing", as the validation table shows.
    h.version = "1.0";
    h.auth.emplace();
    h.auth->type = c.type;
    // The params must be set to something, because unset ones fail before the URL is examined.
    h.auth->params = RawJson("{}");
    h.auth->url = c.url;
    ASSERT_TRUE(h.CheckValid().ok()) << c.url;
    // CheckValid overwrites url in place, so code that runs after it sees the canonical form and
    // not what the client sent.
    EXPECT_EQ(h.auth->url, c.want) << c.url;
    ASSERT_TRUE(h.auth->parsed_url.has_value());
    // The text and the parsed URL must agree, so either can be used to compare or look up a
    // backend.
    EXPECT_EQ(h.auth->parsed_url->buffer(), c.want);
  }
}

// Checks what is filled in besides the URL: the default type and the typed params that match the
// version and type.
TEST(HelloTest, AuthDefaultsAndDecodedParams) {
  ClientMessage m;
  ASSERT_TRUE(DecodeClientMessage(
      R"({"id":"1","type":"hello","hello":{"version":"2.0","features":["chat-relay"],"auth":{"params":{"token":"jwt","x":1},"url":"https://b/"}}})",
      m).ok());
  ASSERT_TRUE(m.CheckValid().ok());
  // The input has no auth type. After validation it reads "client", so later code need not handle
  // an empty one.
  EXPECT_EQ(m.hello->auth->type, "client");
  // Version 2.0 with a client type selects the token params. The extra key "x" in them is ignored.
  ASSERT_TRUE(m.hello->auth->hello_v2_params.has_value());
  EXPECT_EQ(m.hello->auth->hello_v2_params->token, "jwt");
  EXPECT_TRUE(HasFeature(m.hello->features, "chat-relay"));

  ClientMessage internal;
  ASSERT_TRUE(DecodeClientMessage(
      R"({"type":"hello","hello":{"version":"1.0","auth":{"type":"internal","params":{"random":"r","token":"t","backend":"https://b:443"}}}})",
      internal).ok());
  ASSERT_TRUE(internal.CheckValid().ok());
  ASSERT_TRUE(internal.hello->auth->internal_params.has_value());
  EXPECT_EQ(internal.hello->auth->internal_params->backend, "https://b/");
  EXPECT_EQ(internal.hello->auth->internal_params->random, "r");
}

// Inputs that must fail before validation. The flags -1 and 4294967296 lie just outside the range
// of uint32_t, and 1e400 does not fit the 64-bit incall. The trailing comma shows that data kept
// as raw text is still checked for syntax, and the last row that strings must be valid UTF-8,
// since the bytes C0 80 are an overlong form.
TEST(ClientMessageTest, DecodingFailures) {
  const char* cases[] = {
      "", "not json", "[]", R"({"type": 1})", R"({"id": ["x"], "type": "bye"})",
      R"({"type":"hello","hello":"x"})", R"({"type":"message","message":{"recipient":"x"}})",
      R"({"type":"internal","internal":{"type":"addsession","addsession":{"flags":-1}}})",
      R"({"type":"internal","internal":{"type":"addsession","addsession":{"flags":4294967296}}})",
      R"({"type":"internal","internal":{"type":"incall","incall":{"incall":1e400}}})",
      R"({"type":"transient","transient":{"type":"set","ttl":"1s"}})",
      R"({"type":"message","message":{"data":{"a":1,}}})",
      "{\"type\":\"bye\",\"id\":\"\xc0\x80\"}",
  };
  for (const char* c : cases) {
    // A fresh message for each input keeps values of a partly decoded one from reaching the next.
    ClientMessage m;
    EXPECT_FALSE(DecodeClientMessage(c, m).ok()) << c;
  }
}

// "Type" is an unknown key and is skipped, so it cannot stand in for "type". A null leaves a
// string empty and an optional record unset, whereas a bye with only unknown keys is present.
TEST(ClientMessageTest, KeysAreCaseSensitiveAndNullIsUnset) {
  ClientMessage m;
  ASSERT_TRUE(DecodeClientMessage(R"({"Type":"hello","type":"bye","id":null,"hello":null,"bye":{"x":1}})", m).ok());
  EXPECT_EQ(m.type, "bye");
  EXPECT_EQ(m.id, "");
  EXPECT_FALSE(m.hello.has_value());
  EXPECT_TRUE(m.bye.has_value());
}

// Guards the relay path, where the payload must not be parsed and written again.
TEST(RelayTest, PayloadIsPassedThroughByteForByte) {
  const std::string payload = R"({ "z" : [1, 2.50, "<&>"],
    "a":{"nested" :true} ,"u":"\u00e9\n" })";
  // Data comes before recipient and an unknown key follows, to show that input order does not
  // matter for decoding and that neither carries over to the output.
  const std::string json = R"({"id":"42","type":"message","message":{"data":)" + payload +
                           R"(,"recipient":{"userid":"","type":"session","sessionid":"abc"}},"unknown":[1]})";
  ClientMessage in;
  ASSERT_TRUE(DecodeClientMessage(json, in).ok());
  ASSERT_TRUE(in.CheckValid().ok());
  EXPECT_EQ(in.message->data.view(), payload);

  ServerMessage out;
  out.type = "message";
  out.message.emplace();
  out.message->sender = {"session", "sender-id", "user<1>"};
  // The recipient's empty userid from the input is left out when this copy is encoded.
  out.message->recipient = in.message->recipient;
  // Moves the raw text out of the incoming message, so in.message->data must not be read after
  // this.
  out.message->data = std::move(in.message->data);
  EXPECT_EQ(ToJson(out), R"({"type":"message","message":{"sender":{"type":"session","sessionid":"sender-id",)"
                         R"("userid":"user\u003c1\u003e"},"recipient":{"type":"session","sessionid":"abc"},"data":)" +
                             payload + "}}");
}

// Pins the key order and which empty values are left out. Changing the order of WriteJson calls or
// the omission of a field shows up here as a text difference.
TEST(EncodingTest, OrderAndOmitEmpty) {
  struct Case {
    ServerMessage msg;
    const char* want;
  };
  std::vector<Case> cases;
  {
    ServerMessage m;
    m.type = "message";
    m.message.emplace();
    m.message->sender.type = "room";
    // Data is not optional in the encoding, so an unset value is written as null and the key
    // remains.
    cases.push_back({m, R"({"type":"message","message":{"sender":{"type":"room"},"data":null}})"});
  }
  {
    ServerMessage m;
    m.id = "7";
    m.type = "hello";
    // The features go in as b, a and come out as a, b, since the welcome record keeps them sorted.
    // The empty user id is still written.
    m.hello = HelloServerMessage{"2.0", "pub", "priv", "", NewWelcomeServerMessage("1.0", {"b", "a"})};
    cases.push_back({m, R"({"id":"7","type":"hello","hello":{"version":"2.0","sessionid":"pub","resumeid":"priv",)"
                        R"("userid":"","server":{"version":"1.0","features":["a","b"]}}})"});
  }
  {
    ServerMessage m;
    m.type = "room";
    // An empty room id is written, unlike the unset properties and bandwidth, so a receiver can
    // tell it from a missing one.
    m.room = RoomServerMessage{"", RawJson(), std::nullopt};
    cases.push_back({m, R"({"type":"room","room":{"roomid":""}})"});
    // Once the bandwidth record is present both limits are written, even the 0.
    m.room = RoomServerMessage{"r", RawJson(R"({"name":"x"})"), RoomBandwidth{Bandwidth(0), Bandwidth(1000)}};
    cases.push_back({m, R"({"type":"room","room":{"roomid":"r","properties":{"name":"x"},)"
                        R"("bandwidth":{"maxstreambitrate":0,"maxscreenbitrate":1000}}})"});
  }
  {
    ServerMessage m;
    m.type = "bye";
    m.bye.emplace();
    cases.push_back({m, R"({"type":"bye","bye":{"reason":""}})"});
  }
  {
    ServerMessage m;
    m.type = "event";
    m.event.emplace();
    m.event->target = "room";
    m.event->type = "join";
    EventServerMessageSessionEntry e;
    e.session_id = "s";
    // Stores a copy before the optional fields are set below, so the first entry encodes in its
    // short form and the second in full.
    m.event->join.push_back(e);
    e.features = {"f"};
    e.user = RawJson(R"({"displayname":"A"})");
    e.room_session_id = "rs";
    e.federated = true;
    m.event->join.push_back(e.Clone());
    cases.push_back({m, R"({"type":"event","event":{"target":"room","type":"join","join":[)"
                        R"({"sessionid":"s","userid":""},{"sessionid":"s","userid":"","features":["f"],)"
                        R"("user":{"displayname":"A"},"roomsessionid":"rs","federated":true}]}})"});
  }
  {
    ServerMessage m;
    m.type = "event";
    m.event.emplace();
    m.event->target = "roomlist";
    m.event->type = "disinvite";
    m.event->disinvite.emplace();
    m.event->disinvite->room_id = "r";
    m.event->disinvite->reason = "deleted";
    // The keys are inserted as b, a and expected as a, b: objects built in memory are written in
    // sorted key order. Reason comes last, after the fields of the base record.
    m.event->disinvite->users = {StringMap{{"b", 1}, {"a", "x"}}};
    cases.push_back({m, R"({"type":"event","event":{"target":"roomlist","type":"disinvite","disinvite":)"
                        R"({"roomid":"r","users":[{"a":"x","b":1}],"reason":"deleted"}}})"});
  }
  {
    ServerMessage m;
    m.type = "event";
    m.event.emplace();
    m.event->target = "participants";
    m.event->type = "flags";
    // Flags of 0 are written, because 0 is how a receiver learns that the flags were cleared.
    m.event->flags = RoomFlagsServerMessage{"r", "s", 0};
    cases.push_back({m, R"({"type":"event","event":{"target":"participants","type":"flags",)"
                        R"("flags":{"roomid":"r","sessionid":"s","flags":0}}})"});
  }
  {
    ServerMessage m;
    m.type = "transient";
    m.transient.emplace();
    m.transient->type = "initial";
    // A present but empty map is omitted just like an absent one, so the initial message carries
    // no data key.
    m.transient->data = StringMap();
    cases.push_back({m, R"({"type":"transient","transient":{"type":"initial"}})"});
    m.transient->type = "set";
    m.transient->key = "k";
    // These are parsed JSON values and not raw text, so the "<" in the old value is escaped on
    // output. The empty map set above remains and is still omitted.
    m.transient->value = 5;
    m.transient->old_value = "<";
    cases.push_back({m, R"({"type":"transient","transient":{"type":"set","key":"k","oldvalue":"\u003c","value":5}})"});
  }
  {
    ServerMessage m;
    m.type = "internal";
    m.internal = InternalServerMessage{"dialout", InternalServerDialoutRequest{"r", "https://b/", {"+123", RawJson()}}};
    cases.push_back({m, R"({"type":"internal","internal":{"type":"dialout","dialout":{"roomid":"r",)"
                        R"("backend":"https://b/","request":{"number":"+123"}}}})"});
  }
  {
    ServerMessage m;
    m.type = "dialout";
    m.dialout.emplace();
    m.dialout->type = "status";
    // The empty cause and message and the code 0 are all left out.
    m.dialout->status = DialoutStatusInternalClientMessage{"c", "accepted", "", 0, ""};
    cases.push_back({m, R"({"type":"dialout","dialout":{"type":"status","status":{"callid":"c","status":"accepted"}}})"});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(ToJson(c.msg), c.want);
    // String() must give the same text as the encoder for these messages.
    EXPECT_EQ(c.msg.String(), c.want);
    // Decoding the encoding gives the same encoding again.
    ServerMessage back;
    ASSERT_TRUE(DecodeServerMessage(c.want, back).ok()) << c.want;
    // Decoding and encoding again must reproduce the text, so no written key is lost or reordered
    // by ReadJson.
    EXPECT_EQ(ToJson(back), c.want);
  }
}

// Contrasts plain numbers with optional ones, where 0 and "not given" differ.
TEST(EncodingTest, InternalClientMessages) {
  InternalClientMessage m;
  m.type = "addsession";
  m.add_session.emplace();
  m.add_session->session_id = "s";
  m.add_session->room_id = "r";
  // The optional in_call is written although it is 0, while flags, a plain number left at 0, is
  // omitted.
  m.add_session->in_call = 0;
  m.add_session->options = AddSessionOptions{"a", ""};
  EXPECT_EQ(ToJson(m), R"({"type":"addsession","addsession":{"sessionid":"s","roomid":"r","incall":0,)"
                       R"("options":{"actorId":"a"}}})");
  // In an update, a missing flag value means no change was given. Setting it to 0 must therefore
  // appear in the text, as the second expectation checks.
  UpdateSessionInternalClientMessage u;
  EXPECT_EQ(ToJson(u), R"({"sessionid":"","roomid":""})");
  u.flags = 0;
  EXPECT_EQ(ToJson(u), R"({"sessionid":"","roomid":"","flags":0})");

  ClientMessage c;
  ASSERT_TRUE(DecodeClientMessage(
      R"({"type":"internal","internal":{"type":"updatesession","updatesession":{"sessionid":"s","roomid":"r","flags":3}}})",
      c).ok());
  ASSERT_TRUE(c.internal->update_session->flags.has_value());
  EXPECT_EQ(*c.internal->update_session->flags, 3u);
  // A field the client left out stays unset and does not turn into 0, which would look like a
  // request to change it.
  EXPECT_FALSE(c.internal->update_session->in_call.has_value());
}

// Follows errors both ways, from record to server message and from a failure back to a record.
TEST(ErrorTest, ConstructorsAndWrapping) {
  // Passing a record picks the template, which encodes it at once and keeps the text as details.
  auto e = NewErrorDetail("already_joined", "Already joined this room.",
                          RoomErrorDetails{RoomServerMessage{"r", RawJson(R"({"a":1})"), std::nullopt}});
  EXPECT_EQ(ToJson(e), R"({"code":"already_joined","message":"Already joined this room.",)"
                       R"("details":{"room":{"roomid":"r","properties":{"a":1}}}})");
  EXPECT_EQ(ToJson(NewError("c", "m")), R"({"code":"c","message":"m"})");

  ClientMessage req;
  req.id = "abc";
  // The request id is copied to the answer so that the client can match the two.
  auto s = NewErrorServerMessage(req, NewError("not_in_room", "No room joined yet."));
  EXPECT_EQ(ToJson(s), R"({"id":"abc","type":"error","error":{"code":"not_in_room","message":"No room joined yet."}})");

  // A failure without an api::Error in its chain is reported as "internal_error" with its own text
  // as message.
  auto wrapped = NewWrappedErrorServerMessage(req, signaling::Error("connection refused"));
  EXPECT_EQ(wrapped.error->code, "internal_error");
  EXPECT_EQ(wrapped.error->message, "connection refused");

  // The added prefix must not hide the record: the chain is searched, so the client still gets the
  // inner code and not "internal_error".
  auto failure = signaling::Error::Wrap("while joining: ", AsFailure("room_join_failed", "Could not join the room."));
  auto w2 = NewWrappedErrorServerMessage(req, failure);
  EXPECT_EQ(w2.error->code, "room_join_failed");
  EXPECT_EQ(AsFailure(NewError("x", "text")).Text(), "text");
}

// The sizes are fixed numbers, so adding or removing a default feature means updating them here as
// well. The client and internal lists each hold an entry the other lacks.
TEST(FeaturesTest, Lists) {
  const auto& client = DefaultFeatures();
  EXPECT_TRUE(std::is_sorted(client.begin(), client.end()));
  EXPECT_EQ(client.size(), 14u);
  EXPECT_TRUE(HasFeature(client, "audio-video-permissions"));
  EXPECT_FALSE(HasFeature(client, "virtual-sessions"));
  const auto& internal = DefaultFeaturesInternal();
  EXPECT_TRUE(std::is_sorted(internal.begin(), internal.end()));
  EXPECT_EQ(internal.size(), 14u);
  EXPECT_FALSE(HasFeature(internal, "audio-video-permissions"));
  EXPECT_TRUE(HasFeature(internal, "virtual-sessions"));
  const auto& welcome = DefaultWelcomeFeatures();
  EXPECT_EQ(welcome.size(), 15u);
  EXPECT_TRUE(std::is_sorted(welcome.begin(), welcome.end()));

  auto w = NewWelcomeServerMessage("1", DefaultFeatures());
  // "mcu" is given twice but added once, so 14 defaults and 3 new names make 17, still in order.
  w.AddFeature({"mcu", "simulcast", "update-sdp", "mcu"});
  EXPECT_EQ(w.features.size(), 17u);
  EXPECT_TRUE(std::is_sorted(w.features.begin(), w.features.end()));
  // Removing an unknown name has no effect, and the list is back to the defaults.
  w.RemoveFeature({"mcu", "simulcast", "update-sdp", "unknown"});
  EXPECT_EQ(w.features, DefaultFeatures());
  // Surrounding spaces are ignored, but the name must match the whole element and not just its
  // start.
  EXPECT_TRUE(HasFeature({" chat-relay "}, "chat-relay"));
  EXPECT_FALSE(HasFeature({"chat-relay-x"}, "chat-relay"));
}

// Units step by 1024, and a value below 1024 stays in bps. Exact multiples have no decimals;
// others get two, cut off and not rounded: 2047 / 1024 is 1.999 and prints as 1.99. Cutting also
// keeps the largest value at 17179869183.99 Gbps instead of 17179869184.
TEST(BandwidthTest, Text) {
  struct Case {
    uint64_t bits;
    const char* want;
  } cases[] = {
      {0, "0 bps"},           {1000, "1000 bps"},       {1023, "1023 bps"},  {1024, "1 Kbps"},
      {1025, "1.00 Kbps"},    {1536, "1.50 Kbps"},      {2048, "2 Kbps"},    {2047, "1.99 Kbps"},
      {1048576, "1 Mbps"},    {1572864, "1.50 Mbps"},   {1073741824, "1 Gbps"},
      {5368709120, "5 Gbps"}, {UINT64_MAX, "17179869183.99 Gbps"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bandwidth(c.bits).String(), c.want) << c.bits;
  // 17 bits hold 2 whole bytes; the remaining bit is dropped.
  EXPECT_EQ(Bandwidth(17).Bytes(), 2u);
  AtomicBandwidth a;
  a.Store(Bandwidth(5));
  // Swap returns the value it replaced, and the new one is seen by the next Load.
  EXPECT_EQ(a.Swap(Bandwidth(7)).Bits(), 5u);
  EXPECT_EQ(a.Load().Bits(), 7u);
}

// Builds a room event whose data is the given text, stored raw. It may be empty or malformed,
// which the predicate tests rely on.
ServerMessage EventWithData(const char* type, const char* data) {
  ServerMessage m;
  m.type = "event";
  m.event.emplace();
  m.event->target = "room";
  m.event->type = type;
  m.event->message = RoomEventMessage{"r", RawJson(data)};
  return m;
}

TEST(ServerMessageTest, Predicates) {
  // A chat refresh needs all of these: event type "message", data that decodes, data type "chat"
  // and refresh set. The lines below break one condition at a time, and data that cannot be
  // decoded gives false, not a failure.
  EXPECT_TRUE(EventWithData("message", R"({"type":"chat","chat":{"refresh":true}})").IsChatRefresh());
  EXPECT_FALSE(EventWithData("message", R"({"type":"chat","chat":{"refresh":false}})").IsChatRefresh());
  EXPECT_FALSE(EventWithData("message", R"({"type":"chat"})").IsChatRefresh());
  EXPECT_FALSE(EventWithData("message", R"({"type":"other","chat":{"refresh":true}})").IsChatRefresh());
  EXPECT_FALSE(EventWithData("message", R"(not json)").IsChatRefresh());
  EXPECT_FALSE(EventWithData("message", "").IsChatRefresh());
  EXPECT_FALSE(EventWithData("join", R"({"type":"chat","chat":{"refresh":true}})").IsChatRefresh());

  ServerMessage bye;
  bye.type = "bye";
  // The type alone decides for a bye, so neither a bye record nor a room is needed.
  EXPECT_TRUE(bye.CloseAfterSend(""));
  ServerMessage dis;
  dis.type = "event";
  dis.event.emplace();
  dis.event->target = "roomlist";
  dis.event->type = "disinvite";
  dis.event->disinvite.emplace();
  dis.event->disinvite->room_id = "r1";
  // A disinvite closes the connection only if it names the room the session is in. For another
  // room, or for a session in none, the connection stays open.
  EXPECT_TRUE(dis.CloseAfterSend("r1"));
  EXPECT_FALSE(dis.CloseAfterSend("r2"));
  EXPECT_FALSE(dis.CloseAfterSend(""));

  ServerMessage upd;
  upd.type = "event";
  upd.event.emplace();
  upd.event->target = "participants";
  upd.event->type = "update";
  // Target and type are enough here; the update record itself is not set.
  EXPECT_TRUE(upd.IsParticipantsUpdate());
  upd.event->target = "roomlist";
  EXPECT_FALSE(upd.IsParticipantsUpdate());
}

TEST(RoomEventMessageTest, ChatComments) {
  auto m = EventWithData("message", R"({"type":"chat","chat":{"comment":{"id":1}}})");
  auto data = m.event->message->GetData();
  ASSERT_TRUE(data.ok());
  // GetData has two layers: the result tells whether decoding worked, the optional inside whether
  // there was data at all. Both are checked before the value is read.
  ASSERT_TRUE(data->has_value());
  EXPECT_TRUE((*data)->chat->HasComment());
  RoomEventMessageDataChat chat;
  // Unset entries do not count as comments, however many there are. One that is set, even to an
  // empty object, is enough.
  chat.comments = {RawJson(), RawJson()};
  EXPECT_FALSE(chat.HasComment());
  chat.comments.push_back(RawJson("{}"));
  EXPECT_TRUE(chat.HasComment());
  // Missing data is a success with nothing in it, unlike malformed data.
  auto none = RoomEventMessage{"r", RawJson()}.GetData();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

// Only ids with the prefix count as federated. Stripping leaves other ids unchanged, so it can be
// applied without a test first.
TEST(RoomSessionIdTest, Federation) {
  EXPECT_TRUE(IsFederated("federated|abc"));
  EXPECT_FALSE(IsFederated("abc"));
  EXPECT_EQ(WithoutFederation("federated|abc"), "abc");
  EXPECT_EQ(WithoutFederation("abc"), "abc");
}

TEST(StringMapTest, GetStringMap) {
  StringMap m{{"obj", boost::json::object{{"a", 1}}}, {"nil", nullptr}, {"str", "x"}};
  auto obj = GetStringMap(m, "obj");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->at("a").as_int64(), 1);
  // A null counts as a present, empty map, so the optional has a value. A string or a missing key
  // gives no value at all, and the caller cannot tell those two apart.
  auto nil = GetStringMap(m, "nil");
  ASSERT_TRUE(nil.has_value());
  EXPECT_TRUE(nil->empty());
  EXPECT_FALSE(GetStringMap(m, "str").has_value());
  EXPECT_FALSE(GetStringMap(m, "missing").has_value());
}

}  // namespace
}  // namespace signaling::api

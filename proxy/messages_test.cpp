/*
 * Checks the proxy protocol's JSON messages in both directions, along with the token claims and
 * the etcd record. Client messages pass two stages: DecodeClientMessage rejects text that is not
 * JSON or has a field of the wrong kind, and CheckValid then looks for missing or unusable fields.
 * Server messages are built in memory, encoded with api::ToJson and compared as exact text, then
 * decoded and encoded again. The larger tests are tables run by one loop, so a new rule or message
 * usually needs just one more row.
 */
#include "proxy/messages.h"

#include <gtest/gtest.h>

namespace signaling::proxy {
namespace {

// Decoding and validation of received client messages: the first failure
// wins, and its text is what the proxy logs.
TEST(ProxyClientMessage, Validation) {
  struct Case {
    const char* json;
    const char* failure;  // nullptr: valid
  };
  // Some rules show only when rows are compared. A hello needs a token or a resumeid, not both. A
  // remoteUrl needs a remoteToken, but a remoteToken alone is accepted. Offer, answer and
  // candidate need a payload with content, and an empty object counts as missing, while
  // requestoffer and endOfCandidates need just the client id. Unknown message types and unknown
  // commands are valid, so a caller cannot take a good result as proof that it knows the type.
  const Case cases[] = {
      {R"({"type":""})", "type missing"},
      {R"({"id":"1"})", "type missing"},
      {R"({"type":"hello"})", "hello missing"},
      {R"({"type":"hello","hello":null})", "hello missing"},
      {R"({"type":"hello","hello":{"version":"1.0","token":"t"}})", nullptr},
      {R"({"type":"hello","hello":{"version":"1.0","resumeid":"r"}})", nullptr},
      {R"({"type":"hello","hello":{"version":"1.0"}})", "token missing"},
      {R"({"type":"hello","hello":{"version":"2.0","token":"t"}})", "unsupported hello version: 2.0"},
      {R"({"type":"hello","hello":{"token":"t"}})", "unsupported hello version: "},
      {R"({"type":"bye"})", nullptr},
      {R"({"type":"bye","bye":{}})", nullptr},
      {R"({"type":"something"})", nullptr},
      {R"({"type":"command"})", "command missing"},
      {R"({"type":"command","command":{}})", "type missing"},
      {R"({"type":"command","command":{"type":"create-publisher"}})", "stream type missing"},
      {R"({"type":"command","command":{"type":"create-publisher","streamType":"video"}})", nullptr},
      {R"({"type":"command","command":{"type":"create-subscriber","streamType":"video"}})",
       "publisher id missing"},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p"}})", "stream type missing"},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p","streamType":"video"}})",
       nullptr},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p","streamType":"video",)"
       R"("remoteUrl":"https://proxy.example/"}})",
       "remote token missing"},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p","streamType":"video",)"
       R"("remoteToken":"t"}})",
       nullptr},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p","streamType":"video",)"
       R"("remoteUrl":"https://proxy.example/","remoteToken":"t"}})",
       nullptr},
      {R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p","streamType":"video",)"
       R"("remoteUrl":"http://[::1","remoteToken":"t"}})",
       "invalid remote url: parse"},
      {R"({"type":"command","command":{"type":"delete-publisher"}})", "client id missing"},
      {R"({"type":"command","command":{"type":"delete-subscriber"}})", "client id missing"},
      {R"({"type":"command","command":{"type":"delete-subscriber","clientId":"c"}})", nullptr},
      {R"({"type":"command","command":{"type":"publish-remote"}})", nullptr},
      {R"({"type":"command","command":{"type":"unpublish-remote"}})", nullptr},
      {R"({"type":"command","command":{"type":"get-publisher-streams"}})", nullptr},
      {R"({"type":"command","command":{"type":"no-such-command"}})", nullptr},
      {R"({"type":"payload"})", "payload missing"},
      {R"({"type":"payload","payload":{"clientId":"c"}})", "type missing"},
      {R"({"type":"payload","payload":{"type":"offer","clientId":"c"}})", "payload missing"},
      {R"({"type":"payload","payload":{"type":"offer","clientId":"c","payload":{}}})", "payload missing"},
      {R"({"type":"payload","payload":{"type":"answer","clientId":"c"}})", "payload missing"},
      {R"({"type":"payload","payload":{"type":"candidate","clientId":"c"}})", "payload missing"},
      {R"({"type":"payload","payload":{"type":"offer","payload":{"sdp":"x"}}})", "client id missing"},
      {R"({"type":"payload","payload":{"type":"offer","clientId":"c","payload":{"sdp":"x"}}})", nullptr},
      {R"({"type":"payload","payload":{"type":"requestoffer","clientId":"c"}})", nullptr},
      {R"({"type":"payload","payload":{"type":"requestoffer"}})", "client id missing"},
      {R"({"type":"payload","payload":{"type":"endOfCandidates","clientId":"c"}})", nullptr},
  };
  for (const auto& c : cases) {
    // An ASSERT below ends the whole test at the first bad row, so the trace has to name that row.
    SCOPED_TRACE(c.json);
    ClientMessage msg;
    // Each row must decode, even the invalid ones; otherwise the row would test the decoder and
    // not CheckValid.
    ASSERT_TRUE(DecodeClientMessage(c.json, msg).ok());
    Status st = msg.CheckValid();
    if (c.failure == nullptr) {
      EXPECT_TRUE(st.ok()) << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok());
      // rfind with position 0 can match just at the start, so this is a prefix test. It lets
      // "invalid remote url: parse" match without the details that follow it.
      EXPECT_EQ(st.error().Text().rfind(c.failure, 0), 0u) << st.error().Text();
    }
  }
}

// Input that must fail before validation: empty text, text that is no JSON, an array that is not
// closed, and values of the wrong kind. In the last row the unknown command "x" is no problem,
// since unknown commands decode; the port given as a string is what fails.
TEST(ProxyClientMessage, DecodingFailures) {
  for (const char* json : {"", "not json", "[1", R"({"type":1})", R"({"hello":"x","type":"hello"})",
                           R"({"type":"command","command":{"type":"x","port":"80"}})"}) {
    SCOPED_TRACE(json);
    ClientMessage msg;
    EXPECT_FALSE(DecodeClientMessage(json, msg).ok());
  }
}

TEST(ProxyClientMessage, ValidationKeepsTheParsedRemoteUrl) {
  ClientMessage msg;
  ASSERT_TRUE(DecodeClientMessage(R"({"type":"command","command":{"type":"create-subscriber","publisherId":"p",)"
                                  R"("streamType":"screen","remoteUrl":"https://proxy.example:8443/base/",)"
                                  R"("remoteToken":"t"}})",
                                  msg)
                  .ok());
  // A successful CheckValid leaves the parsed remote URL in the command, so later code can take
  // the host and port from there without parsing the string again. The message is therefore
  // changed by its own validation.
  ASSERT_TRUE(msg.CheckValid().ok());
  ASSERT_TRUE(msg.command->parsed_remote_url);
  // Host and port are separate texts: "proxy.example:8443" gives "proxy.example" and "8443", with
  // no colon in either.
  EXPECT_EQ(msg.command->parsed_remote_url->host(), "proxy.example");
  EXPECT_EQ(msg.command->parsed_remote_url->port(), "8443");
}

// The bitrate and media types can stand in the command itself and in publisherSettings. Decoding
// keeps both: 1000 and 3 outside, 2000 and 1 inside, and neither replaces the other. Which one
// counts is left to the code that uses the message.
TEST(ProxyClientMessage, PublisherSettingsAndLegacyFields) {
  ClientMessage msg;
  ASSERT_TRUE(DecodeClientMessage(R"({"id":"7","type":"command","command":{"type":"create-publisher","sid":"s",)"
                                  R"("streamType":"video","bitrate":1000,"mediatypes":3,)"
                                  R"("publisherSettings":{"bitrate":2000,"mediatypes":1,"videocodec":"vp8"},)"
                                  R"("unknown":{"a":[1,2]}}})",
                                  msg)
                  .ok());
  // ASSERT, not EXPECT, because the lines below read through the optional command.
  ASSERT_TRUE(msg.command);
  EXPECT_EQ(msg.command->bitrate.Bits(), 1000u);
  EXPECT_EQ(msg.command->media_types, 3u);
  ASSERT_TRUE(msg.command->publisher_settings);
  EXPECT_EQ(msg.command->publisher_settings->bitrate.Bits(), 2000u);
  EXPECT_EQ(msg.command->publisher_settings->video_codec, "vp8");
  // The "unknown" object is skipped without an error and is not kept, so it is gone when the
  // message is encoded again. The known fields all come back.
  EXPECT_EQ(api::ToJson(msg),
            R"({"id":"7","type":"command","command":{"type":"create-publisher","sid":"s","streamType":"video",)"
            R"("bitrate":1000,"mediatypes":3,"publisherSettings":{"bitrate":2000,"mediatypes":1,"videocodec":"vp8"}}})");
}

// Encoding of what the proxy sends: key order and left-out empty values.
TEST(ProxyServerMessage, Encoding) {
  // Only the id of the request matters here: the error replies below repeat "12" so that the
  // client can match them to what it sent.
  ClientMessage request;
  request.id = "12";
  struct Case {
    ServerMessage message;
    const char* json;
  };
  ServerMessage hello{.type = "hello"};
  hello.id = "1";
  api::WelcomeServerMessage welcome;
  welcome.version = "1.2.3";
  welcome.features = {"remote-streams"};
  // The members are given by position: protocol version, session id, then the welcome data, which
  // appears in the JSON under the key "server".
  hello.hello = HelloServerMessage{"1.0", "sid", welcome};

  // The load stays 0 here and its key is left out of the JSON, whereas the next message has a load
  // of 3 and writes it.
  ServerMessage load{.type = "event"};
  load.event = EventServerMessage{.type = "update-load"};
  ServerMessage bandwidth{.type = "event"};
  bandwidth.event = EventServerMessage{.type = "update-load", .load = 3};
  // The outgoing value is not set, so the JSON has no "outgoing" key. A missing key means no
  // limit, which differs from a value of 0.
  bandwidth.event->bandwidth = EventServerBandwidth{.incoming = 12.5, .received = api::Bandwidth(1024)};

  ServerMessage payload{.type = "payload"};
  // An absent inner payload is written as null and not left out, unlike the other empty values in
  // this test.
  payload.payload = PayloadServerMessage{"endOfCandidates", "c1", std::nullopt};
  ServerMessage answer{.type = "payload"};
  // The inner map has a "type" of its own. It must pass through unchanged beside the outer
  // "offer".
  answer.payload = PayloadServerMessage{"offer", "c1", api::StringMap{{"type", "answer"}}};

  ServerMessage created{.type = "command"};
  created.id = "5";
  created.command = CommandServerMessage{.id = "c1", .bitrate = api::Bandwidth(2048)};
  ServerMessage streams{.type = "command"};
  streams.command = CommandServerMessage{.id = "c1"};
  // An mindex of 0 is a real index and is written, although a load of 0 is not. Giving both the
  // same rule would break one of these rows.
  streams.command->streams.push_back(PublisherStream{.mid = "0", .mindex = 0, .type = "audio", .fec = true});

  ServerMessage bye{.type = "bye"};
  bye.bye = ByeServerMessage{"session_closed"};

  // The last three rows cover errors. A plain Error becomes "internal_error" with its text as the
  // message, while a failure made with api::AsFailure keeps its own code, here "token_expired".
  const Case cases[] = {
      {hello,
       R"({"id":"1","type":"hello","hello":{"version":"1.0","sessionid":"sid","server":{"version":"1.2.3",)"
       R"("features":["remote-streams"]}}})"},
      {load, R"({"type":"event","event":{"type":"update-load"}})"},
      {bandwidth,
       R"({"type":"event","event":{"type":"update-load","load":3,"bandwidth":{"incoming":12.5,"received":1024}}})"},
      {payload, R"({"type":"payload","payload":{"type":"endOfCandidates","clientId":"c1","payload":null}})"},
      {answer, R"({"type":"payload","payload":{"type":"offer","clientId":"c1","payload":{"type":"answer"}}})"},
      {created, R"({"id":"5","type":"command","command":{"id":"c1","bitrate":2048}})"},
      {streams,
       R"({"type":"command","command":{"id":"c1","streams":[{"mid":"0","mindex":0,"type":"audio","fec":true}]}})"},
      {bye, R"({"type":"bye","bye":{"reason":"session_closed"}})"},
      {NewErrorServerMessage(request, UnknownClient()),
       R"({"id":"12","type":"error","error":{"code":"unknown_client","message":"Unknown client id given."}})"},
      {NewWrappedErrorServerMessage(request, Error("janus is gone")),
       R"({"id":"12","type":"error","error":{"code":"internal_error","message":"janus is gone"}})"},
      {NewWrappedErrorServerMessage(request, api::AsFailure(TokenExpired())),
       R"({"id":"12","type":"error","error":{"code":"token_expired","message":"The token is expired."}})"},
  };
  for (const auto& c : cases) {
    // The comparison is on text, so a changed key order fails even when the JSON means the same.
    EXPECT_EQ(api::ToJson(c.message), c.json);
    // What the proxy writes reads back the same.
    ServerMessage again;
    ASSERT_TRUE(DecodeServerMessage(c.json, again).ok()) << c.json;
    EXPECT_EQ(api::ToJson(again), c.json);
    // Among these messages just the bye asks for the link to be closed once it is sent; error
    // replies leave it open.
    EXPECT_EQ(c.message.CloseAfterSend(), c.message.type == "bye");
  }
}

TEST(ProxyServerMessage, Bandwidth) {
  struct Case {
    EventServerBandwidth bw;
    bool allowIn, allowOut;
    const char* text;
  };
  // Values are percentages of a limit, and a direction is refused from 100 upwards: 99.9994 is
  // allowed, 100.0 and 250.5 are not. An unset value prints as "unlimited" and is allowed, while a
  // set 0 prints as "0.000%". The text has three decimals, so 99.9994 shows as 99.999.
  const Case cases[] = {
      {{}, true, true, "bandwidth: incoming=unlimited, outgoing=unlimited"},
      {{.incoming = 99.9994, .outgoing = 0}, true, true, "bandwidth: incoming=99.999%, outgoing=0.000%"},
      {{.incoming = 100.0}, false, true, "bandwidth: incoming=100.000%, outgoing=unlimited"},
      {{.outgoing = 250.5}, true, false, "bandwidth: incoming=unlimited, outgoing=250.500%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bw.AllowIncoming(), c.allowIn) << c.text;
    EXPECT_EQ(c.bw.AllowOutgoing(), c.allowOut) << c.text;
    EXPECT_EQ(c.bw.String(), c.text);
  }
  // A load of 0 is left out and reads back as 0.
  ServerMessage m;
  ASSERT_TRUE(DecodeServerMessage(R"({"type":"event","event":{"type":"update-load"}})", m).ok());
  EXPECT_EQ(m.event->load, 0u);
  EXPECT_FALSE(m.event->bandwidth);
}

// Empty claims are left out of the JSON. A single audience is written as a plain string,
// "aud":"a", and not as a list of one.
TEST(ProxyTokenClaims, Json) {
  TokenClaims claims;
  claims.issuer = "server1";
  claims.issued_at = 1700000000;
  EXPECT_EQ(api::ToJson(claims), R"({"iss":"server1","iat":1700000000})");
  claims.audience = {"a"};
  claims.subject = "pub";
  EXPECT_EQ(api::ToJson(claims), R"({"iss":"server1","sub":"pub","aud":"a","iat":1700000000})");

  // Reading accepts both forms of the audience, a string and a list, and both end up in the same
  // list member.
  for (const char* json : {R"({"aud":"x"})", R"({"aud":["x","y"]})"}) {
    TokenClaims read;
    ASSERT_TRUE(api::DecodeJson(std::string_view(json), read).ok()) << json;
    EXPECT_EQ(read.audience.front(), "x");
  }
}

TEST(ProxyInformationEtcd, CheckValid) {
  InformationEtcd empty;
  ASSERT_FALSE(empty.CheckValid().ok());
  EXPECT_EQ(empty.CheckValid().error().Text(), "address missing");
  // CheckValid also normalizes: it adds the missing slash at the end of the address in place. The
  // second call proves that repeating it does not add another.
  InformationEtcd info{"https://proxy.example"};
  ASSERT_TRUE(info.CheckValid().ok());
  EXPECT_EQ(info.address, "https://proxy.example/");
  ASSERT_TRUE(info.CheckValid().ok());
  EXPECT_EQ(info.address, "https://proxy.example/");
}

}  // namespace
}  // namespace signaling::proxy

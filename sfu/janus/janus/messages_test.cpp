/*
 * Checks decoding and encoding of Janus messages purely on strings, with no connection involved.
 * Two tests are tables of JSON texts run through DecodeMessage, one for inputs that must decode
 * and one for inputs that must fail; the others cover the larger server_info record, the error
 * code kept inside an Error, and the exact text of encoded requests. Expected encodings are
 * compared as whole strings, so key order and omitted keys are part of what is tested.
 */
#include "sfu/janus/janus/messages.h"

#include <gtest/gtest.h>

namespace signaling::janus {
namespace {

// Each case pairs a text with its kind and a check of the fields that kind fills. The checks
// capture nothing, which lets them convert to plain function pointers.
TEST(MessagesTest, EachKindReadsItsFields) {
  struct Case {
    const char* json;
    MessageKind kind;
    void (*check)(const Message&);
  };
  const Case cases[] = {
      {R"({"janus":"error","transaction":"7","session_id":5,"error":{"code":458,"reason":"No such session 5"}})",
       MessageKind::kError,
       [](const Message& m) {
         EXPECT_EQ(m.transaction, "7");
         EXPECT_EQ(m.session_id, 5u);
         EXPECT_EQ(m.error.code, 458);
         EXPECT_EQ(m.error.reason, "No such session 5");
       }},
      {R"({"janus":"success","transaction":"1","data":{"id":8765432101234567}})", MessageKind::kSuccess,
       [](const Message& m) {
         EXPECT_EQ(m.data_id, 8765432101234567u);
         // A success carries either "data" or "plugindata" in these cases; without the latter the
         // optional stays empty.
         EXPECT_FALSE(m.plugindata);
       }},
      // Plugin data and JSEP keep the bytes Janus sent.
      {R"({"janus":"success","session_id":1,"sender":2,"plugindata":{"plugin":"janus.plugin.videoroom","data":{"videoroom":"created", "room":3}}})",
       MessageKind::kSuccess,
       [](const Message& m) {
         EXPECT_EQ(m.sender, 2u);
         ASSERT_TRUE(m.plugindata);
         EXPECT_EQ(m.plugindata->plugin, "janus.plugin.videoroom");
         // The blank after the comma is deliberate: parsing and writing the object again would be
         // likely to lose it, so this shows the bytes are kept.
         EXPECT_EQ(m.plugindata->data.view(), R"({"videoroom":"created", "room":3})");
       }},
      {R"({"janus":"event","session_id":1,"sender":2,"transaction":"4","plugindata":{"plugin":"p","data":{}},"jsep":{"type":"answer","sdp":"v=0\r\n"}})",
       MessageKind::kEvent,
       [](const Message& m) {
         ASSERT_TRUE(m.plugindata);
         // An empty object still passes the object check and is kept as two characters, not as an
         // empty RawJson.
         EXPECT_EQ(m.plugindata->data.view(), "{}");
         // In a raw literal \r\n is four characters, so the expected text shows that the JSON
         // escapes inside the SDP are left undecoded.
         EXPECT_EQ(m.jsep.view(), R"({"type":"answer","sdp":"v=0\r\n"})");
       }},
      {R"({"janus":"media","session_id":1,"sender":2,"type":"video","receiving":true})", MessageKind::kMedia,
       [](const Message& m) {
         EXPECT_EQ(m.type, "video");
         EXPECT_TRUE(m.receiving);
       }},
      {R"({"janus":"hangup","session_id":1,"sender":2,"reason":"DTLS alert"})", MessageKind::kHangup,
       [](const Message& m) { EXPECT_EQ(m.reason, "DTLS alert"); }},
      {R"({"janus":"slowlink","session_id":1,"sender":2,"uplink":true,"lost":-3})", MessageKind::kSlowLink,
       [](const Message& m) {
         EXPECT_TRUE(m.uplink);
         // The count is signed, and a negative one is kept as sent.
         EXPECT_EQ(m.lost, -3);
       }},
      {R"({"janus":"timeout","session_id":9})", MessageKind::kTimeout,
       [](const Message& m) { EXPECT_EQ(m.session_id, 9u); }},
      {R"({"janus":"trickle","session_id":1,"sender":2,"candidate":{"sdpMid":"0","sdpMLineIndex":1,"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host"}})",
       MessageKind::kTrickle,
       [](const Message& m) {
         EXPECT_EQ(m.candidate.sdpMid, "0");
         EXPECT_EQ(m.candidate.sdpMLineIndex, 1);
         EXPECT_EQ(m.candidate.candidate, "candidate:1 1 udp 1 10.0.0.1 5000 typ host");
         // The input has no "completed" key, so this tests the default; the next case sets the key
         // and leaves out all the others.
         EXPECT_FALSE(m.candidate.completed);
       }},
      {R"({"janus":"trickle","session_id":1,"sender":2,"candidate":{"completed":true}})", MessageKind::kTrickle,
       [](const Message& m) { EXPECT_TRUE(m.candidate.completed); }},
      {R"({"janus":"webrtcup","session_id":1,"sender":2})", MessageKind::kWebrtcUp,
       [](const Message& m) { EXPECT_EQ(m.sender, 2u); }},
      {R"({"janus":"ack","transaction":"12"})", MessageKind::kAck,
       [](const Message& m) { EXPECT_EQ(m.transaction, "12"); }},
      {R"({"janus":"detached","session_id":1,"sender":2})", MessageKind::kDetached, [](const Message&) {}},
      // Unknown keys and keys of other kinds are skipped, in any order.
      {R"({"extra":[1,{"x":null}],"reason":{"not":"read"},"sender":2,"janus":"webrtcup","session_id":1})",
       MessageKind::kWebrtcUp, [](const Message& m) { EXPECT_EQ(m.session_id, 1u); }},
  };
  for (const auto& c : cases) {
    // Adds the JSON text to a failure message, since the line number is the same for all cases.
    SCOPED_TRACE(c.json);
    auto m = DecodeMessage(c.json);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(m.ok()) << m.error().Text();
    EXPECT_EQ(m->kind, c.kind);
    // Compares the name taken from the input with the one looked up from the kind, so both
    // directions of the name table are exercised.
    EXPECT_EQ(m->janus, KindName(c.kind));
    // An ASSERT inside a check returns from that check only, and the loop goes on with the next
    // case.
    c.check(*m);
  }
}

// Besides the known members, the text has "session-timeout", which no reader handles and which
// must not fail the decoding.
TEST(MessagesTest, ServerInfo) {
  const char* json = R"({"janus":"server_info","transaction":"1","name":"Janus WebRTC Server","version":1102,
    "version_string":"1.1.2","author":"Meetecho s.r.l.","data_channels":true,"event_handlers":false,
    "ipv6":false,"local-ip":"10.0.0.1","ice-tcp":false,"full-trickle":true,"session-timeout":60,
    "transports":{"janus.transport.websockets":{"name":"JANUS WebSockets transport plugin","author":"Meetecho s.r.l.",
      "description":"d","version_string":"0.0.1","version":1}},
    "plugins":{"janus.plugin.videoroom":{"name":"JANUS VideoRoom plugin","author":"Meetecho s.r.l.",
      "description":"vr","version_string":"0.0.9","version":9}},
    "events":{},
    "dependencies":{"glib2":"2.74.4","jansson":"2.14","libnice":"0.1.21","libsrtp":"libsrtp2 2.5.0",
      "crypto":"OpenSSL 3.0.9"}})";
  auto m = DecodeMessage(json);
  ASSERT_TRUE(m.ok()) << m.error().Text();
  ASSERT_EQ(m->kind, MessageKind::kServerInfo);
  // The pointer is set only for this kind, so it is tested before the dereference below.
  ASSERT_TRUE(m->info);
  const InfoMsg& info = *m->info;
  EXPECT_EQ(info.name, "Janus WebRTC Server");
  EXPECT_EQ(info.version, 1102);
  EXPECT_EQ(info.version_string, "1.1.2");
  EXPECT_TRUE(info.data_channels);
  EXPECT_FALSE(info.event_handlers);
  EXPECT_EQ(info.local_ip, "10.0.0.1");
  EXPECT_TRUE(info.full_trickle);
  ASSERT_EQ(info.plugins.count("janus.plugin.videoroom"), 1u);
  EXPECT_EQ(info.plugins.at("janus.plugin.videoroom").version, 9);
  EXPECT_EQ(info.plugins.at("janus.plugin.videoroom").version_string, "0.0.9");
  EXPECT_EQ(info.transports.size(), 1u);
  // An empty object is accepted and gives an empty map.
  EXPECT_TRUE(info.events.empty());
  EXPECT_EQ(info.dependencies.libnice, "0.1.21");
  // The input leaves out "libcurl", which must decode as an empty string and not as an error.
  EXPECT_EQ(info.dependencies.libcurl, "");
}

// The cases run from broken JSON, through values of the wrong type, to a kind that is absent or
// not in the table.
TEST(MessagesTest, BadInputFailsWithAClearError) {
  struct Case {
    const char* json;
    const char* error;  // part of the error text
    // True for the last two cases only. A "janus" of 7 is not among them: it fails as a wrong type
    // while the envelope is read, before any kind is looked up.
    bool unknownKind;
  };
  // The expected part is mostly the key at fault. For a nested failure either level may be used:
  // "id" is the inner key of "data", while "plugins" is the outer key around the bad entry "p".
  const Case cases[] = {
      {R"({"janus":"success","data":{"id":1})", "json", false},  // truncated
      {R"({"janus":"success","data":{"id":1}}garbage)", "json", false},
      {R"({"janus":"success",)", "json", false},
      {"", "json", false},
      {"[1,2]", "json", false},
      {R"("just a string")", "json", false},
      {R"({"janus":"ack","transaction":"1\xff"})", "json", false},  // invalid UTF-8
      {R"({"janus":7})", "janus", false},
      {R"({"janus":"ack","transaction":1})", "transaction", false},
      {R"({"janus":"ack","session_id":-1})", "session_id", false},
      {R"({"janus":"success","data":{"id":"1"}})", "id", false},
      {R"({"janus":"error","error":{"code":"x"}})", "code", false},
      {R"({"janus":"event","jsep":"not an object"})", "jsep", false},
      {R"({"janus":"event","plugindata":{"plugin":"p","data":[1]}})", "data", false},
      {R"({"janus":"trickle","candidate":{"sdpMLineIndex":1.5}})", "sdpMLineIndex", false},
      {R"({"janus":"server_info","plugins":{"p":1}})", "plugins", false},
      {R"({"transaction":"1"})", "kind", true},
      {R"({"janus":"bogus"})", "bogus", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto m = DecodeMessage(c.json);
    ASSERT_FALSE(m.ok());
    // Looks for a part of the text, so the wording around the key may change without breaking the
    // test.
    EXPECT_NE(m.error().Text().find(c.error), std::string::npos) << m.error().Text();
    EXPECT_EQ(m.error().Is(kErrUnknownKind), c.unknownKind);
  }
}

TEST(MessagesTest, ErrorRepliesCarryTheirCode) {
  Error err = ErrorFromReply(ErrorInfo{kErrorNoSuchHandle, "No such handle 4 in session 5"});
  EXPECT_EQ(err.Text(), "No such handle 4 in session 5");
  EXPECT_EQ(ErrorCode(err), 459);
  // Wrapping puts text in front but must keep the ErrorInfo, so callers can add context and still
  // test for the code.
  EXPECT_EQ(ErrorCode(Error::Wrap("detaching: ", err)), 459);
  // An error without an ErrorInfo gives 0.
  EXPECT_EQ(ErrorCode(Error("other")), 0);
}

TEST(MessagesTest, RequestsCarryOnlyWhatIsSet) {
  Request attach;
  attach.janus = "attach";
  attach.session_id = 12;
  attach.plugin = "janus.plugin.videoroom";
  // handle_id was left at 0 and the raw fields empty, so none of their keys appear.
  EXPECT_EQ(EncodeRequest(attach, 3),
            R"({"janus":"attach","transaction":"3","session_id":12,"plugin":"janus.plugin.videoroom"})");

  Request message;
  message.janus = "message";
  message.session_id = 12;
  // The largest 64-bit unsigned value, 2^64 - 1; going through a signed type would print it as -1.
  // The transaction below uses it too, but as a quoted string.
  message.handle_id = 18446744073709551615u;
  message.body = RawJson(R"({"request":"configure","audio":true})");
  message.jsep = RawJson(R"({"type":"offer","sdp":"v=0"})");
  EXPECT_EQ(EncodeRequest(message, 18446744073709551615u),
            R"({"janus":"message","transaction":"18446744073709551615","session_id":12,)"
            R"("handle_id":18446744073709551615,"body":{"request":"configure","audio":true},)"
            R"("jsep":{"type":"offer","sdp":"v=0"}})");

  Request info;
  info.janus = "info";
  // The smallest request: only the two keys that do not depend on a value being set.
  EXPECT_EQ(EncodeRequest(info, 1), R"({"janus":"info","transaction":"1"})");

  TrickleCandidate done;
  done.completed = true;
  // "completed" appears because it is true, while the three other keys are written although they
  // hold only defaults.
  EXPECT_EQ(api::ToJson(done), R"({"sdpMid":"","sdpMLineIndex":0,"candidate":"","completed":true})");
}

}  // namespace
}  // namespace signaling::janus

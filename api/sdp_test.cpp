/*
 * Checks SDP and candidate parsing, the exact error texts and details, candidate filtering, and
 * the validation of client messages that carry either kind of payload. The SDP tests share one
 * offer, which is parsed, marshalled, filtered and embedded in JSON. Most cases sit in tables
 * walked by a loop that prints the failing input. The message tests decode JSON or fill the fields
 * directly, then call CheckValid and look at what it reports or stores.
 */
#include "api/sdp.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "api/signaling.h"

namespace signaling::api {
namespace {

// Covers the candidate kinds the filters treat differently: a private host address, a public
// reflexive address whose raddr is private, and a ".local" name. The upper-case "UDP" exercises
// lower-casing. Line ends are "\r\n" and fields are separated by single spaces, so Marshal can
// reproduce the text byte for byte.
const char* const kOffer =
    "v=0\r\n"
    "o=- 123 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=candidate:1 1 udp 2130706431 10.1.2.3 5000 typ host\r\n"
    "a=candidate:2 1 UDP 1694498815 203.0.113.5 6000 typ srflx raddr 10.1.2.3 rport 5000\r\n"
    "a=sendrecv\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=mid:1\r\n"
    "a=candidate:3 1 tcp 1 abcd.local 9 typ host tcptype active generation 0\r\n";

// A network list for the filters: prefix match on the textual address.
struct PrefixList {
  std::vector<std::string> prefixes;
  bool Empty() const { return prefixes.empty(); }
  bool Contains(std::string_view ip) const {
    for (const auto& p : prefixes) {
      if (ip.starts_with(p)) return true;
    }
    return false;
  }
};

TEST(IceCandidateTest, Parse) {
  auto c = ParseIceCandidate("candidate:2 1 UDP 1694498815 203.0.113.5 6000 typ srflx raddr 10.1.2.3 rport 5000 generation 0");
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->foundation, "2");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->protocol, "udp");
  EXPECT_EQ(c->priority, 1694498815u);
  EXPECT_EQ(c->address, "203.0.113.5");
  EXPECT_EQ(c->port, 6000);
  EXPECT_EQ(c->type, "srflx");
  EXPECT_EQ(c->related_address, "10.1.2.3");
  EXPECT_EQ(c->related_port, 5000);
  // raddr and rport go to their own fields, so only "generation 0" is left as an extension.
  ASSERT_EQ(c->extensions.size(), 1u);

  // Apart from the first two, which have fewer than eight fields, each entry reaches a different
  // check. 99999999999 exceeds the 32-bit priority, 70000 exceeds the 16-bit port, and the last
  // entry has a key without a value.
  const char* bad[] = {
      "",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ",
      "candidate:1 x udp 1 10.0.0.1 5000 typ host",
      "candidate:1 1 sctp 1 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 99999999999 10.0.0.1 5000 typ host",
      "candidate:1 1 udp 1 example.com 5000 typ host",
      "candidate:1 1 udp 1 10.0.0.1 70000 typ host",
      "candidate:1 1 udp 1 10.0.0.1 5000 type host",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ magic",
      "candidate:1 1 udp 1 10.0.0.1 5000 typ host raddr",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseIceCandidate(b).ok()) << b;
}

TEST(SdpTest, ParseAndMarshal) {
  auto sdp = ParseSDP(kOffer);
  ASSERT_TRUE(sdp.ok()) << sdp.error().Text();
  ASSERT_EQ(sdp->media.size(), 2u);
  EXPECT_EQ(sdp->media[0].media, "audio");
  EXPECT_EQ(sdp->media[1].formats, (std::vector<std::string>{"96", "97"}));
  EXPECT_EQ(sdp->media[0].Attribute("mid"), "0");
  // Full equality also proves that line order and the unparsed "c=" line survive the round trip.
  EXPECT_EQ(sdp->Marshal(), kOffer);
}

// Each case stops at a different point: no lines at all, a first line other than "v=", too few
// "m=" fields, a bad port, a session line inside a media section, and a bad candidate. In the
// last, "a=mid:1" has index 0, so the candidate is reported as idx 1 of "video".
TEST(SdpTest, Errors) {
  struct Case {
    std::string sdp;
    const char* message;
    const char* details;
  } cases[] = {
      {"", "Error parsing SDP from payload.", R"({"error":"sdp: empty description"})"},
      {"o=- 1 1 IN IP4 0.0.0.0\r\n", "Error parsing SDP from payload.",
       R"({"error":"sdp: invalid syntax `o=- 1 1 IN IP4 0.0.0.0`"})"},
      {"v=0\r\nm=audio\r\n", "Error parsing SDP from payload.", R"({"error":"sdp: invalid value `audio`"})"},
      {"v=0\r\nm=audio x RTP 0\r\n", "Error parsing SDP from payload.",
       R"({"error":"sdp: invalid port value `x`"})"},
      {"v=0\r\nm=audio 9 RTP 0\r\nt=0 0\r\n", "Error parsing SDP from payload.",
       R"({"error":"sdp: invalid syntax `t=0 0`"})"},
      {"v=0\r\nm=audio 9 RTP 0\r\nm=video 9 RTP 0\r\na=mid:1\r\na=candidate:1 1 udp 1 host.example 9 typ host\r\n",
       "Error parsing candidate from media description.",
       R"({"error":"could not parse address: host.example","idx":1,"media":"video"})"},
  };
  for (const auto& c : cases) {
    auto r = ParseSDP(c.sdp);
    ASSERT_FALSE(r.ok()) << c.sdp;
    // The error must be the structured type that carries code, message and details, not just a
    // text.
    const Error* e = AsErrorType<Error>(r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->code, "invalid_sdp");
    EXPECT_EQ(e->message, c.message);
    // Compared as serialized text, so key order matters: "error", "idx", "media", although
    // ParseSDP lists them the other way round.
    EXPECT_EQ(e->details.view(), c.details) << c.sdp;
  }
}

TEST(FilterTest, Candidates) {
  PrefixList ten{{"10."}};
  PrefixList empty;
  // All table addresses must parse, ".local" and "::" included, so that a drop is the filter's
  // decision. EXPECT is used because gtest's ASSERT macros need a function returning void.
  auto parse = [](const char* addr) {
    auto c = ParseIceCandidate(std::string("candidate:1 1 udp 1 ") + addr + " 9 typ host");
    EXPECT_TRUE(c.ok()) << addr;
    return *c;
  };
  // An empty allowed list behaves like a null one, and an address missing from the allowed list is
  // still kept unless the blocked list matches. Unspecified addresses and host names are dropped
  // even with no lists.
  struct Case {
    const char* addr;
    const PrefixList* allowed;
    const PrefixList* blocked;
    bool drop;
  } cases[] = {
      {"10.1.2.3", &ten, &ten, false},      // the allowed list wins
      {"10.1.2.3", nullptr, &ten, true},
      {"10.1.2.3", &empty, &ten, true},
      {"192.0.2.1", nullptr, &ten, false},
      {"192.0.2.1", nullptr, nullptr, false},
      {"192.0.2.1", &ten, &empty, false},
      {"abcd.local", nullptr, nullptr, true},
      {"0.0.0.0", nullptr, nullptr, true},
      {"::", nullptr, nullptr, true},
      {"2001:db8::1", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    auto cand = parse(c.addr);
    EXPECT_EQ(FilterCandidate(&cand, c.allowed, c.blocked), c.drop) << c.addr;
  }
  // The end marker has an empty address, which would be dropped as invalid if the filter did not
  // test the marker first.
  auto end = IceCandidate::EndOfCandidates();
  EXPECT_FALSE(FilterCandidate(&end, &ten, &ten));
  // The template arguments are spelled out because a bare nullptr gives nothing to deduce them
  // from. The extra parentheses keep the comma between them from splitting the macro argument.
  EXPECT_TRUE((FilterCandidate<PrefixList, PrefixList>(nullptr, nullptr, nullptr)));
}

TEST(FilterTest, SdpCandidates) {
  PrefixList ten{{"10."}};
  auto sdp = ParseSDP(kOffer);
  ASSERT_TRUE(sdp.ok());
  // The cast gives the null list a type, so that the template parameter can be deduced.
  EXPECT_TRUE(FilterSDPCandidates(*sdp, static_cast<PrefixList*>(nullptr), &ten));
  const std::string out = sdp->Marshal();
  EXPECT_EQ(out.find("10.1.2.3 5000 typ host"), std::string::npos);
  EXPECT_NE(out.find("203.0.113.5"), std::string::npos);
  EXPECT_EQ(out.find("abcd.local"), std::string::npos);  // host names are dropped
  EXPECT_NE(out.find("a=sendrecv"), std::string::npos);
  // The audio section had four attributes: mid, two candidates and sendrecv. Only the host
  // candidate is gone.
  EXPECT_EQ(sdp->media[0].attributes.size(), 3u);
  // A second pass finds nothing left to remove and must return false.
  EXPECT_FALSE(FilterSDPCandidates(*sdp, static_cast<PrefixList*>(nullptr), &ten));
}

struct DataCase {
  const char* json;
  const char* error;  // "" when valid
  // Empty for a failure that is a plain error, from which AsErrorType yields null.
  const char* code;
  // Serialized details; looked at only when a code is expected.
  const char* details;
};

TEST(MessageClientMessageDataTest, Validation) {
  // Serializing adds the quotes and escapes the line ends, so the offer can be pasted into a JSON
  // text.
  const std::string offer = boost::json::serialize(boost::json::value(kOffer));
  // Must stay alive while the table is in use, since the table holds only its c_str() pointer.
  const std::string offer_json = R"({"type":"offer","roomType":"video","payload":{"sdp":)" + offer + "}}";
  // The entry with "(3)" needs the raw string delimiter x, as the sequence )" inside it would
  // otherwise end the literal. Its candidate has three fields once the prefix is removed, hence
  // the 3.
  const DataCase cases[] = {
      {R"({"type":"offer","roomType":"data"})", "invalid room type: data", "", ""},
      {R"({"roomType":"screen"})", "type missing", "", ""},
      {R"({"type":"offer","payload":{}})", "Payload does not contain a valid SDP.", "invalid_sdp", ""},
      {R"({"type":"answer","payload":{"sdp":1}})", "Payload does not contain a valid SDP.", "invalid_sdp", ""},
      {R"({"type":"answer","payload":{"sdp":"garbage"}})", "Error parsing SDP from payload.", "invalid_sdp",
       R"({"error":"sdp: invalid syntax `garbage`"})"},
      {offer_json.c_str(), "", "", ""},
      {R"({"type":"candidate","payload":{}})", "Payload does not contain a candidate.", "no_candidate", ""},
      {R"({"type":"candidate","payload":{"candidate":null}})", "Payload does not contain a valid candidate.",
       "invalid_candidate", ""},
      {R"({"type":"candidate","payload":{"candidate":"x"}})", "Payload does not contain a valid candidate.",
       "invalid_candidate", ""},
      {R"({"type":"candidate","payload":{"candidate":{"candidate":5}}})",
       "Payload does not contain a valid candidate.", "invalid_candidate", ""},
      {R"({"type":"candidate","payload":{"candidate":{"candidate":"candidate:1 1 udp"}}})",
       "Error parsing candidate from payload.", "invalid_candidate",
       R"x({"error":"attribute not long enough to be ICE candidate (3)"})x"},
      {R"({"type":"candidate","payload":{"candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 9 typ host","sdpMid":"0"}}})",
       "", "", ""},
      {R"({"type":"candidate","payload":{"candidate":{"candidate":""}}})", "", "", ""},
      {R"({"type":"requestoffer","roomType":"screen"})", "", "", ""},
  };
  for (const auto& c : cases) {
    MessageClientMessageData d;
    // Decoding has to succeed for invalid messages too, so that the expected error can come only
    // from CheckValid.
    ASSERT_TRUE(DecodeJson(std::string_view(c.json), d).ok()) << c.json;
    auto st = d.CheckValid();
    if (std::string_view(c.error).empty()) {
      // The error is read only when st failed; a valid result has none to show.
      EXPECT_TRUE(st.ok()) << c.json << ": " << (st ? "" : st.error().Text());
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.json;
    EXPECT_EQ(st.error().Text(), c.error) << c.json;
    const Error* e = AsErrorType<Error>(st.error());
    if (std::string_view(c.code).empty()) {
      EXPECT_EQ(e, nullptr);
    } else {
      ASSERT_NE(e, nullptr) << c.json;
      EXPECT_EQ(e->code, c.code);
      EXPECT_EQ(e->details.view(), c.details) << c.json;
    }
  }
}

// CheckValid also leaves its parsed results in the message. An empty candidate string becomes the
// end marker, which the filter keeps, and an offer fills offer_sdp but not answer_sdp.
TEST(MessageClientMessageDataTest, ParsedResults) {
  MessageClientMessageData d;
  ASSERT_TRUE(DecodeJson(std::string_view(R"({"type":"candidate","payload":{"candidate":{"candidate":""}}})"), d).ok());
  ASSERT_TRUE(d.CheckValid().ok());
  ASSERT_TRUE(d.candidate.has_value());
  EXPECT_TRUE(d.candidate->end_of_candidates);
  EXPECT_FALSE(FilterCandidate(&*d.candidate, static_cast<PrefixList*>(nullptr), static_cast<PrefixList*>(nullptr)));

  MessageClientMessageData o;
  o.type = "offer";
  o.payload["sdp"] = kOffer;
  ASSERT_TRUE(o.CheckValid().ok());
  ASSERT_TRUE(o.offer_sdp.has_value());
  EXPECT_FALSE(o.answer_sdp.has_value());
  EXPECT_EQ(o.offer_sdp->media.size(), 2u);
  o.bitrate = Bandwidth(1000);
  // Replaced after validation to keep the expected text short; "x" would not parse as SDP. The
  // output shows the current payload, writes sid and roomType even when empty, and leaves out the
  // parsed offer.
  o.payload = StringMap{{"sdp", "x"}};
  EXPECT_EQ(o.String(), R"({"type":"offer","sid":"","roomType":"","payload":{"sdp":"x"},"bitrate":1000})");
}

}  // namespace
}  // namespace signaling::api

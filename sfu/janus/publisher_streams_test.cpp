/*
 * Checks the list of publisher streams derived from an offer and answer, and the reader of "fmtp"
 * parameters beneath it. Parse turns bare media sections into a full session description,
 * PublisherStreams runs on the result, and the returned entries are compared whole with expected
 * ones built by hand. A memory logger captures the messages about skipped or unreadable parts,
 * which leave no other trace in the result.
 */
#include "sfu/janus/publisher_streams.h"

#include <gtest/gtest.h>

#include "api/json.h"

namespace signaling::sfu::janus {
namespace {

// Puts the session-level lines that SDP requires ahead of the first "m=" line, so a test writes
// media sections only. A parse error marks the test as failed and hands back an empty description,
// letting the caller run on.
api::SessionDescription Parse(const std::string& sections) {
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + sections;
  auto sdp = api::ParseSessionDescription(text);
  EXPECT_TRUE(sdp.ok()) << (sdp.ok() ? "" : sdp.error().Text());
  return sdp.ok() ? *sdp : api::SessionDescription{};
}

TEST(FormatParameterTest, FindsTheFirstMatchingKeyWithoutRegardToCase) {
  struct Case {
    const char* fmtp;
    const char* name;
    // nullopt stands for "no such value", which covers a missing key and also a bare
    // "useinbandfec" without "=". Only the first "=" splits a piece, so "x=a=b" gives "a=b".
    std::optional<std::string> want;
  } cases[] = {
      {"minptime=10;useinbandfec=1", "useinbandfec", "1"},
      {"minptime=10; UseInbandFec = 1 ", "useinbandfec", "1"},
      {"stereo=1;stereo=0", "stereo", "1"},
      {";;profile-id=2;", "profile-id", "2"},
      {"level-asymmetry-allowed=1;profile-level-id=42e01f", "profile-level-id", "42e01f"},
      {"apt=96", "profile-id", std::nullopt},
      {"useinbandfec", "useinbandfec", std::nullopt},
      {"", "stereo", std::nullopt},
      {"x=a=b", "x", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatParameter(c.fmtp, c.name), c.want) << c.fmtp << " " << c.name;
}

// Ten sections go in and six entries come out, with positions 0, 1, 2, 5, 8 and 9: mindex is the
// place in the answer, and sections left out still count.
TEST(PublisherStreamsTest, ListsTheAnsweredSections) {
  // Offer and answer of one publisher: the answer is read, the offer only
  // for simulcast.
  const std::string answer =
      // 0: audio with its parameters.
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:a0\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 minptime=10;UseInbandFec=1; stereo=1;usedtx=0\r\n"
      // 1: video VP9 with extensions, one of them unreadable.
      "m=video 9 UDP/TLS/RTP/SAVPF 98 96\r\n"
      "a=mid:v1\r\n"
      "a=extmap:3 urn:3gpp:video-orientation\r\n"
      "a=extmap:12/recvonly http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
      "a=extmap:x urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:98 VP9/90000\r\n"
      "a=fmtp:98 profile-id=2\r\n"
      // 2: H264, simulcast announced in the offer only.
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=mid:v2\r\n"
      "a=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      // 3: payload type out of range: not listed.
      "m=audio 9 UDP/TLS/RTP/SAVPF 200\r\n"
      "a=mid:a3\r\n"
      "a=rtpmap:200 opus/48000/2\r\n"
      // 4: no mid: not listed.
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      // 5: data channels.
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=mid:d5\r\n"
      "a=sctp-port:5000\r\n"
      // 6: another media kind: skipped.
      "m=text 9 RTP/AVP 98\r\n"
      "a=mid:t6\r\n"
      "a=rtpmap:98 t140/1000\r\n"
      // 7: no codec for the first payload type: not listed.
      "m=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
      "a=mid:a7\r\n"
      // 8: video with simulcast in the answer, no parameters.
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "a=mid:v8\r\n"
      "a=rtpmap:96 VP8/90000\r\n"
      "a=ssrc-group:SIM 1 2 3\r\n"
      // 9: audio with false-looking values.
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=mid:a9\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "a=fmtp:111 useinbandfec=0;stereo=true\r\n";
  // These three sections agree with the answer's in both mid and position, so the test does not
  // fix which of the two pairs them. The later answer sections have no partner here and must be
  // handled all the same.
  const std::string offer =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a0\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:v1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\na=mid:v2\r\na=simulcast:send 0;1\r\n";

  log::MemoryLogger logger;
  auto streams = PublisherStreams(logger, Parse(offer), Parse(answer));

  // Fields not set here keep their defaults, so the comparison below also catches a flag or id
  // that was set by mistake.
  auto stream = [](std::string mid, int64_t mindex, std::string type, std::string codec) {
    PublisherStream s;
    s.mid = std::move(mid);
    s.mindex = mindex;
    s.type = std::move(type);
    s.codec = std::move(codec);
    return s;
  };
  std::vector<PublisherStream> want;
  want.push_back(stream("a0", 0, "audio", "opus"));
  // "UseInbandFec=1" counts in spite of its case, and "stereo=1" in spite of the blank before it.
  want.back().fec = true;
  want.back().stereo = true;
  // 98 leads the format list, so the codec is VP9 although the rtpmap line of 96 comes first.
  want.push_back(stream("v1", 1, "video", "VP9"));
  want.back().profile_vp9 = "2";
  want.back().ext_id_video_orientation = 3;
  // The id is read from "12/recvonly", so the direction suffix must be dropped.
  want.back().ext_id_playout_delay = 12;
  want.push_back(stream("v2", 2, "video", "H264"));
  want.back().profile_h264 = "42e01f";
  want.back().simulcast = true;
  want.push_back(stream("d5", 5, "data", ""));
  want.push_back(stream("v8", 8, "video", "VP8"));
  // Here "ssrc-group:SIM" in the answer announces simulcast, while v2 gets it from "a=simulcast"
  // in the offer.
  want.back().simulcast = true;
  // Neither "useinbandfec=0" nor "stereo=true" switches a flag on.
  want.push_back(stream("a9", 9, "audio", "opus"));

  // Must stop the test on a mismatch, because the loop below indexes streams by the size of want.
  ASSERT_EQ(streams.size(), want.size()) << api::ToJson(streams);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(streams[i], want[i]) << api::ToJson(streams[i]);
  EXPECT_NE(logger.Text().find("Skip type text"), std::string::npos) << logger.Text();
  // One unreadable extmap is logged and passed over; v1 keeps its other two extension ids.
  EXPECT_NE(logger.Text().find("Error parsing extmap x urn:ietf:params:rtp-hdrext:sdes:mid"), std::string::npos)
      << logger.Text();
}

// The upper-case kind and mixed-case format are still recognized as data channels, and the audio
// section drops out for lack of a mid.
TEST(PublisherStreamsTest, DataChannelsCarryOnlyTheirPosition) {
  auto sdp = Parse(
      "m=APPLICATION 9 UDP/DTLS/SCTP WebRTC-DataChannel\r\na=mid:0\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n");
  log::MemoryLogger logger;
  auto streams = PublisherStreams(logger, sdp, sdp);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(api::ToJson(streams[0]), R"({"mid":"0","mindex":0,"type":"data"})");
}

}  // namespace
}  // namespace signaling::sfu::janus

/*
 * Pins the JSON form of PublisherStream in both directions, and checks that the remote-streams
 * error can be told apart from other errors. Expected strings are compared byte for byte, so key
 * order and spelling count as well as values.
 */
#include "sfu/sfu.h"

#include <gtest/gtest.h>

namespace signaling::sfu {
namespace {

TEST(PublisherStreamTest, JsonKeysAndOmittedEmptyValues) {
  // The three keys mid, mindex and type are written even when empty or zero; the others are left
  // out.
  PublisherStream bare;
  EXPECT_EQ(api::ToJson(bare), R"({"mid":"","mindex":0,"type":""})");

  PublisherStream full;
  full.mid = "1";
  full.mindex = 1;
  full.type = "video";
  full.description = "camera";
  full.disabled = true;
  full.codec = "h264";
  full.stereo = true;
  full.fec = true;
  full.dtx = true;
  full.simulcast = true;
  full.svc = true;
  // From here on, JSON keys differ from member names: profile_h264 becomes h264_profile,
  // ext_id_playout_delay becomes playoutdelay_ext_id.
  full.profile_h264 = "42e01f";
  full.profile_vp9 = "2";
  full.ext_id_video_orientation = 3;
  full.ext_id_playout_delay = 12;
  const std::string text = api::ToJson(full);
  EXPECT_EQ(text,
            R"({"mid":"1","mindex":1,"type":"video","description":"camera","disabled":true,"codec":"h264",)"
            R"("stereo":true,"fec":true,"dtx":true,"simulcast":true,"svc":true,"h264_profile":"42e01f",)"
            R"("vp9_profile":"2","videoorient_ext_id":3,"playoutdelay_ext_id":12})");

  PublisherStream back;
  ASSERT_TRUE(api::DecodeJson(text, back).ok());
  EXPECT_EQ(back, full);

  std::vector<PublisherStream> list;
  // The unknown key "x" must not make decoding fail.
  ASSERT_TRUE(api::DecodeJson(std::string(R"([{"mid":"0","mindex":0,"type":"audio","codec":"opus","x":1}])"), list).ok());
  // ASSERT stops the test here, so list[0] is not read from an empty vector.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].codec, "opus");
  // A string where mindex needs a number is an error, not zero.
  EXPECT_FALSE(api::DecodeJson(std::string(R"({"mindex":"zero"})"), back).ok());
}

TEST(RemoteStreamsTest, UnsupportedIsOneErrorValue) {
  auto err = RemoteStreamsUnsupported();
  EXPECT_EQ(err.Text(), "need Janus 1.1.0 for remote streams");
  EXPECT_TRUE(err.Is(kErrRemoteStreamsUnsupported));
  // Guards against Is matching every error.
  EXPECT_FALSE(NotConnected().Is(kErrRemoteStreamsUnsupported));
}

}  // namespace
}  // namespace signaling::sfu

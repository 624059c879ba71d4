/*
 * Checks that the JSON text of Janus events decodes into the right records, and that
 * EventsProcessor turns those into metrics, per-handle counters and bandwidth calls. Decoding
 * takes two steps, DecodeEvents for the envelopes and DecodeEventBody for the body of one, and the
 * tests tell failures of the two apart. The later tests push JSON through Feed into a processor
 * and read the outcome from FakeHandler and from GetJanusMetrics. Those metrics are shared between
 * tests, so counters are compared with values read beforehand.
 */
#include "sfu/janus/events.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "sfu/janus/metrics.h"

namespace signaling::sfu::janus {
namespace {

// One record of each type and subtype, as Janus writes them.
struct BodyCase {
  const char* name;
  const char* json;
  size_t index;  // of the EventBody alternative
};

// DecodesEveryType picks rows 7, 12 and 16 by position, so a row added before them shifts those
// lookups. Position and index part at row 16: "core started" and "core update" have the same type
// and subtype and decode to the same alternative, 15.
const BodyCase kBodies[] = {
    {"session", R"({"type":1,"event":{"name":"created","transport":{"transport":"janus.transport.websockets","id":"1234"}}})", 0},
    {"handle", R"({"type":2,"handle_id":7,"event":{"name":"attached","plugin":"janus.plugin.videoroom","opaque_id":"x"}})", 1},
    {"external", R"({"type":4,"event":{"schema":"s","data":{"a":1}}})", 2},
    {"jsep", R"({"type":8,"event":{"owner":"local","jsep":{"type":"answer","sdp":"v=0"}}})", 3},
    {"ice", R"({"type":16,"subtype":1,"event":{"ice":"connected","stream_id":1,"component_id":1}})", 4},
    {"local candidate", R"({"type":16,"subtype":2,"event":{"local-candidate":"candidate:1","stream_id":1,"component_id":1}})", 5},
    {"remote candidate", R"({"type":16,"subtype":3,"event":{"remote-candidate":"candidate:2","stream_id":1,"component_id":1}})", 6},
    {"selected pair", R"({"type":16,"subtype":4,"event":{"stream_id":1,"component_id":1,"selected-pair":"a <-> b","candidates":{"local":{"address":"10.0.0.1","port":1,"type":"host","transport":"udp","family":4},"remote":{"address":"10.0.0.2","port":2,"type":"srflx","transport":"udp","family":4}}}})", 7},
    {"dtls", R"({"type":16,"subtype":5,"event":{"dtls":"connected","stream_id":1,"component_id":1,"retransmissions":0}})", 8},
    {"peer connection", R"({"type":16,"subtype":6,"event":{"connection":"hangup","reason":"DTLS alert"}})", 9},
    {"media state", R"({"type":32,"subtype":1,"event":{"media":"audio","mid":"0","receiving":true,"seconds":3}})", 10},
    {"slow link", R"({"type":32,"subtype":2,"event":{"media":"video","mid":"1","slow_link":"uplink","lost_lastsec":4}})", 11},
    {"media stats", R"({"type":32,"subtype":3,"event":{"mid":"0","mindex":0,"media":"audio","codec":"opus","base":48000,"lost":-1,"rtt":5,"rtt-values":{"ntp":1,"lsr":2,"dlsr":3},"bytes-received":12345678901}})", 12},
    {"plugin", R"({"type":64,"event":{"plugin":"janus.plugin.videoroom","data":{"event":"joined"}}})", 13},
    {"transport", R"({"type":128,"event":{"transport":"janus.transport.websockets","id":"99","data":{"event":"connected","admin_api":false,"ip":"127.0.0.1"}}})", 14},
    {"core started", R"({"type":256,"subtype":1,"event":{"status":"started","info":{"janus":"server_info","version":1100}}})", 15},
    {"core update", R"({"type":256,"subtype":1,"event":{"status":"update","info":{"sessions":1,"handles":2,"peerconnections":1,"stats-period":5}}})", 15},
    {"core shutdown", R"({"type":256,"subtype":2,"event":{"status":"shutdown","signum":2}})", 16},
};

TEST(JanusEventsTest, DecodesEveryType) {
  for (const auto& c : kBodies) {
    SCOPED_TRACE(c.name);
    auto events = DecodeEvents(c.json);
    // Fatal, because the lines below dereference the result, which holds no list when decoding
    // failed.
    ASSERT_TRUE(events.ok()) << events.error().Text();
    ASSERT_EQ(events->size(), 1u);
    auto body = DecodeEventBody(events->front());
    ASSERT_TRUE(body.ok()) << body.error().Text();
    EXPECT_EQ(body->index(), c.index);
  }
  // The loop has left the test if a row did not decode, so these lookups may dereference without
  // checking again.
  auto stats = DecodeEventBody(DecodeEvents(kBodies[12].json)->front());
  const auto& s = std::get<MediaStatsEvent>(*stats);
  // The total is above 4294967295, so a field of 32 bits could not hold it.
  EXPECT_EQ(s.bytes_received, 12345678901u);
  // The loss figure is signed, unlike the byte totals: -1 has to survive decoding.
  EXPECT_EQ(s.lost, -1);
  ASSERT_TRUE(s.rtt_values);
  EXPECT_EQ(s.rtt_values->dlsr, 3u);
  auto update = DecodeEventBody(DecodeEvents(kBodies[16].json)->front());
  // Only the row with the status "update" carries the session and handle figures, which are kept
  // in an optional part of the status record.
  ASSERT_TRUE(std::get<CoreStatusEvent>(*update).update);
  EXPECT_EQ(std::get<CoreStatusEvent>(*update).update->stats_period, 5);
  auto pair = DecodeEventBody(DecodeEvents(kBodies[7].json)->front());
  EXPECT_EQ(std::get<WebRTCSelectedPairEvent>(*pair).remote.type, "srflx");
}

// An envelope can be sound while its body is not. An unknown type such as 512 passes DecodeEvents
// and is refused only by DecodeEventBody, whereas a type given as text or a scalar message already
// fails the first step.
TEST(JanusEventsTest, EnvelopeAndBodyErrors) {
  struct Case {
    const char* name;
    const char* json;
    // False means that DecodeEvents itself fails; bodyError is then not looked at.
    bool messageOk;
    const char* bodyError;  // nullptr: the body decodes
  };
  const Case cases[] = {
      {"unknown type", R"({"type":512,"event":{}})", true, "unsupported event type 512"},
      {"unknown subtype", R"({"type":16,"subtype":9,"event":{}})", true, "unsupported event type 16"},
      {"core without subtype", R"({"type":256,"event":{"status":"x"}})", true, "unsupported event type 256"},
      {"no body", R"({"type":1})", true, "event has no body"},
      {"body is a list", R"({"type":1,"event":[1]})", true, "event body is no object"},
      {"wrong field type", R"({"type":16,"subtype":1,"event":{"ice":5}})", true, "ice"},
      {"negative unsigned", R"({"type":32,"subtype":3,"event":{"jitter-local":-3}})", true, "jitter-local"},
      {"opaque id as text", R"({"type":2,"opaque_id":"abc","event":{"name":"attached"}})", true, nullptr},
      {"type is text", R"({"type":"1","event":{}})", false, nullptr},
      {"not json", R"({"type":1,)", false, nullptr},
      {"scalar", "17", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = DecodeEvents(c.json);
    ASSERT_EQ(events.ok(), c.messageOk) << (events.ok() ? "" : events.error().Text());
    // There is no event to take a body from when the message was refused.
    if (!c.messageOk) continue;
    auto body = DecodeEventBody(events->front());
    if (c.bodyError == nullptr) {
      EXPECT_TRUE(body.ok()) << body.error().Text();
    } else {
      ASSERT_FALSE(body.ok());
      // Only a part of the text is compared. For a field of the wrong type that part is the
      // field's name, so the error has to say which field was at fault.
      EXPECT_NE(body.error().Text().find(c.bodyError), std::string::npos) << body.error().Text();
    }
  }
}

// A message may be a single event or an array of them. The text form is compared whole: emitter
// and timestamp are written with their empty values although the input lacks them, while the
// absent subtype is left out.
TEST(JanusEventsTest, ListOfEventsAndTextForm) {
  auto events = DecodeEvents(R"([{"type":1,"event":{"name":"created"}},{"type":2,"handle_id":3,"event":{}}])");
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].handle_id, 3u);
  EXPECT_EQ(EventText((*events)[1]), R"({"emitter":"","type":2,"timestamp":0,"handle_id":3,"event":{}})");
}

TEST(JanusEventsTest, ValueCounterIncreases) {
  ValueCounter c;
  // Nothing is stored for "audio" yet, so the whole total counts as increase.
  EXPECT_EQ(c.Update("audio", 1000), 1000u);
  EXPECT_EQ(c.Update("audio", 1500), 500u);
  // An equal total is no wrap-around; it gives an increase of zero.
  EXPECT_EQ(c.Update("audio", 1500), 0u);
  EXPECT_EQ(c.Update("video", 10), 10u);  // kinds apart
  // A smaller total: the reporting counter started over.
  EXPECT_EQ(c.Update("audio", 100), std::numeric_limits<uint64_t>::max() - 1500 + 100);
  // The smaller total 100 became the new base, so 150 adds only 50.
  EXPECT_EQ(c.Update("audio", 150), 50u);
}

// Records the bandwidth calls in the order they arrive, so a test can check both their number and
// their content.
class FakeHandler : public EventHandler {
 public:
  void UpdateBandwidth(uint64_t handleId, const std::string& media, api::Bandwidth sent,
                       api::Bandwidth received) override {
    // Bandwidth figures are stored as plain bits, which lets a whole call be compared with one
    // tuple.
    calls.emplace_back(handleId, media, sent.Bits(), received.Bits());
  }
  // Handle, media kind, sent, received, in the order of the arguments of UpdateBandwidth.
  std::vector<std::tuple<uint64_t, std::string, uint64_t, uint64_t>> calls;
};

// Reads the current value of the shared byte counter, which may already hold what other tests
// added; callers use the difference between two reads.
double Bytes(const std::string& media, const char* direction) {
  return GetJanusMetrics().mediaBytes->WithLabelValues(media, direction)->Value();
}

// Builds one media statistic. The argument received is the running total, while the figures of the
// last second are fixed at 10 bytes sent and 20 received. The text in extra is pasted behind the
// last field, so it must start with a comma, as in ,"rtt":12.
std::string Stats(uint64_t handle, const std::string& media, uint64_t received, const char* extra = "") {
  return R"({"type":32,"subtype":3,"handle_id":)" + std::to_string(handle) + R"(,"event":{"media":")" + media +
         R"(","bytes-received":)" + std::to_string(received) + R"(,"bytes-sent-lastsec":10,"bytes-received-lastsec":20)" +
         extra + "}}";
}

// The assertions are fatal only for this function: after a failure Feed returns, but the calling
// test goes on. A list is processed in its order, one event after the other.
void Feed(EventsProcessor& p, const std::string& message) {
  auto events = DecodeEvents(message);
  ASSERT_TRUE(events.ok()) << events.error().Text();
  for (const auto& e : *events) ASSERT_TRUE(p.Process(e).ok());
}

// One attach is enough to turn on the counters for a whole connection: HostileFeedStaysBounded
// attaches only handle 5 and then expects counters for thousands of other handles.
const char* kAttached = R"({"type":2,"handle_id":5,"event":{"name":"attached"}})";

// Follows handle 5 from before its attach to after its detach and checks at each stage what is
// counted.
TEST(JanusEventsTest, MediaStatisticsPerHandle) {
  const std::string media = "audio";
  auto handler = std::make_shared<FakeHandler>();
  EventsProcessor p(handler, "127.0.0.1");
  const auto& m = GetJanusMetrics();
  const uint64_t rttBefore = m.mediaRtt->WithLabelValues(media)->Count();
  const double bytesBefore = Bytes(media, "incoming");
  const double codecBefore = m.mediaCodecs->WithLabelValues(media, "opus")->Value();

  // Before any handle was attached: histograms and bandwidth, no counters.
  Feed(p, Stats(5, media, 700, R"(,"rtt":12,"codec":"opus")"));
  EXPECT_EQ(m.mediaRtt->WithLabelValues(media)->Count(), rttBefore + 1);
  EXPECT_DOUBLE_EQ(Bytes(media, "incoming"), bytesBefore);
  EXPECT_EQ(p.HandleCount(), 0u);
  ASSERT_EQ(handler->calls.size(), 1u);
  // The figures of the last second are bytes and the handler gets bits: 10 * 8 = 80 sent and 20 *
  // 8 = 160 received.
  EXPECT_EQ(handler->calls[0], std::make_tuple(uint64_t{5}, media, uint64_t{80}, uint64_t{160}));

  Feed(p, kAttached);
  Feed(p, Stats(5, media, 1000, R"(,"codec":"opus")"));
  // The 700 bytes reported before the attach were not remembered, so the full 1000 count here and
  // not just the 300 above them.
  EXPECT_DOUBLE_EQ(Bytes(media, "incoming"), bytesBefore + 1000);
  Feed(p, Stats(5, media, 1500, R"(,"codec":"opus")"));
  // The total rose from 1000 to 1500, which adds 500.
  EXPECT_DOUBLE_EQ(Bytes(media, "incoming"), bytesBefore + 1500);
  // Both reports since the attach name opus, yet the counter rises by one: an unchanged codec is
  // not counted again.
  EXPECT_DOUBLE_EQ(m.mediaCodecs->WithLabelValues(media, "opus")->Value(), codecBefore + 1);

  // Detached: a later statistic of the same id starts from zero.
  Feed(p, R"({"type":2,"handle_id":5,"event":{"name":"detached"}})");
  EXPECT_EQ(p.HandleCount(), 0u);
  Feed(p, Stats(5, media, 200));
  // The detach dropped the stored 1500, so 200 is a first report and adds 200. Had the old total
  // been kept, the smaller value would have been taken for a wrap-around and added a huge
  // increase.
  EXPECT_DOUBLE_EQ(Bytes(media, "incoming"), bytesBefore + 1700);
}

// Runs the same two statistics once as separate messages and once as one array; grouping must not
// change what is counted.
TEST(JanusEventsTest, OneListGivesTheSameMetricsAsSingleMessages) {
  auto run = [](bool asList) {
    const std::string media = "video";
    const auto& m = GetJanusMetrics();
    auto read = [&] {
      return std::vector<double>{Bytes(media, "incoming"), m.mediaNacks->WithLabelValues(media, "incoming")->Value(),
                                 m.mediaLost->WithLabelValues(media, "local")->Value(),
                                 m.mediaLost->WithLabelValues(media, "remote")->Value(),
                                 m.mediaRetransmissions->WithLabelValues(media)->Value()};
    };
    // The second run starts from the values the first one left behind, so only differences can be
    // compared.
    const auto before = read();
    // A new processor for each run, so that both start without stored totals for handle 5.
    EventsProcessor p(std::make_shared<FakeHandler>(), "127.0.0.1");
    Feed(p, kAttached);
    const std::string a = Stats(5, media, 300, R"(,"nacks-received":2,"lost":3,"lost-by-remote":1)");
    const std::string b = Stats(5, media, 900, R"(,"nacks-received":5,"lost":4,"retransmissions-received":7)");
    if (asList) {
      Feed(p, "[" + a + "," + b + "]");
    } else {
      Feed(p, a);
      Feed(p, b);
    }
    auto after = read();
    for (size_t i = 0; i < after.size(); ++i) after[i] -= before[i];
    return after;
  };
  const auto single = run(false);
  // The fields are running totals, so the last one reported is the sum: bytes 300 then 900 give
  // 900, nacks 2 then 5 give 5, losses 3 then 4 give 4. The remote loss comes only in the first
  // statistic and the retransmissions only in the second, which leaves 1 and 7.
  EXPECT_EQ(single, (std::vector<double>{900, 5, 4, 1, 7}));
  EXPECT_EQ(run(true), single);
}

// The made-up label values starting with "counted-" keep most of these counters apart from those
// other tests touch.
TEST(JanusEventsTest, StateEventsAreCounted) {
  EventsProcessor p(std::make_shared<FakeHandler>(), "127.0.0.1");
  const auto& m = GetJanusMetrics();
  // An uplink that is slow counts as outgoing and a downlink as incoming; address family 4 becomes
  // the label ipv4 and 6 becomes ipv6.
  std::vector<std::shared_ptr<metrics::Counter>> counters = {
      m.iceState->WithLabelValues("counted-ice"),
      m.dtlsState->WithLabelValues("counted-dtls"),
      m.peerConnectionState->WithLabelValues("counted-pc", "because"),
      m.slowLink->WithLabelValues("video", "outgoing"),
      m.slowLink->WithLabelValues("video", "incoming"),
      m.selectedCandidate->WithLabelValues("local", "counted-host", "udp", "ipv4"),
      m.selectedCandidate->WithLabelValues("remote", "counted-srflx", "tcp", "ipv6"),
  };
  std::vector<double> before;
  for (const auto& c : counters) before.push_back(c->Value());
  // Six events raise seven counters, because the selected pair counts its local and its remote
  // candidate separately.
  Feed(p, R"([{"type":16,"subtype":1,"event":{"ice":"counted-ice"}},
              {"type":16,"subtype":5,"event":{"dtls":"counted-dtls"}},
              {"type":16,"subtype":6,"event":{"connection":"counted-pc","reason":"because"}},
              {"type":32,"subtype":2,"event":{"media":"video","slow_link":"uplink"}},
              {"type":32,"subtype":2,"event":{"media":"video","slow_link":"downlink"}},
              {"type":16,"subtype":4,"event":{"candidates":{
                 "local":{"type":"counted-host","transport":"udp","family":4},
                 "remote":{"type":"counted-srflx","transport":"tcp","family":6}}}}])");
  for (size_t i = 0; i < counters.size(); ++i) EXPECT_DOUBLE_EQ(counters[i]->Value() - before[i], 1) << i;
}

// Checks that the contents of a feed can neither create new media labels nor grow the handle table
// beyond its limit.
TEST(JanusEventsTest, HostileFeedStaysBounded) {
  auto handler = std::make_shared<FakeHandler>();
  EventsProcessor p(handler, "127.0.0.1");
  Feed(p, kAttached);
  // Media kinds other than audio and video are refused (they would become
  // map keys and labels).
  for (const char* json : {R"({"type":32,"subtype":3,"handle_id":5,"event":{"media":"x1"}})",
                           R"({"type":32,"subtype":2,"event":{"media":"x2","slow_link":"uplink"}})"}) {
    auto events = DecodeEvents(json);
    ASSERT_TRUE(events.ok());
    // Process is called directly, since Feed would report the expected error as a failure.
    auto st = p.Process(events->front());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().Text().find("unknown media kind"), std::string::npos);
  }
  // The refused statistic named the attached handle 5, so the media kind has to be checked before
  // bandwidth is passed on.
  EXPECT_TRUE(handler->calls.empty());
  // Statistics of ever new handles: the table stops growing.
  std::string many = "[";
  // Ten handles more than the table holds, 16394 in all, each with an id of its own.
  for (size_t i = 1; i <= EventsProcessor::kMaxHandleStats + 10; ++i) {
    if (i > 1) many += ",";
    many += Stats(i, "audio", 1);
  }
  Feed(p, many + "]");
  EXPECT_EQ(p.HandleCount(), EventsProcessor::kMaxHandleStats);
  EXPECT_EQ(handler->calls.size(), EventsProcessor::kMaxHandleStats + 10);  // bandwidth still goes to the SFU
}

// Uses a registry of its own, so the check does not depend on what is registered elsewhere.
TEST(JanusEventsTest, RegisteredWithTheJanusFamilies) {
  metrics::Registry registry;
  RegisterJanusMetrics(registry);
  for (const char* name : {"signaling_mcu_bandwidth", "signaling_mcu_selected_candidate_total",
                           "signaling_mcu_peerconnection_state_total", "signaling_mcu_ice_state_total",
                           "signaling_mcu_dtls_state_total", "signaling_mcu_slow_link_total",
                           "signaling_mcu_media_rtt", "signaling_mcu_media_jitter",
                           "signaling_mcu_media_codecs_total", "signaling_mcu_media_nacks_total",
                           "signaling_mcu_media_retransmissions_total", "signaling_mcu_media_bytes_total",
                           "signaling_mcu_media_lost_total"}) {
    EXPECT_TRUE(registry.IsRegistered(name)) << name;
  }
  // The families are taken out again before the local registry goes out of scope.
  UnregisterJanusMetrics(registry);
}

}  // namespace
}  // namespace signaling::sfu::janus

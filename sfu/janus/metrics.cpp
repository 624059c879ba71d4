/*
 * Builds the metric families of the Janus layer once per process and passes them to a registry as
 * one list. GetJanusMetrics creates them on its first call and returns the same object from then
 * on, so code that moves a metric and code that registers it work on the same families.
 * Registering and unregistering both take their list from Collectors. Creating the families does
 * not register them: values can be counted before RegisterJanusMetrics runs or without it.
 */
#include "sfu/janus/metrics.h"

namespace signaling::sfu::janus {

// A family added to the struct must be listed here too. Left out, it could still be counted on,
// but neither registering nor unregistering would reach it.
metrics::Collectors JanusMetrics::Collectors() const {
  return {publisherStreams, subscriberStreams, bandwidth,  selectedCandidate,    peerConnectionState,
          iceState,         dtlsState,         slowLink,   mediaRtt,             mediaJitter,
          mediaCodecs,      mediaNacks,        mediaRetransmissions, mediaBytes, mediaLost};
}

const JanusMetrics& GetJanusMetrics() {
  // The initializer of a function-local static runs once even when several threads make the first
  // call, so no lock is needed and no caller sees a half-filled struct.
  static const JanusMetrics m = [] {
    JanusMetrics r;
    // The first three strings joined with underscores give the exposed name, here
    // signaling_mcu_publisher_streams, and the last braces name the labels. Both stream families
    // are gauges because streams also end and the value has to fall again.
    r.publisherStreams = metrics::NewGaugeVec(
        {"signaling", "mcu", "publisher_streams", "The current number of published media streams"}, {"type"});
    r.subscriberStreams = metrics::NewGaugeVec(
        {"signaling", "mcu", "subscriber_streams", "The current number of subscribed media streams"}, {"type"});
    r.bandwidth = metrics::NewGaugeVec(
        {"signaling", "mcu", "bandwidth", "The current bandwidth in bytes per second"}, {"direction"});
    r.selectedCandidate = metrics::NewCounterVec(
        {"signaling", "mcu", "selected_candidate_total", "Total number of selected candidates"},
        {"origin", "type", "transport", "family"});
    r.peerConnectionState = metrics::NewCounterVec(
        {"signaling", "mcu", "peerconnection_state_total", "Total number of PeerConnections states"},
        {"state", "reason"});
    r.iceState = metrics::NewCounterVec(
        {"signaling", "mcu", "ice_state_total", "Total number of ICE connection states"}, {"state"});
    r.dtlsState = metrics::NewCounterVec(
        {"signaling", "mcu", "dtls_state_total", "Total number of DTLS connection states"}, {"state"});
    r.slowLink = metrics::NewCounterVec(
        {"signaling", "mcu", "slow_link_total", "Total number of slow link events"}, {"media", "direction"});
    // The range goes up to 10000 ms, so round trips are resolved up to ten seconds, while the
    // jitter range below ends at 2000 ms.
    r.mediaRtt = metrics::NewHistogramVec({"signaling", "mcu", "media_rtt",
                                           "The roundtrip time of WebRTC media in milliseconds",
                                           metrics::ExponentialBucketsRange(1, 10000, 25)},
                                          {"media"});
    r.mediaJitter = metrics::NewHistogramVec({"signaling", "mcu", "media_jitter",
                                              "The jitter of WebRTC media in milliseconds",
                                              metrics::ExponentialBucketsRange(1, 2000, 20)},
                                             {"media", "origin"});
    r.mediaCodecs = metrics::NewCounterVec(
        {"signaling", "mcu", "media_codecs_total", "The total number of codecs"}, {"media", "codec"});
    r.mediaNacks = metrics::NewCounterVec(
        {"signaling", "mcu", "media_nacks_total", "The total number of NACKs"}, {"media", "direction"});
    r.mediaRetransmissions = metrics::NewCounterVec(
        {"signaling", "mcu", "media_retransmissions_total", "The total number of received retransmissions"},
        {"media"});
    r.mediaBytes = metrics::NewCounterVec(
        {"signaling", "mcu", "media_bytes_total", "The total number of media bytes sent / received"},
        {"media", "direction"});
    r.mediaLost = metrics::NewCounterVec(
        {"signaling", "mcu", "media_lost_total", "The total number of lost media packets"}, {"media", "origin"});
    return r;
  }();
  return m;
}

void RegisterJanusMetrics(metrics::Registry& registry) { metrics::RegisterAll(registry, GetJanusMetrics().Collectors()); }
void RegisterJanusMetrics() { RegisterJanusMetrics(metrics::DefaultRegistry()); }

void UnregisterJanusMetrics(metrics::Registry& registry) {
  metrics::UnregisterAll(registry, GetJanusMetrics().Collectors());
}
void UnregisterJanusMetrics() { UnregisterJanusMetrics(metrics::DefaultRegistry()); }

}  // namespace signaling::sfu::janus

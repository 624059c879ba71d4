// Relay path of the signaling records: decode and validate a client
// "message" envelope, then encode the server's "message" with the payload
// passed through as raw bytes. Goal: under 2 us per KB round trip.

#include <benchmark/benchmark.h>

#include <string>

#include "api/signaling.h"
#include "bench/bench_main.h"

namespace {

// Adds items of just under 40 bytes while there is room, so the result comes out near size. For
// 1024, the opening takes 24 bytes, ten items with one-digit numbers bring it to 403, fifteen with
// two digits to 988, and the closing to 990. At 64 or less the list stays empty.
std::string MakePayload(size_t size) {
  std::string p = R"({"type":"chat","items":[)";
  int i = 0;
  while (p.size() + 40 < size) {
    if (i > 0) p += ',';
    p += R"({"n":)" + std::to_string(i++) + R"(,"text":"hello <world> & more"})";
  }
  p += "]}";
  return p;
}

std::string MakeMessage(size_t payload_size) {
  return R"({"id":"1234","type":"message","message":{"recipient":{"type":"session","sessionid":")"
         R"(Y2FmZWJhYmVjYWZlYmFiZWNhZmViYWJlY2FmZWJhYmU="},"data":)" +
         MakePayload(payload_size) + "}}";
}

void BM_RelayMessage(benchmark::State& state) {
  const std::string input = MakeMessage(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    signaling::api::ClientMessage in;
    if (!signaling::api::DecodeClientMessage(input, in).ok() || !in.CheckValid().ok()) {
      state.SkipWithError("decoding failed");
      break;
    }
    signaling::api::ServerMessage msg;
    msg.type = "message";
    auto& body = msg.message.emplace();
    body.sender.type = "session";
    body.sender.session_id = "c2VuZGVyc2VuZGVyc2VuZGVyc2VuZGVyc2VuZGVy";
    body.sender.user_id = "user";
    // The payload is moved out, so in cannot be used again and is declared anew for each
    // iteration.
    body.data = std::move(in.message->data);
    out.clear();
    signaling::api::AppendJson(out, msg);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["input_bytes"] = static_cast<double>(input.size());
  // Total KB divided by elapsed time, then inverted, gives seconds per KB: 2000 KB in 2 ms is 1e6
  // KB/s and so 1e-6 s, or 1 us, per KB.
  state.counters["ns_per_KB"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(input.size()) / 1024.0,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RelayMessage)->Arg(1024)->Arg(16 * 1024);

void BM_EncodeEscapedString(benchmark::State& state) {
  // No character here needs escaping, so the figure is the cost of the plain pass, without writing
  // any escape.
  const std::string s(1024, 'a');
  std::string out;
  for (auto _ : state) {
    out.clear();
    signaling::api::AppendEscapedString(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_EncodeEscapedString);

}  // namespace

int main(int argc, char** argv) {
  return signaling::bench::RunBenchmarks(argc, argv,
                                         "Goal: relay round trip (decode + validate + encode) under 2 us per KB");
}

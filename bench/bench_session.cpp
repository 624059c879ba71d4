// Session id codec: encode and decode of public and private ids, without and
// with a block key. Prints the time per id and the heap allocations per id
// (C++ and OpenSSL); the goal for a decode is well under 1 µs.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "bench/bench_main.h"
#include "session/random.h"
#include "session/session_id.h"

namespace {

// Measures what a session id costs to encode and decode, in time and in heap allocations. Replaced
// allocation functions add to one process-wide counter, which each encode and decode benchmark
// reads before its loop and again after it; the difference becomes a per-iteration figure. Setup
// such as building the codecs and the sample data comes before the first reading, so it stays out
// of the result. main installs the OpenSSL hooks before it runs the registered benchmarks.
std::atomic<long> g_allocations{0};

void* countedMalloc(std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Each call counts as one allocation, even if the block is resized in place; the counter tracks
// calls, not live blocks or bytes.
void* countedRealloc(void* p, std::size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void plainFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// ThreadSanitizer brings its own operator new; allocations are then not
// counted.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIGNALING_NO_COUNTED_NEW 1
#endif
#endif
#ifndef SIGNALING_NO_COUNTED_NEW
// Uses malloc directly, as the OpenSSL hooks do, so no request is counted twice. A size of 0
// becomes 1 because malloc(0) may return null, which would be taken for exhausted memory and
// throw.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must release with free, since the replaced operator new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

using signaling::session::NewSessionIdCodec;
using signaling::session::SessionIdCodec;
using signaling::session::SessionIdData;

const char* kHashKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const char* kBlockKey = "0123456789abcdef0123456789abcdef";

// Shared by all benchmark threads, as the hub shares one codec.
const SessionIdCodec* makeCodec(bool encrypted) {
  // Both codecs are built on the first call, whichever is asked for. Initialization of
  // function-local statics is thread-safe, so concurrent first calls still build each only once.
  static const auto plain = std::move(NewSessionIdCodec(kHashKey, "")).value();
  static const auto with_block_key = std::move(NewSessionIdCodec(kHashKey, kBlockKey)).value();
  return encrypted ? with_block_key.get() : plain.get();
}

SessionIdData sampleData() {
  SessionIdData data;
  data.set_sid(123456);
  data.set_created(1700000000123456);
  data.set_backend_id("backend-1");
  return data;
}

// The counter's growth is divided by the iterations: 3000 allocations over 1000 iterations show as
// 3.
void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_Encode(benchmark::State& state, bool is_public, bool encrypted) {
  const SessionIdCodec* codec = makeCodec(encrypted);
  const SessionIdData data = sampleData();
  long before = g_allocations.load();
  for (auto _ : state) {
    auto id = is_public ? codec->EncodePublic(data) : codec->EncodePrivate(data);
    if (!id.ok()) state.SkipWithError(id.error().c_str());
    benchmark::DoNotOptimize(id);
  }
  reportAllocations(state, before);
}

void BM_Decode(benchmark::State& state, bool is_public, bool encrypted) {
  const SessionIdCodec* codec = makeCodec(encrypted);
  const SessionIdData data = sampleData();
  auto id = is_public ? codec->EncodePublic(data) : codec->EncodePrivate(data);
  if (!id.ok()) {
    state.SkipWithError(id.error().c_str());
    return;
  }
  long before = g_allocations.load();
  for (auto _ : state) {
    auto decoded = is_public ? codec->DecodePublic(*id) : codec->DecodePrivate(*id);
    if (!decoded.ok()) {
      state.SkipWithError(decoded.error().c_str());
      break;
    }
    // Handing the result back is inside the timed loop, so its cost is part of the decode figure.
    codec->Put(std::move(decoded).value());
  }
  reportAllocations(state, before);
}

void BM_DecodeInvalidHmac(benchmark::State& state) {
  const SessionIdCodec* codec = makeCodec(true);
  std::string id = *codec->EncodePublic(sampleData());
  // Changes one character in the middle and keeps the length: 'A' becomes 'B', anything else
  // becomes 'A', so the id always differs from the encoded one.
  id[id.size() / 2] = id[id.size() / 2] == 'A' ? 'B' : 'A';
  long before = g_allocations.load();
  for (auto _ : state) {
    auto decoded = codec->DecodePublic(id);
    benchmark::DoNotOptimize(decoded);
  }
  reportAllocations(state, before);
}

void BM_RandomString(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(signaling::session::RandomString(32));
}

// The two flags are is_public, then encrypted.
BENCHMARK_CAPTURE(BM_Encode, EncodePublic, true, false);
BENCHMARK_CAPTURE(BM_Encode, EncodePrivate, false, false);
BENCHMARK_CAPTURE(BM_Encode, EncodePublicBlockKey, true, true);
BENCHMARK_CAPTURE(BM_Encode, EncodePrivateBlockKey, false, true);
BENCHMARK_CAPTURE(BM_Decode, DecodePublic, true, false);
BENCHMARK_CAPTURE(BM_Decode, DecodePrivate, false, false);
BENCHMARK_CAPTURE(BM_Decode, DecodePublicBlockKey, true, true);
BENCHMARK_CAPTURE(BM_Decode, DecodePrivateBlockKey, false, true);
// Each of the four threads encodes its own id, then decodes it through the shared codec.
BENCHMARK_CAPTURE(BM_Decode, DecodePublicBlockKey4Threads, true, true)->Threads(4);
BENCHMARK(BM_DecodeInvalidHmac);
BENCHMARK(BM_RandomString);

}  // namespace

int main(int argc, char** argv) {
  // Count OpenSSL's own allocations too; must happen before its first one.
  CRYPTO_set_mem_functions(countedMalloc, countedRealloc, plainFree);
  return signaling::bench::RunBenchmarks(argc, argv, "goal: a session id decode under 1 us (1000 ns)");
}

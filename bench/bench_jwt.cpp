// Token check of a version "2.0" hello: parse and verify an ES256 token
// with a key that is already parsed (the hello path caches parsed keys).
// The floor is the signature check itself (`openssl speed ecdsap256`).

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "bench/bench_main.h"
#include "internal/jwt.h"

namespace {

using namespace signaling;

void BM_VerifyES256(benchmark::State& state) {
  jwt::Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto token = jwt::Sign("ES256", {{"iss", "https://backend"}, {"sub", "user"}, {"iat", now}, {"exp", now + 600}}, key);
  if (!token.ok()) {
    state.SkipWithError("cannot sign");
    return;
  }
  jwt::VerifyOptions options;
  options.algorithms = {"ES256"};
  for (auto _ : state) {
    auto parsed = jwt::Parse(*token, options, [&](const jwt::Token&) -> Result<jwt::Key> { return key; });
    if (!parsed.ok()) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_VerifyES256);

}  // namespace

int main(int argc, char** argv) {
  return signaling::bench::RunBenchmarks(argc, argv,
                                         "Floor: one P-256 signature check, about 52 us on the reference machine");
}

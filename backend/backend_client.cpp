/*
 * Sends JSON requests to the backend responsible for a URL and unwraps the OCS answer. Create
 * wires up the backend configuration, the HTTP client pool and the capabilities lookup.
 * performJSONRequest then finds the backend, picks the signaling API version, signs the body with
 * the backend's secret, sends it and hands the inner data to the caller's decode function. The
 * features function can be replaced at runtime and is guarded by featuresMu_.
 */
#include "backend/backend_client.h"

#include <chrono>

#include "backend/checksum.h"
#include "backend/metrics.h"
#include "session/random.h"
#include "internal/strings.h"

namespace signaling::backend {

namespace asio = boost::asio;

// Looks at the path alone, so a match in the query string does not count.
bool IsOcsRequest(const boost::urls::url_view& url) {
  std::string_view path = url.encoded_path();
  return path.find("/ocs/v2.php") != std::string_view::npos || path.find("/ocs/v1.php") != std::string_view::npos;
}

namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Advancing by to.size() skips the text just inserted, so a replacement that contains the search
  // text is not replaced again: "aa" with "a" to "ab" gives "abab". The search text must not be
  // empty, as the loop would then never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

}  // namespace

Result<std::shared_ptr<BackendClient>> BackendClient::Create(asio::any_io_executor executor, const Context& ctx,
                                                             const config::Config& config,
                                                             int maxConcurrentRequestsPerHost, std::string version,
                                                             std::shared_ptr<etcd::Client> etcdClient,
                                                             TransportOptions extra) {
  auto backends = BackendConfiguration::Create(executor, ctx, config, std::move(etcdClient));
  if (!backends) return backends.error();
  TransportOptions options = std::move(extra);
  // The configuration decides this option and overwrites whatever the caller set in extra.
  options.skipVerify = config.GetBoolOr("backend", "skipverify", false);
  if (options.skipVerify) LOGF(ctx.Logger(), "WARNING: Backend verification is disabled!");
  auto pool = HttpClientPool::Create(std::move(options), maxConcurrentRequestsPerHost);
  if (!pool) return pool.error();
  std::shared_ptr<BackendClient> client(new BackendClient());
  // Copied here because the last use below moves version away.
  client->version_ = version;
  client->backends_ = *backends;
  client->pool_ = *pool;
  client->capabilities_ = std::make_shared<Capabilities>(std::move(version), *pool);
  return client;
}

void BackendClient::SetFeaturesFunc(FeaturesFunc f) {
  std::lock_guard lock(featuresMu_);
  features_ = std::move(f);
}

// ctx and url are taken by value and live in the coroutine frame, but body is a reference and must
// stay valid until the awaited call finishes. decode runs at most once, and only for a complete
// answer that was not throttled.
asio::awaitable<Status> BackendClient::performJSONRequest(Context ctx, boost::urls::url url, const std::string& body,
                                                          std::function<Status(std::string_view)> decode) {
  log::Logger& log = ctx.Logger();
  // Log text only: it drops the last byte of the body, so 10 bytes give 9. The empty case is
  // tested because size() - 1 would wrap around. The full body is what gets signed and sent.
  std::string requestText(body.data(), body.empty() ? 0 : body.size() - 1);
  if (url.empty()) co_return Error(log::Sprintf("no url passed to perform JSON request %s", requestText.c_str()));
  // Looked up with the URL as passed in, before the path is changed below. This backend supplies
  // the secret and the metrics label.
  BackendPtr backend = backends_->GetBackend(url);
  if (!backend) co_return Error(log::Sprintf("no backend configured for %s", std::string(url.buffer()).c_str()));

  boost::urls::url target = url;
  // With the v3 feature, ".../parlix/api/v1/signaling/x" becomes ".../parlix/api/v3/signaling/x",
  // and v2 likewise. Other paths pass through unchanged.
  if (co_await capabilities_->HasCapabilityFeature(ctx, url, std::string(kFeatureSignalingV3))) {
    std::string path(target.encoded_path());
    ReplaceAll(path, "/parlix/api/v1/signaling/", "/parlix/api/v3/signaling/");
    ReplaceAll(path, "/parlix/api/v2/signaling/", "/parlix/api/v3/signaling/");
    target.set_encoded_path(path);
  }
  std::string targetText(target.buffer());

  auto client = co_await pool_->Get(ctx, target);
  if (!client) {
    LOGF(log, "Could not get client for host %s: %s", std::string(target.encoded_host_and_port()).c_str(),
         client.error().c_str());
    co_return client.error();
  }

  HttpRequest request;
  request.method = "POST";
  request.url = targetText;
  request.body = body;
  request.headers.Add("Content-Type", "application/json");
  request.headers.Add("Accept", "application/json");
  request.headers.Add("OCS-APIRequest", "true");
  request.headers.Add("User-Agent", std::string(kUserAgentPrefix) + version_);
  std::vector<std::string> features;
  {
    std::lock_guard lock(featuresMu_);
    // Called with the lock held, so the function should be quick and must not call SetFeaturesFunc
    // itself. The block ends before the next co_await, so the lock is not held while suspended.
    if (features_) features = features_();
  }
  if (!features.empty()) request.headers.Add("X-Parlix-Signaling-Features", Join(features, ", "));
  // Drawn anew for each request and sent along, because the receiver needs it to recompute the
  // checksum.
  std::string random = session::RandomString(64);
  request.headers.Add(std::string(kHeaderBackendSignalingRandom), random);
  // Covers the random value and the exact body bytes, keyed with the backend's secret. Any change
  // to the body after this point would invalidate it.
  request.headers.Add(std::string(kHeaderBackendSignalingChecksum),
                      CalculateBackendChecksum(random, body, backend->Secret()));

  const auto& m = Metrics();
  const std::string& id = backend->Id();
  // Started after the capability lookup and the wait for a pooled client, so the duration covers
  // only the request itself. Failed requests are counted and timed too.
  auto start = std::chrono::steady_clock::now();
  auto response = co_await (*client)->Do(ctx, std::move(request));
  m.clientRequests->WithLabelValues(id)->Inc();
  m.clientRequestsDuration->WithLabelValues(id)->Observe(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!response) {
    std::string_view label = "unknown";
    if (response.error().Is(kErrDeadlineExceeded)) {
      label = "timeout";
    } else if (response.error().Is(kErrCanceled)) {
      label = "canceled";
    }
    m.clientRequestsErrors->WithLabelValues(id, label)->Inc();
    LOGF(log, "Could not send request %s to %s: %s", requestText.c_str(), targetText.c_str(),
         response.error().c_str());
    co_return response.error();
  }

  std::string contentType = response->headers.Get("Content-Type");
  // A prefix test, so "application/json; charset=utf-8" passes while a missing header is refused.
  if (!contentType.starts_with("application/json")) {
    LOGF(log, "Received unsupported content-type from %s for %s: %s (%s)", targetText.c_str(), requestText.c_str(),
         contentType.c_str(), response->statusLine.c_str());
    m.clientRequestsErrors->WithLabelValues(id, "invalid_content_type")->Inc();
    co_return ErrUnsupportedContentType();
  }

  const std::string& data = response->body;
  // Every request carries "OCS-APIRequest", so the answer is an OCS envelope.
  OcsResponse ocs;
  if (auto st = api::DecodeJson(std::string_view(data), ocs); !st) {
    LOGF(log, "Could not decode OCS response %s from %s: %s", data.c_str(), targetText.c_str(), st.error().c_str());
    m.clientRequestsErrors->WithLabelValues(id, "error_decoding_ocs")->Inc();
    co_return st.error();
  }
  // Must come before the code below, which dereferences ocs.ocs.
  if (!ocs.ocs || ocs.ocs->data.empty()) {
    LOGF(log, "Incomplete OCS response %s from %s", data.c_str(), targetText.c_str());
    m.clientRequestsErrors->WithLabelValues(id, "error_incomplete_ocs")->Inc();
    co_return ErrIncompleteResponse();
  }
  // Tested before decoding, so callers get a distinct error and decode never sees the data of a
  // throttled answer.
  if (ocs.ocs->meta.statusCode == 429) {
    LOGF(log, "Throttled OCS response %s from %s", data.c_str(), targetText.c_str());
    m.clientRequestsErrors->WithLabelValues(id, "throttled")->Inc();
    co_return ErrThrottledResponse();
  }
  // The view points into the local ocs object, so decode must copy whatever it wants to keep.
  if (auto st = decode(ocs.ocs->data.view()); !st) {
    LOGF(log, "Could not decode OCS response body %s from %s: %s", std::string(ocs.ocs->data.view()).c_str(),
         targetText.c_str(), st.error().c_str());
    m.clientRequestsErrors->WithLabelValues(id, "error_decoding_ocs_data")->Inc();
    co_return st.error();
  }
  co_return Ok();
}

}  // namespace signaling::backend

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>

#include "internal/context.h"
#include "internal/error.h"
#include "metrics/metrics.h"

typedef void CURLM;

namespace signaling::backend {

// Header list of a request or response; names compare without case.
class HttpHeaders {
 public:
  void Add(std::string name, std::string value) { list_.emplace_back(std::move(name), std::move(value)); }
  // Set replaces every header of that name.
  void Set(std::string name, std::string value);
  // Get returns the first value, or an empty string.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& List() const { return list_; }

 private:
  std::vector<std::pair<std::string, std::string>> list_;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string statusLine;  // "200 OK"
  HttpHeaders headers;
  std::string body;
  std::string url;  // the URL that gave this answer (after redirects)
};

struct TransportOptions {
  // Do not verify TLS certificates and host names.
  bool skipVerify = false;
  // File of trusted CA certificates instead of the system's (tests).
  std::string caFile;
  // Idle connections kept per host (the connection cache holds this many
  // per host seen so far).
  long maxIdleConnsPerHost = 8;
};

// HttpTransport runs HTTP exchanges on libcurl's multi interface in one
// thread of its own, sharing a connection cache (keep-alive reuse).
// Completions are posted to the executor of the awaiting coroutine, so
// no I/O thread ever blocks on a backend. Proxies come from the process
// environment (http_proxy, https_proxy, no_proxy). Redirects are not
// followed here (see HttpClient).
class HttpTransport {
 public:
  explicit HttpTransport(TransportOptions options);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // RoundTrip performs one exchange. When ctx ends first, the transfer is
  // aborted and the context's error returned.
  boost::asio::awaitable<Result<HttpResponse>> RoundTrip(Context ctx, HttpRequest request);

  const TransportOptions& Options() const { return options_; }

  struct Transfer;

 private:
  void run();
  void submit(std::shared_ptr<Transfer> transfer);
  void cancel(uint64_t id);

  TransportOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Transfer>> pendingAdds_;
  std::vector<uint64_t> pendingCancels_;
  std::atomic<uint64_t> nextId_{1};
  std::thread thread_;
};

// HttpClient performs requests over a transport and follows at most 10
// redirects, each to the same scheme and host as the request before it.
class HttpClient {
 public:
  static constexpr int kMaxRedirects = 10;
  explicit HttpClient(std::shared_ptr<HttpTransport> transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<Result<HttpResponse>> Do(Context ctx, HttpRequest request) const;

 private:
  std::shared_ptr<HttpTransport> transport_;
};

class HttpClientPool;

// Pool holds the clients of one host: at most `size` requests run at once.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(std::shared_ptr<HttpTransport> transport, size_t size, std::shared_ptr<metrics::Gauge> gauge);
  ~Pool();

  // Take waits until a client is free or ctx ends.
  boost::asio::awaitable<Result<std::shared_ptr<HttpClient>>> Take(Context ctx);
  // Put returns a client taken with Take.
  void Put(std::shared_ptr<HttpClient> client);
  size_t Free() const;

  struct Waiter;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<HttpClient>> free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
  std::shared_ptr<metrics::Gauge> gauge_;
};

// PooledClient returns its client to the pool when it goes away.
class PooledClient {
 public:
  PooledClient(std::shared_ptr<Pool> pool, std::shared_ptr<HttpClient> client)
      : pool_(std::move(pool)), client_(std::move(client)) {}
  PooledClient(PooledClient&&) = default;
  PooledClient& operator=(PooledClient&&) = delete;
  ~PooledClient() {
    if (pool_ && client_) pool_->Put(std::move(client_));
  }
  const HttpClient& operator*() const { return *client_; }
  const HttpClient* operator->() const { return client_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<HttpClient> client_;
};

// HttpClientPool keeps one Pool per host (the URL's host field as given).
class HttpClientPool {
 public:
  // Fails with "can't create empty pool" for a non-positive count.
  static Result<std::shared_ptr<HttpClientPool>> Create(TransportOptions options, int maxConcurrentRequestsPerHost);
  HttpClientPool(std::shared_ptr<HttpTransport> transport, size_t maxConcurrentRequestsPerHost)
      : transport_(std::move(transport)), maxConcurrentRequestsPerHost_(maxConcurrentRequestsPerHost) {}

  // Get returns a free client of the URL's host; it goes back to the pool
  // when the returned object is destroyed.
  boost::asio::awaitable<Result<PooledClient>> Get(Context ctx, const boost::urls::url_view& url);

  size_t MaxConcurrentRequestsPerHost() const { return maxConcurrentRequestsPerHost_; }
  const std::shared_ptr<HttpTransport>& Transport() const { return transport_; }

 private:
  std::shared_ptr<Pool> getPool(const std::string& host);

  std::mutex mu_;
  std::shared_ptr<HttpTransport> transport_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  size_t maxConcurrentRequestsPerHost_;
};

}  // namespace signaling::backend

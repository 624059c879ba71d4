/*
 * Sends HTTP requests from coroutines through one libcurl multi handle driven by its own thread,
 * and limits concurrency per host. A caller gets a client from the host's Pool, waiting in line if
 * none is free; HttpClient::Do follows redirects and calls RoundTrip for each hop. RoundTrip
 * queues a Transfer, wakes curl's thread and suspends until that thread stores a result and fires
 * the Completion. Queues are shared under mutexes, while transfers in progress belong to curl's
 * thread alone, so cancelling is also a queued message.
 */
#include "backend/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <optional>

#include <functional>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "async/blocking_pool.h"
#include "backend/metrics.h"
#include "log/log.h"

namespace signaling::backend {

namespace asio = boost::asio;

namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the same buffer. Line ends are removed at the back because curl hands over
// header lines with their CRLF.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Completion resumes one awaiting coroutine exactly once, from curl's thread
// or a loop: the coroutine continues on its own executor (async::Resumer).
struct Completion {
  std::mutex mu;
  std::optional<async::Resumer<bool>> resume;  // set while the coroutine waits
  bool done = false;

  void Complete() {
    std::optional<async::Resumer<bool>> r;
    {
      std::lock_guard lock(mu);
      // A finished transfer and a cancellation can both arrive here; the first one wins and later
      // calls do nothing.
      if (done) return;
      done = true;
      r = std::move(resume);
    }
    // Called after the lock is released, so a coroutine that continues at once does not run under
    // mu.
    if (r) (*r)(true);
  }
};

// AwaitCompletion suspends until c->Complete(); start runs once the
// coroutine waits.
template <typename Start>
asio::awaitable<void> AwaitCompletion(std::shared_ptr<Completion> c, Start start) {
  co_await async::Await<bool>([&](async::Resumer<bool> resume) {
    {
      std::lock_guard lock(c->mu);
      // Must be stored before start() runs: a Complete() that found no resumer would set done and
      // wake nobody, leaving the coroutine suspended for good.
      c->resume.emplace(std::move(resume));
    }
    start();
  });
}

// Used for error prefixes: "GET" becomes "Get". The first character is left as it is.
std::string TitleMethod(const std::string& method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out.push_back(i == 0 ? method[i] : static_cast<char>(std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return out;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

void HttpHeaders::Set(std::string name, std::string value) {
  // Removes every entry of that name in whatever case, so one value remains, now at the end of the
  // list.
  list_.erase(std::remove_if(list_.begin(), list_.end(), [&](const auto& h) { return EqualFold(h.first, name); }),
              list_.end());
  list_.emplace_back(std::move(name), std::move(value));
}

std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [n, v] : list_) {
    if (EqualFold(n, name)) return v;
  }
  // A missing header and one with an empty value look the same here; Has tells them apart.
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(list_.begin(), list_.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

// One request on its way through curl. RoundTrip and curl's thread share ownership, and curl holds
// raw pointers to this object, its error buffer and its request body, so it must stay at one
// address until the easy handle is gone.
struct HttpTransport::Transfer {
  uint64_t id = 0;
  HttpRequest request;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  HttpResponse response;
  std::optional<Result<HttpResponse>> result;
  std::shared_ptr<Completion> completion = std::make_shared<Completion>();

  ~Transfer() {
    // The easy handle refers to the header list, so it is released first.
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }

  void Finish(Result<HttpResponse> r) {
    // The result is stored before completing, because the coroutine may read it as soon as it is
    // resumed.
    result.emplace(std::move(r));
    completion->Complete();
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    static_cast<Transfer*>(user)->response.body.append(data, size * n);
    // Returning a count other than the one received would make curl abort the transfer.
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // data is not null-terminated, so the length has to come from size * n.
    std::string_view line = Trim(std::string_view(data, size * n));
    if (line.starts_with("HTTP/")) {
      // A new response begins (for example after a proxy's CONNECT answer).
      t->response.headers = HttpHeaders();
      auto space = line.find(' ');
      // Keeps what follows the protocol version: "HTTP/1.1 404 Not Found" gives "404 Not Found".
      // The blank line ending the headers has no colon and is skipped.
      t->response.statusLine = space == std::string_view::npos ? std::string() : std::string(Trim(line.substr(space + 1)));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.Add(std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
    }
    return size * n;
  }

  bool Prepare(const TransportOptions& options) {
    static CurlGlobal global;
    easy = curl_easy_init();
    if (!easy) return false;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
    // Stops curl from using signals for timeouts, which are unsuitable in a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
    // Redirects are left to HttpClient::Do, which compares hosts before following one.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    if (options.skipVerify) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!options.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options.caFile.c_str());
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      // CUSTOMREQUEST replaces just the verb, so a PUT is sent like a POST, with its body.
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // curl does not copy this buffer; it stays valid because the Transfer owns the request.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    for (const auto& [name, value] : request.headers.List()) {
      // "Name;" is curl's notation for a header with an empty value; "Name:" would suppress the
      // header instead.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers = curl_slist_append(headers, line.c_str());
    }
    // No "Expect: 100-continue" round trip for request bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    return true;
  }
};

// Curl is initialised globally before the first handle exists, and the thread starts last, when
// multi_ is ready. The connection cache holds 16 times the per-host limit but at least 64: a limit
// of 4 gives 64, 10 gives 160.
HttpTransport::HttpTransport(TransportOptions options) : options_(std::move(options)) {
  static CurlGlobal global;
  multi_ = curl_multi_init();
  // Keep enough idle connections for every host seen so far.
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, std::max<long>(options_.maxIdleConnsPerHost * 16, 64));
  thread_ = std::thread([this] { run(); });
}

HttpTransport::~HttpTransport() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  curl_multi_wakeup(multi_);
  // The join comes before the cleanup because run() uses multi_ until it returns.
  thread_.join();
  curl_multi_cleanup(multi_);
}

void HttpTransport::submit(std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      pendingAdds_.push_back(std::move(transfer));
      // Null marks the transfer as queued; otherwise it is finished below, outside the lock, so
      // its coroutine gets an error and does not wait for a thread that is ending.
      transfer = nullptr;
    }
  }
  if (transfer) {
    transfer->Finish(Error("http transport closed"));
    return;
  }
  curl_multi_wakeup(multi_);
}

void HttpTransport::cancel(uint64_t id) {
  {
    std::lock_guard lock(mu_);
    // Nothing to do while stopping, as run() then finishes what is still active.
    if (stopping_) return;
    pendingCancels_.push_back(id);
  }
  curl_multi_wakeup(multi_);
}

// The loop of curl's thread: take over queued work, start and cancel transfers, let curl progress,
// deliver finished ones, then sleep. A multi handle must not be used by several threads at once;
// other threads call just curl_multi_wakeup, which is allowed.
void HttpTransport::run() {
  std::map<uint64_t, std::shared_ptr<Transfer>> active;
  for (;;) {
    std::vector<std::shared_ptr<Transfer>> adds;
    std::vector<uint64_t> cancels;
    bool stopping;
    {
      std::lock_guard lock(mu_);
      adds.swap(pendingAdds_);
      cancels.swap(pendingCancels_);
      stopping = stopping_;
    }
    // New transfers are handled before cancellations, so a request submitted and cancelled within
    // one round is found in active and the cancellation is not lost.
    for (auto& t : adds) {
      if (!t->Prepare(options_)) {
        t->Finish(Error("could not create HTTP request"));
        continue;
      }
      if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
        t->Finish(Error("could not start HTTP request"));
        continue;
      }
      active[t->id] = t;
    }
    for (uint64_t id : cancels) {
      auto it = active.find(id);
      // The transfer finished before its cancellation was read.
      if (it == active.end()) continue;
      curl_multi_remove_handle(multi_, it->second->easy);
      it->second->Finish(Error("request canceled"));
      active.erase(it);
    }
    // Checked after the adds, so transfers taken in this round are in active and get their error
    // after the loop.
    if (stopping) break;
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* raw = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
      // Read before the handle is removed, since removal invalidates msg.
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_, msg->easy_handle);
      auto it = active.find(raw->id);
      if (it == active.end()) continue;
      // Keeps the transfer alive after it leaves active.
      auto t = it->second;
      active.erase(it);
      if (code != CURLE_OK) {
        // The buffer has the more detailed text but can be empty, in which case curl's general
        // text for the code is used.
        std::string text = t->errorBuffer[0] != 0 ? std::string(t->errorBuffer) : curl_easy_strerror(code);
        t->Finish(Error(text));
        continue;
      }
      // An HTTP status such as 404 or 500 counts as a completed transfer and is returned as a
      // response, not as an error.
      long status = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<int>(status);
      t->response.url = t->request.url;
      t->Finish(std::move(t->response));
    }
    // Sleeps until there is network activity, a wakeup or one second has passed, so new work does
    // not wait for the timeout.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
  for (auto& [id, t] : active) {
    curl_multi_remove_handle(multi_, t->easy);
    t->Finish(Error("http transport closed"));
  }
  std::vector<std::shared_ptr<Transfer>> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pendingAdds_);
  }
  for (auto& t : left) t->Finish(Error("http transport closed"));
}

asio::awaitable<Result<HttpResponse>> HttpTransport::RoundTrip(Context ctx, HttpRequest request) {
  if (auto err = ctx.Err()) co_return *err;
  auto t = std::make_shared<Transfer>();
  t->id = nextId_.fetch_add(1);
  t->request = std::move(request);
  OneShotEvent::CallbackId callback = 0;
  co_await AwaitCompletion(t->completion, [&] {
    submit(t);
    // Captures the id and not the transfer: a late call finds no such id in active and is ignored.
    callback = ctx.DoneEvent().OnSet([this, id = t->id] { cancel(id); });
  });
  if (callback != 0) ctx.DoneEvent().Remove(callback);
  // After a failure the context's own error takes precedence over "request canceled". A response
  // that arrived in spite of the context ending is still returned.
  if (!t->result->ok()) {
    if (auto err = ctx.Err()) co_return *err;
  }
  co_return std::move(*t->result);
}

asio::awaitable<Result<HttpResponse>> HttpClient::Do(Context ctx, HttpRequest request) const {
  int redirects = 0;
  for (;;) {
    std::string prefix = TitleMethod(request.method) + " " + log::Quote(request.url) + ": ";
    // Passes a copy, because the next hop needs the request again.
    auto r = co_await transport_->RoundTrip(ctx, request);
    if (!r) co_return Error::Wrap(prefix, r.error());
    int s = r->status;
    bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
    std::string location = redirect ? r->headers.Get("Location") : std::string();
    // Other statuses, and redirects without a Location, are handed to the caller unchanged.
    if (location.empty()) co_return r;
    auto base = boost::urls::parse_uri(request.url);
    auto ref = boost::urls::parse_uri_reference(location);
    if (!base || !ref) co_return Error(prefix + "failed to parse Location header " + log::Quote(location));
    boost::urls::url next;
    if (auto resolved = boost::urls::resolve(*base, *ref, next); !resolved) {
      co_return Error(prefix + "failed to parse Location header " + log::Quote(location));
    }
    std::string nextPrefix = TitleMethod(request.method) + " " + log::Quote(std::string(next.buffer())) + ": ";
    if (++redirects > kMaxRedirects) co_return Error(nextPrefix + "stopped after 10 redirects");
    // Compared as text with the previous hop, so a change from http to https is refused, and so is
    // "host:443" after "host".
    if (next.scheme() != base->scheme() || next.encoded_host_and_port() != base->encoded_host_and_port()) {
      co_return Error(nextPrefix + "not redirecting to different host");
    }
    // After 301, 302 or 303 a POST continues as a GET without body; 307 and 308 repeat method and
    // body.
    if ((s == 301 || s == 302 || s == 303) && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
    }
    request.url = std::string(next.buffer());
  }
}

// A coroutine in line for a client. A null client after completion means the context ended first.
struct Pool::Waiter {
  std::shared_ptr<Completion> completion = std::make_shared<Completion>();
  std::shared_ptr<HttpClient> client;
};

Pool::Pool(std::shared_ptr<HttpTransport> transport, size_t size, std::shared_ptr<metrics::Gauge> gauge)
    : gauge_(std::move(gauge)) {
  // The clients share one transport and serve as permits: their number limits how many can be in
  // use at a time.
  for (size_t i = 0; i < size; ++i) free_.push_back(std::make_shared<HttpClient>(transport));
}

Pool::~Pool() = default;

size_t Pool::Free() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

asio::awaitable<Result<std::shared_ptr<HttpClient>>> Pool::Take(Context ctx) {
  if (auto err = ctx.Err()) co_return *err;
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto c = std::move(free_.back());
      free_.pop_back();
      if (gauge_) gauge_->Inc();
      co_return c;
    }
  }
  auto w = std::make_shared<Waiter>();
  OneShotEvent::CallbackId callback = 0;
  // The callback below holds this reference, so the pool outlives the wait.
  auto self = shared_from_this();
  co_await AwaitCompletion(w->completion, [&] {
    // Once w waits in the queue, Put may hand it a client from another
    // thread: decide under the lock, never by reading w->client after it.
    bool taken = false;
    {
      std::lock_guard lock(mu_);
      // Looked at again because a client may have come back since the first check; queueing
      // without this look could leave the coroutine waiting beside a free client.
      if (!free_.empty()) {
        w->client = std::move(free_.back());
        free_.pop_back();
        taken = true;
      } else {
        waiters_.push_back(w);
      }
    }
    if (taken) {
      w->completion->Complete();
      return;
    }
    callback = ctx.DoneEvent().OnSet([self, w] {
      {
        std::lock_guard lock(self->mu_);
        auto it = std::find(self->waiters_.begin(), self->waiters_.end(), w);
        // Leaving the queue keeps Put from handing a client to a waiter that has given up. If Put
        // was faster, w is no longer queued and its client stays set.
        if (it != self->waiters_.end()) self->waiters_.erase(it);
      }
      w->completion->Complete();
    });
  });
  if (callback != 0) ctx.DoneEvent().Remove(callback);
  // Tested before the context: a client handed over just as the context ended would otherwise be
  // lost to the pool.
  if (w->client) {
    if (gauge_) gauge_->Inc();
    co_return std::move(w->client);
  }
  if (auto err = ctx.Err()) co_return *err;
  co_return Error("context canceled", kErrCanceled);
}

// Takes back a client obtained from Take, which has raised the gauge that is lowered here. With
// waiters present the client goes straight to the one waiting longest and does not enter free_, so
// newcomers cannot overtake.
void Pool::Put(std::shared_ptr<HttpClient> client) {
  if (gauge_) gauge_->Dec();
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      free_.push_back(std::move(client));
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->client = std::move(client);
  }
  // The client was set before this call, so the resumed coroutine finds it.
  w->completion->Complete();
}

Result<std::shared_ptr<HttpClientPool>> HttpClientPool::Create(TransportOptions options,
                                                               int maxConcurrentRequestsPerHost) {
  if (maxConcurrentRequestsPerHost <= 0) return Error("can't create empty pool");
  // Overrides the caller's setting, so the idle connection limit follows the number of clients per
  // host.
  options.maxIdleConnsPerHost = maxConcurrentRequestsPerHost;
  auto transport = std::make_shared<HttpTransport>(std::move(options));
  return std::make_shared<HttpClientPool>(std::move(transport), static_cast<size_t>(maxConcurrentRequestsPerHost));
}

std::shared_ptr<Pool> HttpClientPool::getPool(const std::string& host) {
  std::lock_guard lock(mu_);
  // Creates an empty slot for a new host, filled below under the same lock, so two callers cannot
  // end up with separate pools and double the limit. The key is plain text: "host" and "host:443"
  // get different pools.
  auto& pool = pools_[host];
  if (!pool) {
    pool = std::make_shared<Pool>(transport_, maxConcurrentRequestsPerHost_,
                                  Metrics().httpClientPoolConnections->WithLabelValues(host));
  }
  return pool;
}

asio::awaitable<Result<PooledClient>> HttpClientPool::Get(Context ctx, const boost::urls::url_view& url) {
  // The host is copied out before the wait, so url is not read after the coroutine suspends.
  auto pool = getPool(std::string(url.encoded_host_and_port()));
  auto client = co_await pool->Take(ctx);
  if (!client) co_return client.error();
  co_return PooledClient(pool, std::move(*client));
}

}  // namespace signaling::backend

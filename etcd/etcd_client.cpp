#include "etcd/etcd_client.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value_from.hpp>
#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "async/blocking_pool.h"
#include "internal/sanitizer.h"
#include "proto/etcd_rpc.grpc.pb.h"
#include "internal/strings.h"

namespace signaling::etcd {

namespace asio = boost::asio;

void tag_invoke(const boost::json::value_from_tag&, boost::json::value& jv, const BackendServerInfoEtcd& info) {
  boost::json::object obj;
  boost::json::array endpoints;
  for (const auto& e : info.Endpoints) endpoints.emplace_back(e);
  obj["endpoints"] = std::move(endpoints);
  if (!info.Active.empty()) obj["active"] = info.Active;
  if (info.Connected) obj["connected"] = *info.Connected;
  jv = std::move(obj);
}

std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& c = reinterpret_cast<unsigned char&>(end.back());
    if (c < 0xff) {
      ++c;
      return end;
    }
    end.pop_back();
  }
  // Every key: etcd reads "\0" as "to the end of the key space".
  return std::string(1, '\0');
}

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Formats a list like "%+v" of a list of strings: [a b c].
std::string FormatList(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += " ";
    out += list[i];
  }
  return out + "]";
}


// Exponential backoff between start and cap.
class Backoff {
 public:
  Backoff(std::chrono::milliseconds start, std::chrono::milliseconds cap) : start_(start), cap_(cap), next_(start) {}
  std::chrono::milliseconds Current() const { return next_; }
  void Advance() { next_ = std::min(next_ * 2, cap_); }
  void Reset() { next_ = start_; }

 private:
  std::chrono::milliseconds start_, cap_, next_;
};

// Sleeps for d, cut short when ctx or closed ends.
asio::awaitable<void> SleepFor(const Context& ctx, const Context& closed, std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, d);
  auto wake = [timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); };
  auto ctxId = ctx.DoneEvent().OnSet(wake);
  auto closedId = closed.DoneEvent().OnSet(wake);
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
  ctx.DoneEvent().Remove(ctxId);
  closed.DoneEvent().Remove(closedId);
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Checks that key, certificate and CA are usable PEM and that the key
// belongs to the certificate.
Status CheckTLSMaterial(const std::string& key, const std::string& cert, const std::string& ca) {
  auto bio = [](const std::string& s) { return BIO_new_mem_buf(s.data(), static_cast<int>(s.size())); };
  BIO* kb = bio(key);
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = bio(cert);
  X509* x509 = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  Status status;
  if (!x509) {
    status = Error("tls: failed to find any PEM data in certificate input");
  } else if (!pkey) {
    status = Error("tls: failed to find any PEM data in key input");
  } else if (X509_check_private_key(x509, pkey) != 1) {
    status = Error("tls: private key does not match public key");
  }
  EVP_PKEY_free(pkey);
  X509_free(x509);
  if (!status.ok()) return status;
  BIO* ab = bio(ca);
  X509* ca509 = PEM_read_bio_X509(ab, nullptr, nullptr, nullptr);
  BIO_free(ab);
  if (!ca509) return Error("no certificates found in CA file");
  X509_free(ca509);
  return Ok();
}

// Levels of the structured logger that etcd's own tools understand.
Result<gpr_log_severity> ParseLogLevel(const std::string& level) {
  static const std::pair<const char*, gpr_log_severity> levels[] = {
      {"debug", GPR_LOG_SEVERITY_DEBUG}, {"info", GPR_LOG_SEVERITY_INFO},   {"warn", GPR_LOG_SEVERITY_ERROR},
      {"error", GPR_LOG_SEVERITY_ERROR}, {"dpanic", GPR_LOG_SEVERITY_ERROR}, {"panic", GPR_LOG_SEVERITY_ERROR},
      {"fatal", GPR_LOG_SEVERITY_ERROR},
  };
  std::string lower = level;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [name, severity] : levels) {
    if (lower == name) return severity;
  }
  return Error("unrecognized level: " + log::Quote(level));
}

// The gRPC target ("host:port") and whether TLS is asked for, of an
// endpoint URL ("http://host:port", "https://host:port" or "host:port").
std::string EndpointTarget(std::string_view endpoint) {
  std::string_view s = endpoint;
  if (auto pos = s.find("://"); pos != std::string_view::npos) s = s.substr(pos + 3);
  if (auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
  return std::string(s);
}

// Cancels a gRPC call when a context ends, until detached.
class CancelGuard {
 public:
  explicit CancelGuard(grpc::ClientContext* ctx) : ctx_(ctx) {}
  void Cancel() {
    std::lock_guard lock(mu_);
    if (ctx_) ctx_->TryCancel();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    ctx_ = nullptr;
  }

 private:
  std::mutex mu_;
  grpc::ClientContext* ctx_;
};

// Binds a guard to a set of contexts for the lifetime of this object.
class CancelBinding {
 public:
  CancelBinding(std::shared_ptr<CancelGuard> guard, std::initializer_list<const Context*> contexts)
      : guard_(std::move(guard)) {
    for (const Context* c : contexts) {
      std::weak_ptr<CancelGuard> weak = guard_;
      auto id = c->DoneEvent().OnSet([weak] {
        if (auto g = weak.lock()) g->Cancel();
      });
      regs_.emplace_back(*c, id);
    }
  }
  ~CancelBinding() { Release(); }
  void Release() {
    for (auto& [ctx, id] : regs_) ctx.DoneEvent().Remove(id);
    regs_.clear();
    guard_->Detach();
  }

 private:
  std::shared_ptr<CancelGuard> guard_;
  std::vector<std::pair<Context, OneShotEvent::CallbackId>> regs_;
};

void ApplyDeadline(const Context& ctx, grpc::ClientContext& client) {
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - Context::Clock::now();
    client.set_deadline(std::chrono::system_clock::now() +
                        std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
}

// HandlerOnly hides a completion handler's cancellation slot from the
// Resumer's type-erased handler, which would otherwise take the slot over.
template <typename H>
struct HandlerOnly {
  using executor_type = asio::associated_executor_t<H>;
  executor_type get_executor() const noexcept { return asio::get_associated_executor(handler); }
  template <typename... Args>
  void operator()(Args&&... args) {
    std::move(handler)(std::forward<Args>(args)...);
  }
  H handler;
};

// AwaitCall waits, like async::Await, for a result that a gRPC thread hands
// over through the Resumer; the completion runs on the awaiting coroutine's
// executor. When the awaiting task is cancelled (its task group stops), the
// guarded gRPC call is cancelled, which ends the wait.
template <typename T, typename Start>
asio::awaitable<T> AwaitCall(std::shared_ptr<CancelGuard> guard, Start start) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [guard = std::move(guard), start = std::move(start)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.assign([guard](asio::cancellation_type) { guard->Cancel(); });
        }
        start(async::Resumer<T>::From(HandlerOnly<decltype(handler)>{std::move(handler)}));
      },
      asio::use_awaitable);
}

// Whatever holds a channel (a stub, or a ClientContext once its call has
// started) is released on the coroutine's loop, never on one of gRPC's
// callback threads: when the last channel of the process goes away, gRPC
// shuts down and frees the completion queue that those very threads poll,
// and a callback thread that does it goes on polling the freed queue.

// Runs one unary call through the callback API of gRPC and resumes the
// calling coroutine on its executor with the status. The caller's context,
// the client's closing and the task's cancellation cancel the call.
template <typename Resp, typename Start>
asio::awaitable<grpc::Status> CallUnary(const Context& ctx, const Context& closed, Resp& response, Start start) {
  struct Call {
    grpc::ClientContext context;
    Resp response;
  };
  // gRPC's reference to the call comes back with the status, so that it is
  // dropped on the loop and not in gRPC's thread after the callback.
  struct Finished {
    grpc::Status status;
    std::shared_ptr<Call> call;
  };
  auto call = std::make_shared<Call>();
  ApplyDeadline(ctx, call->context);
  auto guard = std::make_shared<CancelGuard>(&call->context);
  CancelBinding binding(guard, {&ctx, &closed});
  Finished finished = co_await AwaitCall<Finished>(guard, [&](async::Resumer<Finished> resume) {
    // gRPC wants a copyable callback; it is called exactly once.
    auto shared = std::make_shared<async::Resumer<Finished>>(std::move(resume));
    MarkHandedToLibrary(call.get());
    start(&call->context, &call->response, [keep = call, shared](grpc::Status status) mutable {
      MarkTakenFromLibrary(keep.get());
      (*shared)(Finished{std::move(status), std::move(keep)});
    });
  });
  binding.Release();
  response = std::move(call->response);
  co_return std::move(finished.status);
}

Error StatusError(const grpc::Status& status) {
  switch (status.error_code()) {
    case grpc::StatusCode::CANCELLED:
      return Error("context canceled", kErrCanceled);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return Error("context deadline exceeded", kErrDeadlineExceeded);
    default:
      return Error("rpc error: code = " + std::to_string(static_cast<int>(status.error_code())) +
                   " desc = " + status.error_message());
  }
}

class WatchReactor;
// The end of a watch stream, with gRPC's reference to the stream when it
// comes back to the loop along with the status.
struct WatchDone {
  grpc::Status status;
  std::shared_ptr<WatchReactor> self;
};

// Streams whose coroutine went away before gRPC was done with them (an
// exception from a watcher, its task cancelled, its loop destroyed). gRPC
// hands them over here when it is done, and the next call of any client
// frees them on its loop: never on gRPC's thread, and never by posting to
// a loop that may be gone. What is left at exit is not freed (gRPC itself
// may be gone by then).
class Graveyard {
 public:
  static void Bury(std::shared_ptr<WatchReactor> reactor) {
    auto& g = get();
    std::lock_guard lock(g.mu_);
    g.dead_.push_back(std::move(reactor));
  }
  // Frees what was buried, on the calling thread (a loop).
  static void Clear() {
    auto& g = get();
    std::vector<std::shared_ptr<WatchReactor>> dead;
    {
      std::lock_guard lock(g.mu_);
      dead.swap(g.dead_);
    }
  }

 private:
  static Graveyard& get() {
    static auto* graveyard = new Graveyard();
    return *graveyard;
  }
  std::mutex mu_;
  std::vector<std::shared_ptr<WatchReactor>> dead_;
};

// One watch stream. It keeps itself alive while gRPC uses it (from Start
// to OnDone) and hands that reference back to the loop at the end (through
// WhenDone), so that it is freed there. A coroutine that goes away before
// abandons it: gRPC's reference then goes to the graveyard. Every read and
// the end of the stream are handed to the coroutine through a Resumer;
// each is resumed exactly once (gRPC reports every started read, and
// OnDone comes once, after the hold is released).
class WatchReactor : public grpc::ClientBidiReactor<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>,
                     public std::enable_shared_from_this<WatchReactor> {
 public:
  explicit WatchReactor(std::shared_ptr<grpc::Channel> channel)
      : stub(etcdserverpb::Watch::NewStub(std::move(channel))) {}

  // Starts the call with the create request and the first read, whose
  // result goes to firstRead. The hold keeps the stream open between reads
  // until Release.
  void Start(async::Resumer<bool> firstRead) {
    {
      std::lock_guard lock(mu_);
      self_ = shared_from_this();
      read_.emplace(std::move(firstRead));
    }
    MarkHandedToLibrary(this);
    stub->async()->Watch(&context, this);
    AddHold();
    held_ = true;
    StartWrite(&request);
    StartRead(&response);
    StartCall();
  }

  // Reads the next response into `response`.
  void Read(async::Resumer<bool> resume) {
    {
      std::lock_guard lock(mu_);
      read_.emplace(std::move(resume));
    }
    MarkHandedToLibrary(this);
    StartRead(&response);
  }

  // Lets the stream end once the server or a cancellation ends it.
  void Release() {
    if (!std::exchange(held_, false)) return;
    MarkHandedToLibrary(this);
    RemoveHold();
  }

  // WhenDone resumes with the stream's status, and gRPC's reference, once
  // gRPC is done with it.
  void WhenDone(async::Resumer<WatchDone> resume) {
    WatchDone done;
    {
      std::lock_guard lock(mu_);
      if (!done_) {
        doneWaiter_.emplace(std::move(resume));
        return;
      }
      done = WatchDone{status_, std::move(self_)};
    }
    resume(std::move(done));
  }

  // Abandon is the watching coroutine going away without waiting for the
  // end: the stream is cancelled, and freed by whoever is last (here, on
  // the thread that drops the coroutine, or later from the graveyard).
  void Abandon() {
    MarkHandedToLibrary(this);
    context.TryCancel();
    Release();
    std::shared_ptr<WatchReactor> self;
    {
      std::lock_guard lock(mu_);
      abandoned_ = true;
      if (done_) self = std::move(self_);
    }
  }

  void OnReadDone(bool ok) override {
    MarkTakenFromLibrary(this);
    std::optional<async::Resumer<bool>> resume;
    {
      std::lock_guard lock(mu_);
      resume.swap(read_);
    }
    if (resume) (*resume)(ok);
  }
  void OnWriteDone(bool) override { MarkTakenFromLibrary(this); }
  void OnDone(const grpc::Status& status) override {
    MarkTakenFromLibrary(this);
    // The loop may free this object as soon as it learns that gRPC is done
    // with it, so only locals are used once the lock is left.
    std::optional<async::Resumer<WatchDone>> resume;
    std::shared_ptr<WatchReactor> self;
    bool abandoned;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      status_ = status;
      abandoned = abandoned_;
      if (doneWaiter_ || abandoned) {
        resume.swap(doneWaiter_);
        self = std::move(self_);
      }
      // Otherwise WhenDone takes the status and the reference.
    }
    if (resume) {
      (*resume)(WatchDone{status, std::move(self)});
    } else if (self) {
      Graveyard::Bury(std::move(self));
    }
  }

  std::unique_ptr<etcdserverpb::Watch::Stub> stub;
  grpc::ClientContext context;
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchResponse response;

 private:
  bool held_ = false;  // the watching coroutine's loop only
  // gRPC's headers bring their own GUARDED_BY: the fields below mu_ are
  // guarded by it.
  std::mutex mu_;
  std::shared_ptr<WatchReactor> self_;
  std::optional<async::Resumer<bool>> read_;
  std::optional<async::Resumer<WatchDone>> doneWaiter_;
  bool done_ = false;
  bool abandoned_ = false;
  grpc::Status status_;
};

// Abandons a watch stream that its coroutine leaves before its end (an
// exception from a watcher, its task cancelled). Nothing here waits.
class WatchStreamGuard {
 public:
  explicit WatchStreamGuard(WatchReactor& reactor) : reactor_(reactor) {}
  ~WatchStreamGuard() {
    if (!finished_) reactor_.Abandon();
  }
  void Finished() { finished_ = true; }

 private:
  WatchReactor& reactor_;
  bool finished_ = false;
};

struct Endpoint {
  std::string url;
  std::string target;
  std::shared_ptr<grpc::Channel> channel;
};

class EtcdClient final : public Client, public std::enable_shared_from_this<EtcdClient> {
 public:
  // Every call ends when ctx (the owner's) ends or the client is closed.
  EtcdClient(asio::any_io_executor executor, const Context& ctx, std::shared_ptr<grpc::ChannelCredentials> creds,
             std::chrono::milliseconds dialTimeout)
      : executor_(std::move(executor)),
        logger_(ctx.LoggerPtr()),
        creds_(std::move(creds)),
        dialTimeout_(dialTimeout),
        closed_(ctx.WithCancel()) {}

  ~EtcdClient() override {
    closed_.Cancel();
    Graveyard::Clear();
  }

  void SetEndpoints(const std::vector<std::string>& urls) {
    std::lock_guard lock(mu_);
    std::vector<Endpoint> next;
    for (const auto& url : urls) {
      auto existing = std::find_if(endpoints_.begin(), endpoints_.end(), [&](const Endpoint& e) { return e.url == url; });
      if (existing != endpoints_.end()) {
        next.push_back(*existing);
        continue;
      }
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 1000);
      args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(dialTimeout_.count()));
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 8000);
      args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
      args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
      Endpoint e{url, EndpointTarget(url), nullptr};
      e.channel = grpc::CreateCustomChannel(e.target, creds_, args);
      next.push_back(std::move(e));
    }
    std::string active = active_ < endpoints_.size() ? endpoints_[active_].url : std::string();
    endpoints_ = std::move(next);
    active_ = 0;
    for (size_t i = 0; i < endpoints_.size(); ++i) {
      if (endpoints_[i].url == active) active_ = i;
    }
  }

  void AddListener(std::shared_ptr<ClientListener> listener) override {
    {
      std::lock_guard lock(mu_);
      listeners_.insert(listener);
    }
    if (IsConfigured()) {
      asio::post(executor_, [self = shared_from_this(), listener] { listener->EtcdClientCreated(*self); });
    }
  }

  void RemoveListener(const std::shared_ptr<ClientListener>& listener) override {
    std::lock_guard lock(mu_);
    listeners_.erase(listener);
  }

  void NotifyCreated() {
    std::lock_guard lock(mu_);
    for (const auto& l : listeners_) l->EtcdClientCreated(*this);
  }

  Status Close() override {
    closed_.Cancel();
    Graveyard::Clear();
    std::lock_guard lock(mu_);
    endpoints_.clear();
    return Ok();
  }

  bool IsConfigured() const override {
    std::lock_guard lock(mu_);
    return !endpoints_.empty();
  }

  std::vector<std::string> Endpoints() const override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : endpoints_) out.push_back(e.url);
    return out;
  }

  std::optional<BackendServerInfoEtcd> GetServerInfoEtcd() override {
    std::lock_guard lock(mu_);
    if (endpoints_.empty()) return std::nullopt;
    BackendServerInfoEtcd info;
    for (const auto& e : endpoints_) info.Endpoints.push_back(e.url);
    const auto& active = endpoints_[active_];
    info.Active = active.target;
    info.Connected = active.channel->GetState(false) == GRPC_CHANNEL_READY;
    return info;
  }

  // A running call keeps the client alive, so that a client may be dropped
  // while calls still run: Close (or their contexts) ends them.
  asio::awaitable<Result<GetResponse>> Get(Context ctx, std::string key, GetOptions options) override {
    return get(shared_from_this(), std::move(ctx), std::move(key), options);
  }

  asio::awaitable<Status> WaitForConnection(Context ctx) override {
    return waitForConnection(shared_from_this(), std::move(ctx));
  }

  asio::awaitable<WatchResult> Watch(Context ctx, std::string key, int64_t rev, std::shared_ptr<ClientWatcher> watcher,
                                     WatchOptions options) override {
    return watch(shared_from_this(), std::move(ctx), std::move(key), rev, std::move(watcher), options);
  }

  asio::awaitable<void> KeepWatching(Context ctx, std::string key, int64_t rev, std::shared_ptr<ClientWatcher> watcher,
                                     WatchOptions options) override {
    return keepWatching(shared_from_this(), std::move(ctx), std::move(key), rev, std::move(watcher), options);
  }

 private:
  static inline const std::string kEmpty;

  asio::awaitable<Result<GetResponse>> get(std::shared_ptr<EtcdClient> /*self*/, Context ctx, std::string key,
                                           GetOptions options) {
    Graveyard::Clear();
    auto endpoint = current();
    if (!endpoint) co_return Error("no etcd endpoints configured");
    etcdserverpb::RangeRequest request;
    request.set_key(key);
    if (options.prefix) request.set_range_end(PrefixRangeEnd(key));
    request.set_revision(options.revision);
    request.set_limit(options.limit);
    request.set_keys_only(options.keysOnly);
    request.set_count_only(options.countOnly);
    request.set_serializable(options.serializable);
    auto stub = etcdserverpb::KV::NewStub(endpoint->channel);
    etcdserverpb::RangeResponse response;
    auto op = CallUnary(ctx, closed_, response, [&](grpc::ClientContext* c, auto* resp, auto done) {
      stub->async()->Range(c, &request, resp, std::move(done));
    });
    auto status = co_await std::move(op);
    if (!status.ok()) {
      failed(*endpoint, status);
      if (auto err = ctx.Err()) co_return *err;
      co_return StatusError(status);
    }
    GetResponse out;
    out.revision = response.header().revision();
    out.more = response.more();
    out.count = response.count();
    out.kvs.reserve(response.kvs_size());
    for (auto& kv : *response.mutable_kvs()) {
      out.kvs.push_back(KeyValue{std::move(*kv.mutable_key()), std::move(*kv.mutable_value()), kv.create_revision(),
                                 kv.mod_revision(), kv.version(), kv.lease()});
    }
    co_return out;
  }

  asio::awaitable<Status> waitForConnection(std::shared_ptr<EtcdClient> /*self*/, Context ctx) {
    Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
    while (true) {
      if (auto err = ctx.Err()) co_return *err;
      if (closed_.Done()) co_return Error("etcd client closed", kErrCanceled);
      auto op = sync(ctx);
      auto status = co_await std::move(op);
      if (status.ok()) {
        LOGF(*logger_, "Client synced, using endpoints %s", FormatList(Endpoints()).c_str());
        co_return Ok();
      }
      if (status.error().Is(kErrCanceled)) co_return status;
      auto wait = FormatDuration(backoff.Current());
      if (status.error().Is(kErrDeadlineExceeded)) {
        LOGF(*logger_, "Timeout waiting for etcd client to connect to the cluster, retry in %s", wait.c_str());
      } else {
        LOGF(*logger_, "Could not sync etcd client with the cluster, retry in %s: %s", wait.c_str(),
             status.error().c_str());
      }
      co_await SleepFor(ctx, closed_, backoff.Current());
      backoff.Advance();
    }
  }

  asio::awaitable<WatchResult> watch(std::shared_ptr<EtcdClient> /*self*/, Context ctx, std::string key, int64_t rev,
                                     std::shared_ptr<ClientWatcher> watcher, WatchOptions options) {
    LOGF(*logger_, "Wait for leader and start watching on %s (rev=%lld)", key.c_str(), static_cast<long long>(rev));
    auto endpoint = current();
    if (!endpoint) co_return WatchResult{rev, Error("no etcd endpoints configured")};
    if (ctx.Done() || closed_.Done()) co_return WatchResult{rev, Ok()};

    Graveyard::Clear();
    auto reactor = std::make_shared<WatchReactor>(endpoint->channel);
    reactor->context.AddMetadata("hasleader", "true");
    auto* create = reactor->request.mutable_create_request();
    create->set_key(key);
    if (options.prefix) create->set_range_end(PrefixRangeEnd(key));
    create->set_start_revision(rev);
    create->set_prev_kv(true);
    auto guard = std::make_shared<CancelGuard>(&reactor->context);
    CancelBinding binding(guard, {&ctx, &closed_});
    WatchStreamGuard streamGuard(*reactor);

    std::optional<Error> failure;
    bool created = false;
    bool ok = co_await AwaitCall<bool>(guard, [&](async::Resumer<bool> resume) { reactor->Start(std::move(resume)); });
    while (ok) {
      const auto& response = reactor->response;
      if (response.canceled() || response.compact_revision() != 0) {
        std::string reason = response.cancel_reason();
        if (response.compact_revision() != 0) {
          reason = "mvcc: required revision has been compacted (compact revision " +
                   std::to_string(response.compact_revision()) + ")";
        } else if (reason.empty()) {
          reason = "watch canceled by the server";
        }
        failure = Error("etcdserver: " + reason);
        break;
      }
      if (response.created()) {
        if (!created) {
          created = true;
          LOGF(*logger_, "Watch created for %s", key.c_str());
          watcher->EtcdWatchCreated(*this, key);
        }
      } else {
        rev = response.header().revision();
        for (const auto& event : response.events()) {
          const auto& kv = event.kv();
          const std::string& prev = event.has_prev_kv() ? event.prev_kv().value() : kEmpty;
          switch (event.type()) {
            case mvccpb::Event::PUT:
              watcher->EtcdKeyUpdated(*this, kv.key(), kv.value(), prev);
              break;
            case mvccpb::Event::DELETE:
              watcher->EtcdKeyDeleted(*this, kv.key(), prev);
              break;
            default:
              LOGF(*logger_, "Unsupported watch event %s %s -> %s", mvccpb::Event::EventType_Name(event.type()).c_str(),
                   log::Quote(kv.key()).c_str(), log::Quote(kv.value()).c_str());
          }
        }
        rev++;
      }
      ok = co_await AwaitCall<bool>(guard, [&](async::Resumer<bool> resume) { reactor->Read(std::move(resume)); });
    }

    // End the stream and wait until gRPC is done with it; gRPC's reference
    // comes back here and the stream is freed on this loop.
    reactor->context.TryCancel();
    binding.Release();
    reactor->Release();
    WatchDone done = co_await async::Await<WatchDone>(
        [&](async::Resumer<WatchDone> resume) { reactor->WhenDone(std::move(resume)); });
    streamGuard.Finished();
    const grpc::Status final = std::move(done.status);
    done.self.reset();
    reactor.reset();
    if (failure) co_return WatchResult{rev, *failure};
    if (ctx.Done() || closed_.Done()) co_return WatchResult{rev, Ok()};
    if (final.ok()) co_return WatchResult{rev, Ok()};  // closed by the server
    failed(*endpoint, final);
    co_return WatchResult{rev, StatusError(final)};
  }

  asio::awaitable<void> keepWatching(std::shared_ptr<EtcdClient> self, Context ctx, std::string key, int64_t rev,
                                     std::shared_ptr<ClientWatcher> watcher, WatchOptions options) {
    Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(8));
    while (!ctx.Done() && !closed_.Done()) {
      auto op = watch(self, ctx, key, rev, watcher, options);
      auto result = co_await std::move(op);
      if (ctx.Done() || closed_.Done()) break;
      auto wait = FormatDuration(backoff.Current());
      if (!result.status.ok()) {
        LOGF(*logger_, "Error processing watch for %s (%s), retry in %s", key.c_str(), result.status.error().c_str(),
             wait.c_str());
      } else if (result.nextRevision == rev) {
        LOGF(*logger_, "Processing watch for %s interrupted, retry in %s", key.c_str(), wait.c_str());
      } else {
        backoff.Reset();
        rev = result.nextRevision;
        continue;
      }
      if (result.nextRevision != rev) {
        // Progress was made before the failure: retry soon.
        backoff.Reset();
        rev = result.nextRevision;
      }
      co_await SleepFor(ctx, closed_, backoff.Current());
      backoff.Advance();
    }
  }

  std::optional<Endpoint> current() const {
    std::lock_guard lock(mu_);
    if (endpoints_.empty()) return std::nullopt;
    return endpoints_[active_ % endpoints_.size()];
  }

  // After a failure that looks like a connection problem, the next call
  // uses the next endpoint.
  void failed(const Endpoint& endpoint, const grpc::Status& status) {
    if (status.error_code() != grpc::StatusCode::UNAVAILABLE &&
        status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
      return;
    }
    std::lock_guard lock(mu_);
    if (endpoints_.size() > 1 && endpoints_[active_].url == endpoint.url) active_ = (active_ + 1) % endpoints_.size();
  }

  // Replaces the endpoints with the client URLs of the cluster's members.
  asio::awaitable<Status> sync(const Context& parent) {
    auto ctx = parent.WithTimeout(co_await asio::this_coro::executor, std::chrono::seconds(1));
    auto endpoint = current();
    if (!endpoint) co_return Error("no etcd endpoints configured");
    auto stub = etcdserverpb::Cluster::NewStub(endpoint->channel);
    etcdserverpb::MemberListRequest request;
    etcdserverpb::MemberListResponse response;
    auto op = CallUnary(ctx, closed_, response, [&](grpc::ClientContext* c, auto* resp, auto done) {
      c->set_wait_for_ready(true);
      stub->async()->MemberList(c, &request, resp, std::move(done));
    });
    auto status = co_await std::move(op);
    if (!status.ok()) {
      failed(*endpoint, status);
      if (auto err = ctx.Err()) co_return *err;  // the parent's, or the 1 s deadline
      co_return StatusError(status);
    }
    std::vector<std::string> urls;
    for (const auto& member : response.members()) {
      if (member.islearner()) continue;
      for (const auto& url : member.clienturls()) {
        if (std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
      }
    }
    if (!urls.empty()) SetEndpoints(urls);
    co_return Ok();
  }

  asio::any_io_executor executor_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<grpc::ChannelCredentials> creds_;
  std::chrono::milliseconds dialTimeout_;
  Context closed_;

  mutable std::mutex mu_;
  std::set<std::shared_ptr<ClientListener>> listeners_;
  std::vector<Endpoint> endpoints_;
  size_t active_ = 0;
};

}  // namespace

ClientSettings ReadClientSettings(log::Logger& logger, const OptionGetter& get, std::string_view compatSection) {
  auto value = [&](std::string_view option) {
    std::string v = Trim(get("etcd", option));
    if (v.empty() && !compatSection.empty()) {
      v = Trim(get(compatSection, option));
      if (!v.empty()) {
        std::string opt(option), sec(compatSection);
        LOGF(logger, "WARNING: Configuring etcd option \"%s\" in section \"%s\" is deprecated, use section \"etcd\" instead",
             opt.c_str(), sec.c_str());
      }
    }
    return v;
  };
  ClientSettings s;
  std::string endpoints = value("endpoints");
  std::string_view rest = endpoints;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string piece = Trim(rest.substr(0, comma));
    if (!piece.empty()) s.endpoints.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  if (s.endpoints.empty()) {
    s.discoverySrv = value("discoverysrv");
    if (!s.discoverySrv.empty()) s.discoveryService = value("discoveryservice");
  }
  s.clientKey = value("clientkey");
  s.clientCert = value("clientcert");
  s.caCert = value("cacert");
  s.logLevel = Trim(get("etcd", "loglevel"));
  return s;
}

Result<std::vector<SrvRecord>> SystemSrvLookup(const std::string& name) {
  struct __res_state state {};
  if (res_ninit(&state) != 0) return Error("lookup " + name + ": could not initialise the resolver");
  std::vector<unsigned char> answer(65536);
  int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
  if (len < 0) {
    res_nclose(&state);
    return Error("lookup " + name + ": no such host");
  }
  std::vector<SrvRecord> records;
  ns_msg msg;
  if (ns_initparse(answer.data(), len, &msg) == 0) {
    for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
      ns_rr rr;
      if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_srv || ns_rr_rdlen(rr) < 7) continue;
      const unsigned char* rdata = ns_rr_rdata(rr);
      SrvRecord rec;
      rec.port = static_cast<uint16_t>((rdata[4] << 8) | rdata[5]);
      char target[NS_MAXDNAME];
      if (dn_expand(ns_msg_base(msg), ns_msg_end(msg), rdata + 6, target, sizeof(target)) < 0) continue;
      rec.target = target;
      records.push_back(std::move(rec));
    }
  }
  res_nclose(&state);
  if (records.empty()) return Error("lookup " + name + ": no such host");
  return records;
}

Result<std::vector<std::string>> DiscoverEndpoints(const std::string& domain, const std::string& serviceName,
                                                   const SrvLookupFunc& lookup) {
  std::vector<std::string> urls;
  std::optional<Error> lastError;
  for (const char* scheme : {"https", "http"}) {
    std::string service = "etcd-client";
    if (std::string_view(scheme) == "https") service += "-ssl";
    if (!serviceName.empty()) service += "-" + serviceName;
    auto records = lookup("_" + service + "._tcp." + domain);
    if (!records) {
      lastError = records.error();
      continue;
    }
    for (const auto& r : *records) {
      std::string host = r.target;
      if (!host.empty() && host.back() == '.') host.pop_back();
      urls.push_back(std::string(scheme) + "://" + host + ":" + std::to_string(r.port));
    }
  }
  if (urls.empty()) return lastError ? *lastError : Error("no SRV records found");
  return urls;
}

Result<std::shared_ptr<Client>> NewClient(asio::any_io_executor executor, const Context& ctx,
                                          const ClientSettings& settings, ClientOptions options) {
  log::Logger& logger = ctx.Logger();
  std::vector<std::string> endpoints = settings.endpoints;
  if (endpoints.empty() && !settings.discoverySrv.empty()) {
    auto lookup = options.srvLookup ? options.srvLookup : SrvLookupFunc(SystemSrvLookup);
    auto discovered = DiscoverEndpoints(settings.discoverySrv, settings.discoveryService, lookup);
    if (!discovered) {
      return Error::Wrap("could not discover etcd endpoints for " + settings.discoverySrv + ": ", discovered.error());
    }
    endpoints = std::move(*discovered);
  }
  if (endpoints.empty()) {
    return std::shared_ptr<Client>(
        std::make_shared<EtcdClient>(executor, ctx, grpc::InsecureChannelCredentials(), options.dialTimeout));
  }

  if (!settings.logLevel.empty()) {
    auto level = ParseLogLevel(settings.logLevel);
    if (!level) return Error::Wrap("unsupported etcd log level " + settings.logLevel + ": ", level.error());
    gpr_set_log_verbosity(*level);
  }

  std::shared_ptr<grpc::ChannelCredentials> creds = grpc::InsecureChannelCredentials();
  if (!settings.clientKey.empty() && !settings.clientCert.empty() && !settings.caCert.empty()) {
    auto key = ReadFile(settings.clientKey);
    auto cert = key ? ReadFile(settings.clientCert) : Result<std::string>(key.error());
    auto ca = cert ? ReadFile(settings.caCert) : Result<std::string>(cert.error());
    Status check = ca ? CheckTLSMaterial(*key, *cert, *ca) : Status(ca.error());
    if (!check.ok()) return Error::Wrap("could not setup etcd TLS configuration: ", check.error());
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *ca;
    ssl.pem_private_key = *key;
    ssl.pem_cert_chain = *cert;
    creds = grpc::SslCredentials(ssl);
  }

  auto client = std::make_shared<EtcdClient>(executor, ctx, creds, options.dialTimeout);
  client->SetEndpoints(endpoints);
  LOGF(logger, "Using etcd endpoints %s", FormatList(endpoints).c_str());
  client->NotifyCreated();
  return std::shared_ptr<Client>(client);
}

Result<std::shared_ptr<Client>> NewClientFromConfig(asio::any_io_executor executor, const Context& ctx,
                                                    const OptionGetter& get, std::string_view compatSection,
                                                    ClientOptions options) {
  return NewClient(std::move(executor), ctx, ReadClientSettings(ctx.Logger(), get, compatSection), std::move(options));
}

Result<std::shared_ptr<Client>> NewClient(asio::any_io_executor executor, const Context& ctx,
                                          const config::Config& config, std::string_view compatSection,
                                          ClientOptions options) {
  OptionGetter get = [&config](std::string_view section, std::string_view option) {
    auto value = config::GetStringOptionWithEnv(config, section, option);
    return value.ok() ? *value : std::string();
  };
  return NewClientFromConfig(std::move(executor), ctx, get, compatSection, std::move(options));
}

}  // namespace signaling::etcd

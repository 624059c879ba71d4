/*
 * Serves the signaling RPCs on gRPC's callback API and moves the work from gRPC's threads to
 * coroutines on the hub's executor. A unary call gets a self-deleting reactor and a handler
 * coroutine; a proxied session gets a ServerStream that turns read, write and done callbacks into
 * awaitable results. The coroutines belong to one task group and their contexts derive from the
 * server's, so shutdown can stop them together. Calls that need the hub are refused until SetHub
 * has run. Shutdown drains gRPC first, then the tasks, then the streams left in the graveyard.
 */
#include "grpc/server.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <grpcpp/grpcpp.h>
#include <openssl/sha.h>

#include "async/blocking_pool.h"
#include "dns/monitor.h"
#include "grpc/call.h"
#include "grpc/metrics.h"
#include "internal/strings.h"
#include "proto/grpc/backend.grpc.pb.h"
#include "proto/grpc/internal.grpc.pb.h"
#include "proto/grpc/sessions.grpc.pb.h"
#include "proto/grpc/sfu.grpc.pb.h"
#include "session/random.h"
#include "session/session_id.h"

namespace signaling::grpc {

namespace asio = boost::asio;
using ::grpc::StatusCode;

// The code attached here is what LookupSessionId tests to answer NOT_FOUND instead of passing the
// error on.
Error UnknownRoomSessionIdError() { return Error("unknown room session id", kErrUnknownRoomSessionId); }

// Hashes random text, host name and process id into 64 lowercase hex digits, so the id is new on
// each call and does not show the host name.
std::string NewServerId() {
  char host[256] = {};
  std::string hostname;
  // One byte less than the buffer is offered: the last one stays zero and ends the string even if
  // a long name was cut without a terminator.
  if (::gethostname(host, sizeof(host) - 1) == 0) hostname = host;
  if (hostname.empty()) hostname = session::RandomString(8);
  std::string text = session::RandomString(32) + "-" + hostname + "-" + std::to_string(::getpid());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string hex;
  hex.reserve(2 * sizeof(digest));
  for (unsigned char c : digest) {
    // Two digits and the terminating zero. The format pads, so a byte of 10 becomes "0a" and the
    // length of the id stays fixed.
    char buf[3];
    std::snprintf(buf, sizeof(buf), "%02x", c);
    hex += buf;
  }
  return hex;
}

namespace {

::grpc::Status NotFound(std::string message) { return ::grpc::Status(StatusCode::NOT_FOUND, std::move(message)); }
::grpc::Status InvalidArgument(std::string message) {
  return ::grpc::Status(StatusCode::INVALID_ARGUMENT, std::move(message));
}

// A URL of a request: none when empty (the compatibility backend).
Result<std::optional<boost::urls::url>> ParseBackendUrl(const std::string& text) {
  if (text.empty()) return std::optional<boost::urls::url>();
  // A URI reference may also be relative, so a successful parse does not mean that the URL has a
  // scheme or a host.
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return Error("invalid url");
  return std::optional<boost::urls::url>(boost::urls::url(*parsed));
}

// The distinct backends of a list of URLs, in order; a status for the
// first URL that does not parse or names no backend.
Result<std::vector<backend::BackendPtr>> BackendsOf(ServerHub& hub, const std::vector<std::string>& urls) {
  std::vector<backend::BackendPtr> backends;
  for (const auto& text : urls) {
    auto url = ParseBackendUrl(text);
    if (!url) return StatusError(StatusCode::INVALID_ARGUMENT, "invalid url");
    auto backend = hub.GetBackend(*url);
    if (!backend) return StatusError(StatusCode::NOT_FOUND, "no such backend");
    // Two URLs can name the same backend. For URLs that resolve to A, B, A the result is A, B, so
    // callers do not collect the data of A twice.
    if (std::find(backends.begin(), backends.end(), backend) == backends.end()) backends.push_back(backend);
  }
  return backends;
}

// Log text only: the entries "a" and "b" give "[a b]", an empty list gives "[]".
std::string FormatList(const std::vector<std::string>& list) { return "[" + Join(list, " ") + "]"; }

// A unary call: cancelled when the peer goes away, finished from the loop
// that served it, deleted by gRPC when it is done.
class UnaryReactor final : public ::grpc::ServerUnaryReactor {
 public:
  explicit UnaryReactor(Context ctx) : ctx_(std::move(ctx)) {}
  void OnCancel() override {
    // A reference of its own, as ServerStream::OnCancel explains.
    Context ctx = ctx_;
    ctx.Cancel();
  }
  void OnDone() override { delete this; }
  const Context& Ctx() const { return ctx_; }

 private:
  const Context ctx_;
};

// Finishes a call exactly once, also when its coroutine unwinds early (its
// task was cancelled).
class FinishOnce {
 public:
  explicit FinishOnce(::grpc::ServerUnaryReactor* reactor) : reactor_(reactor) {}
  // Finish leaves reactor_ null, so this sends a status only if the coroutine ended without one,
  // be it by cancellation or by an exception.
  ~FinishOnce() {
    if (reactor_) reactor_->Finish(::grpc::Status(StatusCode::CANCELLED, "server is closing"));
  }
  void Finish(::grpc::Status status) {
    // The reactor may be gone as soon as Finish returns.
    std::exchange(reactor_, nullptr)->Finish(std::move(status));
  }

 private:
  ::grpc::ServerUnaryReactor* reactor_;
};

// The two clocks have different epochs, so the time left is carried over rather than the time
// point. A deadline 5 s ahead becomes the context clock's now plus 5 s; one already past stays in
// the past.
Context::Clock::time_point SteadyDeadline(std::chrono::system_clock::time_point deadline) {
  auto left = deadline - std::chrono::system_clock::now();
  return Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(left);
}

}  // namespace

// --------------------------------------------------------------------------
// The stream of one proxied session.

class ServerStream final : public ::grpc::ServerBidiReactor<::grpc::ClientSessionMessage, ::grpc::ServerSessionMessage>,
                           public ProxySessionStream,
                           public std::enable_shared_from_this<ServerStream> {
 public:
  // No reference to itself is taken here, because shared_from_this works only once a shared_ptr
  // owns the object; Hold must follow before gRPC can call OnDone.
  ServerStream(::grpc::CallbackServerContext* context, Context ctx, Metadata metadata)
      : context_(context), ctx_(std::move(ctx)), metadata_(std::move(metadata)) {}

  // Holds gRPC's reference until OnDone.
  void Hold() {
    std::lock_guard lock(mu_);
    // This cycle keeps the stream alive while gRPC has a bare pointer to it. It is broken by
    // FinishAndWait, or by Abandon together with OnDone.
    self_ = shared_from_this();
  }

  const Metadata& GetMetadata() const override { return metadata_; }
  const Context& Ctx() const override { return ctx_; }

  // Waits for one message: a message on success, an empty optional at the end of the stream, an
  // error when the call was cancelled. A second Read must not start before the first has returned,
  // since both would use request_ and read_.
  asio::awaitable<Result<std::optional<::grpc::ClientSessionMessage>>> Read() override {
    auto self = shared_from_this();
    // Once Finish was called no further read is started; the caller sees the same result as at the
    // end of the stream.
    if (finished_.load()) co_return std::optional<::grpc::ClientSessionMessage>();
    // TryCancel makes gRPC complete the pending read with ok false, so OnReadDone still runs and
    // the stored resumer is used up.
    bool ok = co_await AwaitCall<bool>([self] { self->context_->TryCancel(); },
                                       [&](async::Resumer<bool> resume) {
                                         {
                                           std::lock_guard lock(mu_);
                                           // Stored before StartRead, because OnReadDone may run
                                           // on another thread before StartRead has even returned
                                           // and must find the resumer.
                                           read_.emplace(std::move(resume));
                                         }
                                         MarkHandedToLibrary(this);
                                         StartRead(&request_);
                                       });
    if (!ok) {
      // gRPC reports the client's normal end of writing and a broken call alike as false; the flag
      // set by OnCancel tells them apart.
      if (cancelled_.load()) co_return Error("context canceled", kErrCanceled);
      co_return std::optional<::grpc::ClientSessionMessage>();
    }
    co_return std::optional<::grpc::ClientSessionMessage>(std::move(request_));
  }

  // Completes when gRPC has taken the message or the write failed. Like Read it allows one
  // operation at a time, though a Send may overlap a Read because each has its own buffer and
  // resumer.
  asio::awaitable<Status> Send(::grpc::ServerSessionMessage message) override {
    auto self = shared_from_this();
    if (finished_.load()) co_return Error("stream is closed");
    // StartWrite keeps a pointer to the message until OnWriteDone, so it lives in the stream and
    // not in the coroutine's frame.
    response_ = std::move(message);
    bool ok = co_await AwaitCall<bool>([self] { self->context_->TryCancel(); },
                                       [&](async::Resumer<bool> resume) {
                                         {
                                           std::lock_guard lock(mu_);
                                           write_.emplace(std::move(resume));
                                         }
                                         MarkHandedToLibrary(this);
                                         StartWrite(&response_);
                                       });
    if (!ok) co_return Error(cancelled_.load() ? "context canceled" : "stream is broken");
    co_return Ok();
  }

  // Finish ends the call with the status and waits until gRPC is done with
  // it; gRPC's reference comes back here and is dropped on this loop.
  asio::awaitable<void> FinishAndWait(::grpc::Status status) {
    // gRPC accepts one Finish per call. The exchange lets whichever of FinishAndWait and Abandon
    // comes first send its status; the other one's status is dropped.
    if (!finished_.exchange(true)) {
      MarkHandedToLibrary(this);
      Finish(std::move(status));
    }
    std::shared_ptr<ServerStream> ref = co_await async::Await<std::shared_ptr<ServerStream>>(
        [this](async::Resumer<std::shared_ptr<ServerStream>> resume) {
          std::shared_ptr<ServerStream> ref;
          {
            std::lock_guard lock(mu_);
            // Checked under the same lock in which OnDone sets done_, so no wake-up is lost:
            // either OnDone finds the waiter and resumes it, or it ran earlier and left self_ to
            // be taken here.
            if (!done_) {
              doneWaiter_.emplace(std::move(resume));
              return;
            }
            // Moved out under the lock but passed on below after leaving it, so the resumed code
            // does not run with mu_ held.
            ref = std::move(self_);
          }
          resume(std::move(ref));
        });
    // The caller needs a reference of its own: without one, this could free the stream while its
    // member coroutine is still running.
    ref.reset();
  }

  void Cancel() { context_->TryCancel(); }

  // Abandon is the serving coroutine going away early: the call is
  // cancelled and finished, and gRPC's reference goes to the graveyard.
  void Abandon(::grpc::Status status = ::grpc::Status(StatusCode::CANCELLED, "server is closing")) {
    if (!finished_.exchange(true)) {
      MarkHandedToLibrary(this);
      Finish(std::move(status));
    }
    std::lock_guard lock(mu_);
    abandoned_ = true;
    // OnDone came first and found neither a waiter nor this flag, so it left self_ in place. In
    // the other order OnDone sees abandoned_ and buries the stream itself. The caller must hold a
    // reference, since mu_ is unlocked after this line.
    if (done_ && self_) Graveyard::Bury(std::move(self_));
  }

  void OnReadDone(bool ok) override {
    MarkTakenFromLibrary(this);
    std::optional<async::Resumer<bool>> resume;
    {
      std::lock_guard lock(mu_);
      // The slot is emptied before the coroutine resumes, so that its next Read can store a new
      // resumer; resuming outside the lock keeps that Read from blocking on mu_.
      resume.swap(read_);
    }
    if (resume) (*resume)(ok);
  }
  // Mirrors OnReadDone for the write slot; ok is false when the message could not be sent.
  void OnWriteDone(bool ok) override {
    MarkTakenFromLibrary(this);
    std::optional<async::Resumer<bool>> resume;
    {
      std::lock_guard lock(mu_);
      resume.swap(write_);
    }
    if (resume) (*resume)(ok);
  }
  void OnCancel() override {
    // gRPC runs this before OnDone, but orders the two with atomics of its
    // own that the race detector does not see. References held for the
    // time of the call make the order visible: whoever frees the stream or
    // its context drops the last reference after these.
    auto self = shared_from_this();
    Context ctx = ctx_;
    // Set before the context is cancelled, so a coroutine woken by the context already finds the
    // flag and reports a cancellation rather than an end of stream.
    cancelled_.store(true);
    ctx.Cancel();
  }
  void OnDone() override {
    MarkTakenFromLibrary(this);
    // The loop may free this object as soon as it has the reference, so
    // only locals are used once the lock is left.
    std::optional<async::Resumer<std::shared_ptr<ServerStream>>> resume;
    std::shared_ptr<ServerStream> self;
    {
      std::lock_guard lock(mu_);
      done_ = true;
      // With neither a waiter nor an abandoned stream the reference stays in self_, and the
      // serving coroutine collects it later through FinishAndWait or Abandon.
      if (doneWaiter_ || abandoned_) {
        resume.swap(doneWaiter_);
        self = std::move(self_);
      }
    }
    // A waiter takes precedence over the graveyard: it drops the reference on its own loop.
    if (resume) {
      (*resume)(std::move(self));
    } else if (self) {
      Graveyard::Bury(std::move(self));
    }
  }

 private:
  ::grpc::CallbackServerContext* const context_;
  const Context ctx_;
  const Metadata metadata_;
  // One read and one write at a time, each by its own coroutine.
  ::grpc::ClientSessionMessage request_;
  ::grpc::ServerSessionMessage response_;
  // Set by whoever calls gRPC's Finish; from then on Read and Send start nothing new.
  std::atomic<bool> finished_{false};
  // Set by OnCancel; it picks the error that a failed read or write reports and stops nothing by
  // itself.
  std::atomic<bool> cancelled_{false};
  // Guards self_, the three resumers, done_ and abandoned_, which gRPC's threads and the serving
  // coroutine both touch. The message buffers are not under it: they pass to gRPC with a start
  // call and come back with the matching callback.
  std::mutex mu_;
  // The stream's reference to itself on gRPC's behalf; null before Hold and after it was handed
  // on.
  std::shared_ptr<ServerStream> self_;
  std::optional<async::Resumer<bool>> read_;
  std::optional<async::Resumer<bool>> write_;
  // Filled by FinishAndWait when it gets there before OnDone; it carries self_ to the waiting
  // coroutine.
  std::optional<async::Resumer<std::shared_ptr<ServerStream>>> doneWaiter_;
  // True once OnDone has run, after which gRPC makes no more callbacks on this stream.
  bool done_ = false;
  bool abandoned_ = false;
};

// Abandons a stream whose serving coroutine leaves before it finished.
class StreamGuard {
 public:
  explicit StreamGuard(std::shared_ptr<ServerStream> stream) : stream_(std::move(stream)) {}
  // Runs also when the coroutine frame is destroyed while suspended, which is why the cleanup sits
  // in a destructor that waits for nothing.
  ~StreamGuard() {
    if (!stream_) return;
    // Pending reads and writes end with the cancellation.
    stream_->Cancel();
    stream_->Abandon();
  }
  // To be called after FinishAndWait has returned; the destructor then has no stream to cancel.
  void Finished() { stream_.reset(); }

 private:
  std::shared_ptr<ServerStream> stream_;
};

// --------------------------------------------------------------------------
// The services.

class Server::Impl {
 public:
  // The services receive a reference to this object before it is fully built, which is fine as
  // long as their constructors just store it.
  explicit Impl(Server& server) : server_(server), backend_(*this), internal_(*this), mcu_(*this), sessions_(*this) {}

  // gRPC keeps these bare pointers after registration, so the Impl has to outlive the gRPC server
  // that was built with them.
  std::vector<::grpc::Service*> Services() { return {&backend_, &internal_, &mcu_, &sessions_}; }

  using Handler = std::function<asio::awaitable<::grpc::Status>(ServerHub* hub, const Context& ctx)>;

  // Unary hands the call to a coroutine of the server's group on the hub's
  // executor (or the server's own when no hub is needed); request and
  // response stay valid until the call is finished.
  ::grpc::ServerUnaryReactor* Unary(const char* method, ::grpc::CallbackServerContext* context, bool needsHub,
                                    Handler handler) {
    // Counted before the checks below, so refused calls are part of the total.
    ServerCallsTotal().WithLabelValues(method)->Inc();
    auto* reactor = new UnaryReactor(server_.ctx_.WithCancel());
    // Loaded once and passed on to the coroutine: the call keeps this hub and its executor alive
    // and stays with them even if SetHub installs another pair meanwhile.
    auto hub = server_.hub_.load();
    if (needsHub && !hub) {
      reactor->Finish(::grpc::Status(StatusCode::UNAVAILABLE, "server is not ready"));
      // A refused call still returns its reactor, since gRPC has to deliver the status through it
      // and then calls OnDone, which deletes it.
      return reactor;
    }
    auto executor = needsHub ? hub->executor : server_.executor_;
    std::optional<Context::Clock::time_point> deadline;
    // gRPC reports a call without a deadline as the largest time point; the optional then stays
    // empty and no timer is set up.
    if (context->deadline() != std::chrono::system_clock::time_point::max()) {
      deadline = SteadyDeadline(context->deadline());
    }
    bool spawned = server_.tasks_->Spawn(executor, serveUnary(reactor, hub, deadline, std::move(handler)));
    // A coroutine that was not spawned has not entered its body, so no FinishOnce exists there and
    // this is the single Finish.
    if (!spawned) reactor->Finish(::grpc::Status(StatusCode::UNAVAILABLE, "server is closing"));
    return reactor;
  }

  ::grpc::ServerBidiReactor<::grpc::ClientSessionMessage, ::grpc::ServerSessionMessage>* ProxySession(
      ::grpc::CallbackServerContext* context) {
    ServerCallsTotal().WithLabelValues("ProxySession")->Inc();
    ProxySessionStream::Metadata metadata;
    bool found = false;
    // The session's data arrives as call metadata, before the first message. If a key is repeated,
    // the last value wins, and the order of the entries does not matter.
    for (const auto& [key, value] : context->client_metadata()) {
      std::string name(key.data(), key.size());
      // The cast to unsigned char matters: tolower is undefined for negative values, which plain
      // char can have for bytes above 127.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string text(value.data(), value.size());
      if (name == "sessionid") {
        metadata.sessionId = std::move(text);
      } else if (name == "remoteaddr") {
        metadata.remoteAddr = std::move(text);
      } else if (name == "country") {
        metadata.country = std::move(text);
      } else if (name == "useragent") {
        metadata.userAgent = std::move(text);
      } else {
        // Skips the found flag, so a call that carries just unrelated keys is refused. The key
        // "user-agent", for example, is not "useragent" and does not count.
        continue;
      }
      found = true;
    }
    auto stream = std::make_shared<ServerStream>(context, server_.ctx_.WithCancel(), std::move(metadata));
    // Must precede both outcomes below: once the stream is finished OnDone may come, and it
    // expects the reference in self_.
    stream->Hold();
    auto hub = server_.hub_.load();
    ::grpc::Status refusal;
    if (!found) {
      refusal = ::grpc::Status(StatusCode::INVALID_ARGUMENT, "no metadata provided");
    } else if (!hub) {
      refusal = ::grpc::Status(StatusCode::UNAVAILABLE, "server is not ready");
    } else if (server_.tasks_->Spawn(hub->executor, serveStream(stream, hub))) {
      // From here serveStream finishes the call. Returning a bare pointer is enough because self_
      // holds the stream.
      return stream.get();
    } else {
      refusal = ::grpc::Status(StatusCode::UNAVAILABLE, "server is closing");
    }
    // Nothing waits for the end: gRPC's reference goes to the graveyard.
    stream->Abandon(std::move(refusal));
    return stream.get();
  }

  Server& server_;

 private:
  asio::awaitable<void> serveUnary(UnaryReactor* reactor, std::shared_ptr<const HubRef> hub,
                                   std::optional<Context::Clock::time_point> deadline, Handler handler) {
    // Created first, so that leaving at one of the suspension points below, or through an
    // exception, still ends the call with a status.
    FinishOnce finish(reactor);
    // A copy, because the reactor may be deleted once the call is finished while this context
    // lives until the frame ends.
    Context ctx = reactor->Ctx();
    // Applied here and not in Unary because the deadline needs the executor on which the coroutine
    // runs.
    if (deadline) ctx = ctx.WithDeadline(co_await asio::this_coro::executor, *deadline);
    ::grpc::Status status = co_await handler(hub ? hub->hub.get() : nullptr, ctx);
    finish.Finish(std::move(status));
  }

  // Drives a proxied session from start to end: the hub reads and writes through the stream, its
  // result becomes the call's status, and the coroutine stays until gRPC has let go. The
  // parameters keep stream and hub alive meanwhile.
  asio::awaitable<void> serveStream(std::shared_ptr<ServerStream> stream, std::shared_ptr<const HubRef> hub) {
    StreamGuard guard(stream);
    Status result = co_await hub->hub->ProxySession(stream);
    ::grpc::Status status = result.ok() ? ::grpc::Status::OK : StatusFromError(result.error());
    co_await stream->FinishAndWait(std::move(status));
    // Reached only after gRPC's reference came back; on an earlier exit the guard cancels and
    // abandons the stream instead.
    guard.Finished();
  }

  class Backend final : public ::grpc::RpcBackend::CallbackService {
   public:
    explicit Backend(Impl& impl) : impl_(impl) {}
    ::grpc::ServerUnaryReactor* GetSessionCount(::grpc::CallbackServerContext* context,
                                                const ::grpc::GetSessionCountRequest* request,
                                                ::grpc::GetSessionCountReply* reply) override {
      // The metric label is "SessionCount", which differs from the method's name; the other
      // methods use their own name.
      return impl_.Unary("SessionCount", context, true, [request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        auto url = ParseBackendUrl(request->url());
        if (!url) co_return InvalidArgument("invalid url");
        auto backend = hub.GetBackend(*url);
        if (!backend) co_return NotFound("no such backend");
        reply->set_count(static_cast<uint32_t>(backend->Len()));
        co_return ::grpc::Status::OK;
      });
    }

   private:
    Impl& impl_;
  };

  class Internal final : public ::grpc::RpcInternal::CallbackService {
   public:
    explicit Internal(Impl& impl) : impl_(impl) {}
    ::grpc::ServerUnaryReactor* GetServerId(::grpc::CallbackServerContext* context, const ::grpc::GetServerIdRequest*,
                                            ::grpc::GetServerIdReply* reply) override {
      // The handler uses a reference to the server itself, not the hub, so this call is answered
      // before SetHub as well. The server id is an empty string until SetServerId has run.
      auto server = impl_.server_.shared_from_this();
      return impl_.Unary("GetServerId", context, false, [server, reply](ServerHub*, const Context&) -> asio::awaitable<::grpc::Status> {
        reply->set_serverid(server->ServerId());
        reply->set_version(server->version_);
        co_return ::grpc::Status::OK;
      });
    }

    ::grpc::ServerUnaryReactor* GetTransientData(::grpc::CallbackServerContext* context,
                                                 const ::grpc::GetTransientDataRequest* request,
                                                 ::grpc::GetTransientDataReply* reply) override {
      return impl_.Unary("GetTransientData", context, true, [request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        std::vector<std::string> urls(request->backendurls().begin(), request->backendurls().end());
        // A request without URLs asks for one backend, the one that GetBackend returns when it is
        // given no URL.
        if (urls.empty()) urls.emplace_back();
        auto backends = BackendsOf(hub, urls);
        if (!backends) co_return StatusFromError(backends.error());
        auto& entries = *reply->mutable_entries();
        for (const auto& backend : *backends) {
          auto data = hub.GetTransientEntries(request->roomid(), backend);
          // One backend without the room, or with an empty set of data, fails the whole call, even
          // if entries of an earlier backend were already collected.
          if (!data) co_return NotFound("no such room");
          if (data->empty()) co_return NotFound("room has no transient data");
          for (const auto& [key, entry] : *data) {
            ::grpc::GrpcTransientDataEntry out;
            try {
              out.set_value(boost::json::serialize(entry.value));
            } catch (const std::exception& e) {
              co_return ::grpc::Status(StatusCode::INTERNAL, std::string("error marshalling data: ") + e.what());
            }
            // A zero time point means that the entry does not expire, and the field is left unset.
            if (entry.expires.time_since_epoch().count() != 0) {
              // Sent as microseconds since the clock's epoch: a point 1.5 s after it becomes
              // 1500000.
              out.set_expires(std::chrono::duration_cast<std::chrono::microseconds>(entry.expires.time_since_epoch())
                                  .count());
            }
            // The reply is one map for the requested backends, so a key that occurs in several
            // keeps the value of the last one.
            entries[key] = std::move(out);
          }
        }
        co_return ::grpc::Status::OK;
      });
    }

   private:
    Impl& impl_;
  };

  class Mcu final : public ::grpc::RpcMcu::CallbackService {
   public:
    explicit Mcu(Impl& impl) : impl_(impl) {}
    ::grpc::ServerUnaryReactor* GetPublisherId(::grpc::CallbackServerContext* context,
                                               const ::grpc::GetPublisherIdRequest* request,
                                               ::grpc::GetPublisherIdReply* reply) override {
      // Copied into the handler, which runs later on the hub's executor and so needs nothing from
      // this object.
      auto logger = impl_.server_.logger_;
      return impl_.Unary("GetPublisherId", context, true, [logger, request, reply](ServerHub* hubp, const Context& ctx) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        LOGF(*logger, "Get %s publisher id for session %s", request->streamtype().c_str(), request->sessionid().c_str());
        // The lookup may suspend, so it gets the call's context, which carries the client's
        // deadline and is cancelled when the client goes away.
        auto result = co_await hub.GetPublisherIdForSessionId(ctx, request->sessionid(), request->streamtype());
        if (!result) co_return StatusFromError(result.error());
        *reply = std::move(*result);
        co_return ::grpc::Status::OK;
      });
    }

   private:
    Impl& impl_;
  };

  class Sessions final : public ::grpc::RpcSessions::CallbackService {
   public:
    explicit Sessions(Impl& impl) : impl_(impl) {}

    ::grpc::ServerUnaryReactor* LookupResumeId(::grpc::CallbackServerContext* context,
                                               const ::grpc::LookupResumeIdRequest* request,
                                               ::grpc::LookupResumeIdReply* reply) override {
      auto logger = impl_.server_.logger_;
      return impl_.Unary("LookupResumeId", context, true, [logger, request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        // The resume id is a credential: only its fingerprint is logged.
        LOGF(*logger, "Lookup session for resume id #%s", session::Fingerprint(request->resumeid()).c_str());
        std::string sessionId = hub.GetSessionIdByResumeId(request->resumeid());
        // The hub signals an unknown resume id with an empty string rather than an error.
        if (sessionId.empty()) co_return NotFound("no such room session id");
        reply->set_sessionid(std::move(sessionId));
        co_return ::grpc::Status::OK;
      });
    }

    ::grpc::ServerUnaryReactor* LookupSessionId(::grpc::CallbackServerContext* context,
                                                const ::grpc::LookupSessionIdRequest* request,
                                                ::grpc::LookupSessionIdReply* reply) override {
      auto logger = impl_.server_.logger_;
      return impl_.Unary("LookupSessionId", context, true, [logger, request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        LOGF(*logger, "Lookup session id for room session id %s", request->roomsessionid().c_str());
        auto sessionId = hub.GetSessionIdByRoomSessionId(request->roomsessionid());
        // Just the one error code means that the id is unknown; other errors keep the status that
        // StatusFromError derives from them.
        if (!sessionId) {
          if (sessionId.error().Is(kErrUnknownRoomSessionId)) co_return NotFound("no such room session id");
          co_return StatusFromError(sessionId.error());
        }
        // The lookup doubles as a disconnect request when a reason is given. An empty session id
        // is a valid result and is returned as such, but there is nobody to disconnect.
        if (!sessionId->empty() && !request->disconnectreason().empty()) {
          hub.DisconnectSessionByRoomSessionId(*sessionId, request->roomsessionid(), request->disconnectreason());
        }
        // Moved last, because the disconnect above still needs the id.
        reply->set_sessionid(std::move(*sessionId));
        co_return ::grpc::Status::OK;
      });
    }

    ::grpc::ServerUnaryReactor* IsSessionInCall(::grpc::CallbackServerContext* context,
                                                const ::grpc::IsSessionInCallRequest* request,
                                                ::grpc::IsSessionInCallReply* reply) override {
      auto logger = impl_.server_.logger_;
      return impl_.Unary("IsSessionInCall", context, true, [logger, request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        LOGF(*logger, "Check if session %s is in call %s on %s", request->sessionid().c_str(),
             request->roomid().c_str(), request->backendurl().c_str());
        auto result = hub.IsSessionIdInCall(request->sessionid(), request->roomid(), request->backendurl());
        // An unknown session is an error, while a known session outside the call is a successful
        // reply with incall false.
        if (!result.found) co_return NotFound("no such session id");
        reply->set_incall(result.inCall);
        co_return ::grpc::Status::OK;
      });
    }

    ::grpc::ServerUnaryReactor* GetInternalSessions(::grpc::CallbackServerContext* context,
                                                    const ::grpc::GetInternalSessionsRequest* request,
                                                    ::grpc::GetInternalSessionsReply* reply) override {
      auto logger = impl_.server_.logger_;
      return impl_.Unary("GetInternalSessions", context, true, [logger, request, reply](ServerHub* hubp, const Context&) -> asio::awaitable<::grpc::Status> {
        ServerHub& hub = *hubp;
        std::vector<std::string> urls(request->backendurls().begin(), request->backendurls().end());
        LOGF(*logger, "Get internal sessions from %s on %s (fallback %s)", request->roomid().c_str(),
             FormatList(urls).c_str(), request->backendurl().c_str());
        // The single URL counts only if the list is empty. With backendurls "a" and "b" and
        // backendurl "c", the backends of "a" and "b" are asked and "c" is ignored.
        if (urls.empty()) urls.push_back(request->backendurl());  // empty: the compatibility backend
        auto backends = BackendsOf(hub, urls);
        if (!backends) co_return StatusFromError(backends.error());
        for (const auto& backend : *backends) {
          auto sessions = hub.GetInternalSessions(request->roomid(), backend);
          // As with the transient data, a room missing on one backend fails the request as a
          // whole.
          if (!sessions) co_return NotFound("no such room");
          // The entries are appended, so the reply joins the sessions of the requested backends in
          // their order.
          for (auto& s : sessions->internalSessions) *reply->add_internalsessions() = std::move(s);
          for (auto& s : sessions->virtualSessions) *reply->add_virtualsessions() = std::move(s);
        }
        co_return ::grpc::Status::OK;
      });
    }

    ::grpc::ServerBidiReactor<::grpc::ClientSessionMessage, ::grpc::ServerSessionMessage>* ProxySession(
        ::grpc::CallbackServerContext* context) override {
      return impl_.ProxySession(context);
    }

   private:
    Impl& impl_;
  };

  Backend backend_;
  Internal internal_;
  Mcu mcu_;
  Sessions sessions_;
};

// --------------------------------------------------------------------------

Server::Server(asio::any_io_executor executor, const Context& ctx, std::string version)
    : executor_(std::move(executor)),
      ctx_(ctx.WithCancel()),
      logger_(ctx.LoggerPtr()),
      version_(std::move(version)),
      tasks_(async::TaskGroup::Create(logger_, "grpc server")) {
  // ServerId dereferences the pointer without a check, so it must hold a string from the start.
  serverId_.store(std::make_shared<const std::string>());
}

Server::~Server() {
  // Close shut gRPC's server down; without it, its destructor does so.
  ctx_.Cancel();
  // A destructor cannot await the tasks, so they are just told to stop; shutdown is the path that
  // waits for them.
  tasks_->Stop();
  if (credentials_) credentials_->Close();
}

// Checks the configuration step by step and starts listening last. The failures after the
// credentials were loaded close them before returning, so their files are no longer watched.
Result<std::shared_ptr<Server>> Server::Create(asio::any_io_executor executor, const Context& ctx,
                                               const config::Config& config, std::string version) {
  std::shared_ptr<Server> server(new Server(std::move(executor), ctx, std::move(version)));
  auto listen = config::GetStringOptionWithEnv(config, "grpc", "listen");
  std::string address = listen.ok() ? std::string(TrimSpace(*listen)) : std::string();
  auto credentials = ServerCredentials::Create(server->executor_, server->logger_, ReadServerTlsFiles(config));
  if (!credentials) return credentials.error();
  server->credentials_ = *credentials;
  server->impl_ = std::make_unique<Impl>(*server);
  // Without an address the object exists but does not listen: server_ stays null, Run returns at
  // once and shutdown skips gRPC. The credentials were loaded before, so bad files are reported
  // even then.
  if (address.empty()) return server;

  // gRPC does not say why it could not bind: a socket bound for a moment
  // does.
  std::string host, port;
  // An address that does not split into host and port skips these checks and is left for gRPC to
  // judge.
  if (dns::SplitHostPort(address, host, port)) {
    boost::system::error_code ec;
    // A host name instead of an IP address sets ec, and the trial bind below is skipped because
    // nothing is resolved here.
    auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
    unsigned short number = 0;
    auto [end, parsed] = std::from_chars(port.data(), port.data() + port.size(), number);
    // Both tests are needed: "70000" does not fit the 16-bit number and sets an error, while "50a"
    // parses as 50 but stops before the end. An empty port is an error too.
    if (parsed != std::errc() || end != port.data() + port.size()) {
      server->credentials_->Close();
      return Error("could not create GRPC listener " + address + ": invalid port " + log::Quote(port));
    }
    // Port 0 asks the system for a free port, so a trial bind would say nothing about the port
    // that gRPC gets.
    if (!ec && number != 0) {
      // The context is not run, since the calls below are synchronous. The acceptor closes its
      // socket at the end of this block, before gRPC binds the same address.
      asio::io_context probe;
      asio::ip::tcp::acceptor acceptor(probe);
      asio::ip::tcp::endpoint endpoint(ip, number);
      acceptor.open(endpoint.protocol(), ec);
      // Lets the trial bind succeed while old connections of a previous process linger on the
      // port.
      if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
      if (!ec) acceptor.bind(endpoint, ec);
      if (ec) {
        server->credentials_->Close();
        return Error("could not create GRPC listener " + address + ": listen tcp " + address + ": bind: " +
                     ec.message());
      }
    }
  }
  ::grpc::ServerBuilder builder;
  // gRPC writes the bound port to port_ during BuildAndStart, so port_ must stay at this address
  // until then.
  builder.AddListeningPort(address, server->credentials_->Get(), &server->port_);
  for (auto* service : server->impl_->Services()) builder.RegisterService(service);
  server->server_ = builder.BuildAndStart();
  // The port is tested as well, because it stays 0 when the address could not be bound.
  if (!server->server_ || server->port_ == 0) {
    server->credentials_->Close();
    return Error("could not create GRPC listener " + address + ": could not bind the address");
  }
  LOGF(*server->logger_, "GRPC server listening on %s", address.c_str());
  return server;
}

void Server::SetHub(std::shared_ptr<ServerHub> hub, asio::any_io_executor executor) {
  // Hub and executor are published as one object, so a call arriving during the switch sees a
  // matching pair.
  hub_.store(std::make_shared<const HubRef>(HubRef{std::move(hub), std::move(executor)}));
}

void Server::SetServerId(std::string serverId) {
  serverId_.store(std::make_shared<const std::string>(std::move(serverId)));
}

// The loaded pointer lives until the string is copied, so a SetServerId at the same time cannot
// free it underneath.
std::string Server::ServerId() const { return *serverId_.load(); }

asio::awaitable<void> Server::Run() {
  // Without a listener there is nothing to wait for; otherwise this returns at the end of
  // shutdown.
  if (!server_) co_return;
  co_await closed_->Wait();
}

// Gives running calls up to 10 seconds to finish before gRPC cancels them.
asio::awaitable<void> Server::Close() { co_await shutdown(std::chrono::seconds(10)); }

// A grace of zero makes shutdown cancel the calls before gRPC is asked to stop.
asio::awaitable<void> Server::CloseUnclean() { co_await shutdown(std::chrono::milliseconds(0)); }

asio::awaitable<void> Server::shutdown(std::chrono::milliseconds grace) {
  // The first caller does the work and later ones wait for its end, so their grace has no effect:
  // CloseUnclean during a running Close does not shorten it.
  if (closing_.exchange(true)) {
    co_await closed_->Wait();
    co_return;
  }
  // Keeps the server alive over the waits below even if the caller drops its reference.
  auto self = shared_from_this();
  // With a grace period the tasks have to go on, since the running calls are theirs to finish.
  // Without one they are stopped first, so that their calls end quickly.
  if (grace.count() == 0) {
    ctx_.Cancel();
    tasks_->Stop();
  }
  if (server_) {
    // Shutdown blocks until every call has finished, and the calls finish
    // on the loops: it runs on a thread of its own.
    ::grpc::Server* server = server_.get();
    // Declared outside the awaited function, so that the thread object survives the suspension and
    // can be joined afterwards.
    std::thread thread;
    co_await async::Await<bool>([&](async::Resumer<bool> resume) {
      thread = std::thread([server, grace, resume = std::move(resume)]() mutable {
        // At the deadline gRPC cancels the calls still running, but Shutdown returns only after
        // they are done. The loops must therefore stay free to run meanwhile.
        server->Shutdown(std::chrono::system_clock::now() + grace);
        resume(true);
      });
    });
    // The thread has nothing left to do after resuming this coroutine, so the join hardly blocks
    // the loop.
    thread.join();
  }
  // Needed after a graceful stop, where nothing was cancelled yet; for a grace of zero it repeats
  // the calls above.
  ctx_.Cancel();
  tasks_->Stop();
  co_await tasks_->Wait();
  // Follows the wait for the tasks, because a coroutine that unwinds can still bury its stream
  // through StreamGuard.
  Graveyard::Clear();
  server_.reset();
  if (credentials_) credentials_->Close();
  // Comes last, so that Run and the other closers continue only once the server has been taken
  // down.
  closed_->Set();
}

}  // namespace signaling::grpc

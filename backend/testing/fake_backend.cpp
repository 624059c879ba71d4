/*
 * Runs a small HTTP or HTTPS server for tests on a loopback port, records the requests it receives
 * and gives scripted or built-in answers. Start() prepares listener and router before it launches
 * the thread that runs the io_context; from then on serve() handles requests on that thread while
 * tests call setters and getters from theirs. mu_ guards the state both sides change; serve()
 * copies what it needs under the lock and releases it before calling a handler, so handlers may
 * call back into the object.
 */
#include "backend/testing/fake_backend.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "backend/checksum.h"

namespace signaling::backend::testing {

namespace asio = boost::asio;

// data is inserted verbatim, so it must already be serialized JSON. Only 200 counts as success:
// OcsEnvelope("{}", 403) gives
// {"ocs":{"meta":{"status":"failure","statuscode":403,"message":""},"data":{}}}.
std::string FakeBackend::OcsEnvelope(std::string_view data, int statusCode) {
  std::string out = R"({"ocs":{"meta":{"status":")";
  out += statusCode == 200 ? "ok" : "failure";
  out += R"(","statuscode":)" + std::to_string(statusCode) + R"(,"message":""},"data":)";
  out.append(data);
  out += "}}";
  return out;
}

Result<std::unique_ptr<FakeBackend>> FakeBackend::Start(Options options) {
  std::unique_ptr<FakeBackend> fake(new FakeBackend());
  fake->options_ = std::move(options);
  std::shared_ptr<asio::ssl::context> tls;
  if (!fake->options_.certFile.empty() && !fake->options_.keyFile.empty()) {
    auto loaded = http::LoadServerTls(fake->options_.certFile, fake->options_.keyFile);
    if (!loaded) return loaded.error();
    tls = *loaded;
    fake->tls_ = true;
  }
  auto listener = http::Listener::Create(fake->io_, "127.0.0.1:0", tls);
  if (!listener) return listener.error();
  fake->listener_ = *listener;
  fake->port_ = fake->listener_->Port();
  auto router = std::make_shared<http::Router>();
  FakeBackend* self = fake.get();
  // The raw pointer stays valid because moving the unique_ptr does not move the object, and the
  // destructor joins the thread before the members go away.
  router->HandlePrefix("/", [self](http::Exchange& ex) { return self->serve(ex); });
  auto server = std::make_shared<http::HttpServer>(router, http::ServerOptions{}, log::StdLoggerPtr());
  asio::co_spawn(fake->io_, fake->listener_->Serve(server), asio::detached);
  // Without the guard, run() would return whenever the io_context had no work left.
  fake->work_.emplace(fake->io_.get_executor());
  // Started last: serve() reads options_ without a lock, which works because nothing writes it
  // after this point.
  fake->thread_ = std::thread([self] { self->io_.run(); });
  return fake;
}

FakeBackend::~FakeBackend() {
  asio::post(io_, [l = listener_] { (void)l->Close(); });
  work_.reset();
  io_.stop();
  // serve() uses the members through a plain pointer, so the thread has to end before they are
  // destroyed. thread_ is not joinable when Start() returned early with an error.
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::Url(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) + "/";
}

void FakeBackend::SetHandler(const std::string& type, Handler handler) {
  std::lock_guard lock(mu_);
  handlers_[type] = std::move(handler);
}

void FakeBackend::SetRawHandler(RawHandler handler) {
  std::lock_guard lock(mu_);
  raw_ = std::move(handler);
}

void FakeBackend::SetCapabilities(std::vector<std::string> features, boost::json::object config,
                                  std::string cacheControl, std::string etag) {
  boost::json::object entry;
  boost::json::array list;
  for (auto& f : features) list.emplace_back(f);
  entry["features"] = std::move(list);
  if (!config.empty()) entry["config"] = std::move(config);
  SetCapabilitiesEntry(boost::json::value(std::move(entry)), std::move(cacheControl), std::move(etag));
}

// Only std::nullopt removes "parlix" from the document; an optional holding a JSON null still
// writes "parlix":null. The three values change under one lock and serve() copies them under one
// lock, so an entry is not paired with the ETag of another call.
void FakeBackend::SetCapabilitiesEntry(std::optional<boost::json::value> entry, std::string cacheControl,
                                       std::string etag) {
  std::lock_guard lock(mu_);
  capsEntry_ = std::move(entry);
  cacheControl_ = std::move(cacheControl);
  etag_ = std::move(etag);
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeBackend::SignalingRequests() const {
  std::vector<RecordedRequest> out;
  // Requests() takes mu_ itself, so this method must not hold it. Rejected requests match too, as
  // only the target is looked at.
  for (auto& r : Requests()) {
    if (r.target.find("/signaling/backend") != std::string::npos) out.push_back(r);
  }
  return out;
}

// Counts the requests that reached the built-in answer, including those answered with 304 or 400.
// Requests a raw handler has answered appear in Requests() but not here.
size_t FakeBackend::CapabilitiesRequests() const {
  std::lock_guard lock(mu_);
  return capabilitiesRequests_;
}

void FakeBackend::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
  capabilitiesRequests_ = 0;
}

namespace {

BackendClientResponse DefaultAnswer(const BackendClientRequest& request) {
  BackendClientResponse r;
  r.type = request.type;
  if (request.type == "auth") {
    auto& auth = r.auth.emplace();
    auth.version = std::string(kBackendVersion);
    std::string userId = "anonymous";
    if (request.auth && !request.auth->params.empty()) {
      boost::system::error_code ec;
      auto params = boost::json::parse(request.auth->params.view(), ec);
      if (!ec && params.is_object()) {
        if (auto* u = params.as_object().if_contains("userid"); u && u->is_string()) {
          userId = std::string(u->as_string());
        }
      }
    }
    // "anonymous" doubles as the marker for no user: params {"userid":"alice"} give user id
    // "user-alice" and display name "alice", while missing or unreadable params give an empty user
    // id and display name "anonymous".
    auth.userId = userId == "anonymous" ? std::string() : "user-" + userId;
    auth.user = RawJson(R"({"displayname":")" + userId + R"("})");
  } else if (request.type == "room" && request.room) {
    auto& room = r.room.emplace();
    room.version = std::string(kBackendVersion);
    room.roomId = request.room->roomId;
    room.properties = RawJson("{}");
  } else if (request.type == "ping" && request.ping) {
    r.ping.emplace(BackendClientRingResponse{std::string(kBackendVersion), request.ping->roomId});
  } else if (request.type == "session" && request.session) {
    r.session.emplace(BackendClientSessionResponse{std::string(kBackendVersion), request.session->roomId});
  } else {
    // Also reached by a room, ping or session request that lacks its own part. serve() still sends
    // this error with HTTP status 200.
    r.type = "error";
    r.error = api::NewError("invalid_request", "Unsupported request type.");
  }
  return r;
}

}  // namespace

asio::awaitable<void> FakeBackend::serve(http::Exchange& ex) {
  RecordedRequest rec;
  rec.method = std::string(ex.request.method_string());
  rec.target = std::string(ex.request.target());
  for (const auto& field : ex.request) {
    std::string name(field.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rec.headers[name] = std::string(field.value());
  }
  rec.body = ex.request.body();
  rec.signatureValid = ValidateBackendChecksum(ex.request, rec.body, options_.secret);
  RawHandler raw;
  {
    std::lock_guard lock(mu_);
    // Recorded before any answer goes out, so a client that has its reply finds the request in
    // Requests().
    requests_.push_back(rec);
    raw = raw_;
  }
  if (raw && co_await raw(ex)) co_return;

  std::string path = rec.target.substr(0, rec.target.find('?'));
  if (path.ends_with("/ocs/v2.php/cloud/capabilities")) {
    std::optional<boost::json::value> entry;
    std::string cacheControl, etag;
    {
      std::lock_guard lock(mu_);
      ++capabilitiesRequests_;
      entry = capsEntry_;
      cacheControl = cacheControl_;
      etag = etag_;
    }
    if (rec.Header("ocs-apirequest") != "true") {
      ex.Reply(http::HttpStatus::bad_request, "missing OCS-APIRequest");
      co_return;
    }
    if (!cacheControl.empty()) ex.response.set("Cache-Control", cacheControl);
    if (!etag.empty()) ex.response.set("ETag", etag);
    // A plain string comparison: an If-None-Match with a list of tags does not match and gets the
    // full document.
    if (!etag.empty() && rec.Header("if-none-match") == etag) {
      ex.response.result(http::HttpStatus::not_modified);
      co_return;
    }
    boost::json::object apps;
    if (entry) apps["parlix"] = *entry;
    boost::json::object data{{"version", {{"major", 30}, {"minor", 0}, {"micro", 0}, {"string", "30.0.0"}}},
                             {"capabilities", std::move(apps)}};
    ex.Reply(http::HttpStatus::ok, OcsEnvelope(boost::json::serialize(data)), "application/json; charset=utf-8");
    co_return;
  }

  if (path.find("/ocs/v2.php/apps/parlix/api/") != std::string::npos && path.ends_with("/signaling/backend")) {
    if (ex.request.method() != http::Verb::post) {
      ex.Reply(http::HttpStatus::method_not_allowed, "method not allowed");
      co_return;
    }
    BackendClientResponse response;
    int status = 200;
    BackendClientRequest request;
    // The signature is checked before decoding, so a body that is both wrongly signed and
    // malformed gets 403, not 400. The status goes into the HTTP reply and the envelope alike.
    if (!rec.signatureValid) {
      status = 403;
      response.type = "error";
      response.error = api::NewError("invalid_request", "The request could not be authenticated.");
    } else if (auto st = api::DecodeJson(std::string_view(rec.body), request); !st) {
      status = 400;
      response.type = "error";
      response.error = api::NewError("invalid_request", "The request could not be decoded.");
    } else {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        if (auto it = handlers_.find(request.type); it != handlers_.end()) handler = it->second;
      }
      response = handler ? handler(request, rec) : DefaultAnswer(request);
    }
    ex.Reply(static_cast<http::HttpStatus>(status), OcsEnvelope(api::ToJson(response), status),
             "application/json; charset=utf-8");
    co_return;
  }
  ex.Reply(http::HttpStatus::not_found, "<html><body>Not found</body></html>", "text/html");
}

}  // namespace signaling::backend::testing

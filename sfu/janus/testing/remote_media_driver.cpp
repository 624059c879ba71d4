// remote_media_driver: drives the Janus SFU for a test of remote streams
// with real media. Two SFUs, one per Janus: a publisher on the first, its
// remote publisher and a remote subscriber on the second. The test speaks to
// it over standard input and output, one JSON object per line:
//
//   {"cmd":"start","a":URL,"b":URL,"host":H}  connect both SFUs; H is where
//                                             the first Janus forwards to
//   {"cmd":"publish","sdp":OFFER}   -> {"reply":"answer","sdp"}
//   {"cmd":"remote"}                -> {"reply":"remote","port","rtcp_port","streams"}
//   {"cmd":"subscribe"}             -> {"reply":"offer","sdp"}
//   {"cmd":"answer","sdp":ANSWER}   -> {"reply":"ok"}
//   {"cmd":"close"}                 -> {"reply":"closed","handles_a","handles_b",
//                                       "remotes_b","clients_b"}
// Failures answer {"reply":"error","error":TEXT}. Log lines go to standard
// error.

#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "async/loops.h"
#include "async/wait.h"
#include "config/config.h"
#include "internal/context.h"
#include "sfu/janus/janus_client.h"
#include "sfu/janus/janus_sfu.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace signaling;
using namespace signaling::sfu;
using signaling::sfu::janus::JanusSfu;

// Keeps reply lines whole should Emit be called from several threads.
std::mutex outMu;

// Writes the line with its newline in one call and flushes at once: standard output to a pipe is
// buffered, and the test would otherwise wait for a reply that is still in this process.
void Emit(const json::object& o) {
  std::lock_guard lock(outMu);
  std::string line = json::serialize(o);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Receives the SFU's callbacks and ignores the events, since the driver works only with the
// answers to its own requests. Its executor is the loop on which the commands run too.
class DriverListener : public Listener {
 public:
  explicit DriverListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  asio::any_io_executor ListenerExecutor() const override { return executor_; }
  // The descriptions carry every candidate of both sides.
  void OnIceCandidate(const std::shared_ptr<Client>&, const api::RawJson&) override {}
  void OnIceCompleted(const std::shared_ptr<Client>&) override {}
  void OnUpdateOffer(const std::shared_ptr<Client>&, const api::StringMap&) override {}
  std::string PublicId() const override { return "driver"; }
  void PublisherClosed(const std::shared_ptr<Publisher>&) override {}
  void SubscriberClosed(const std::shared_ptr<Subscriber>&) override {}
  void SubscriberSidUpdated(const std::shared_ptr<Subscriber>&) override {}

 private:
  asio::any_io_executor executor_;
};

// Controller makes the publisher on the first Janus forward to the second.
class Controller : public RemotePublisherController {
 public:
  Controller(std::shared_ptr<Publisher> publisher, std::string host)
      : publisher_(std::move(publisher)), host_(std::move(host)) {}
  // Called for the remote publisher on the second Janus; the streams come from the real publisher
  // on the first.
  asio::awaitable<Result<std::vector<PublisherStream>>> GetStreams(Context ctx) override {
    co_return co_await std::dynamic_pointer_cast<PublisherWithStreams>(publisher_)->GetStreams(ctx);
  }
  std::string PublisherId() const override { return publisher_->PublisherId(); }
  // The ports are those of the remote publisher on the second Janus, and host_ is the address at
  // which the first Janus reaches them.
  asio::awaitable<Status> StartPublishing(Context ctx, std::shared_ptr<RemotePublisherProperties> remote) override {
    co_return co_await std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher_)->PublishRemote(
        ctx, "driver-b", host_, remote->Port(), remote->RtcpPort());
  }
  // Uses the same id, host and ports as StartPublishing, so that it names the same forward.
  asio::awaitable<Status> StopPublishing(Context ctx, std::shared_ptr<RemotePublisherProperties> remote) override {
    co_return co_await std::dynamic_pointer_cast<RemoteAwarePublisher>(publisher_)->UnpublishRemote(
        ctx, "driver-b", host_, remote->Port(), remote->RtcpPort());
  }

 private:
  // Shared ownership keeps the publisher alive for as long as the controller may be asked to use
  // it.
  const std::shared_ptr<Publisher> publisher_;
  const std::string host_;
};

// Holds the state that one command leaves for the next, so the order matters: "start" sets a and
// b, "publish" needs a, "remote" needs b and the publisher, "subscribe" needs the remote
// publisher, and "answer" needs the subscriber.
struct Driver {
  explicit Driver(async::Loops& l) : loops(l) {}

  // Must stay ahead of listener, whose initializer uses it: members are initialized in the order
  // of declaration.
  async::Loops& loops;
  Context ctx = Context::Background();
  std::shared_ptr<DriverListener> listener = std::make_shared<DriverListener>(loops.At(1).get_executor());
  std::shared_ptr<JanusSfu> a, b;
  std::string host = "127.0.0.1";
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<RemotePublisher> remote;
  std::shared_ptr<RemoteSubscriber> subscriber;

  // Send hands a message to a client and returns its answer.
  asio::awaitable<Result<api::StringMap>> Send(std::shared_ptr<Client> client, std::string type, std::string sdp) {
    api::MessageClientMessageData data;
    data.type = type;
    // A request without a description, such as "requestoffer", goes out with no payload.
    if (!sdp.empty()) data.payload = json::object{{"type", type}, {"sdp", sdp}};
    if (auto st = data.CheckValid(); !st) co_return st.error();
    // Both objects are shared with the callback, so an answer that arrives after the wait has
    // timed out still writes to live memory, even though this coroutine is gone.
    auto answer = std::make_shared<std::optional<Result<api::StringMap>>>();
    auto got = std::make_shared<OneShotEvent>();
    client->SendMessage(ctx, {}, std::make_shared<api::MessageClientMessageData>(std::move(data)),
                        [answer, got](Result<api::StringMap> r) {
                          *answer = std::move(r);
                          got->Set();
                        });
    // Ends on the answer or after 30 seconds; the optional, still empty in the second case, tells
    // the two apart.
    co_await async::WaitAny({got}, async::Clock::now() + std::chrono::seconds(30));
    if (!*answer) co_return Error("no answer to " + type);
    co_return std::move(**answer);
  }

  // Creates and starts an SFU on the first loop with a minimal configuration; the URL is passed
  // separately and is not part of the [mcu] text.
  asio::awaitable<Result<std::shared_ptr<JanusSfu>>> NewSfu(std::string url) {
    auto cfg = config::Config::Parse("[mcu]\ntype = janus\n");
    if (!cfg) co_return cfg.error();
    auto sfu = co_await JanusSfu::Create(ctx, loops.At(0).get_executor(), url, *cfg);
    if (!sfu) co_return sfu.error();
    if (auto st = co_await (*sfu)->Start(ctx); !st) co_return st.error();
    co_return *sfu;
  }

  static json::object Failed(const Error& err) { return {{"reply", "error"}, {"error", err.Text()}}; }

  // Takes the command by value, so it lives in the coroutine frame and the reference held by the
  // text helper stays valid across each co_await.
  asio::awaitable<json::object> Handle(json::object cmd) {
    std::string name = cmd.contains("cmd") && cmd.at("cmd").is_string() ? std::string(cmd.at("cmd").as_string()) : "";
    // A missing key and a value that is not a string both read as empty text.
    auto text = [&cmd](const char* key) {
      return cmd.contains(key) && cmd.at(key).is_string() ? std::string(cmd.at(key).as_string()) : std::string();
    };
    if (name == "start") {
      if (!text("host").empty()) host = text("host");
      auto sa = co_await NewSfu(text("a"));
      if (!sa) co_return Failed(sa.error());
      auto sb = co_await NewSfu(text("b"));
      if (!sb) co_return Failed(sb.error());
      // Set only when both SFUs have started, so a failed start never replaces just one of the
      // pair.
      a = *sa;
      b = *sb;
      co_return json::object{{"reply", "ok"}};
    }
    if (name == "publish") {
      auto p = co_await a->NewPublisher(ctx, listener, "media-publisher", "sid-1", "video", {}, nullptr);
      if (!p) co_return Failed(p.error());
      // Stored before the offer is sent, so "close" can still close the publisher if the offer
      // fails.
      publisher = *p;
      auto answer = co_await Send(publisher, "offer", text("sdp"));
      if (!answer) co_return Failed(answer.error());
      co_return json::object{{"reply", "answer"}, {"sdp", answer->at("sdp")}};
    }
    if (name == "remote") {
      // The controller is the link between the two SFUs: through it the second one can ask for the
      // publisher's streams and have the first one forward media to its ports.
      auto r = co_await b->NewRemotePublisher(ctx, listener, std::make_shared<Controller>(publisher, host), "video");
      if (!r) co_return Failed(r.error());
      remote = *r;
      // Asks the publisher directly, to report the streams to the test; if this fails, the reply
      // carries an empty list and no error.
      auto streams = co_await std::dynamic_pointer_cast<PublisherWithStreams>(publisher)->GetStreams(ctx);
      json::value list = json::parse(streams ? api::ToJson(*streams) : "[]");
      co_return json::object{{"reply", "remote"}, {"port", remote->Port()}, {"rtcp_port", remote->RtcpPort()},
                             {"streams", list}};
    }
    if (name == "subscribe") {
      auto s = co_await b->NewRemoteSubscriber(ctx, listener, remote);
      if (!s) co_return Failed(s.error());
      subscriber = *s;
      // The roles are reversed here compared with "publish": the SFU makes the offer, and the test
      // returns its description with the later "answer" command.
      auto offer = co_await Send(subscriber, "requestoffer", "");
      if (!offer) co_return Failed(offer.error());
      co_return json::object{{"reply", "offer"}, {"sdp", offer->at("sdp")}};
    }
    if (name == "answer") {
      auto r = co_await Send(subscriber, "answer", text("sdp"));
      if (!r) co_return Failed(r.error());
      co_return json::object{{"reply", "ok"}};
    }
    if (name == "close") {
      // Closes in reverse order of creation, because the subscriber relies on the remote
      // publisher, and that one on the publisher. Parts that were never created are skipped, so
      // "close" works at any stage.
      if (subscriber) co_await subscriber->Close(ctx);
      if (remote) co_await remote->Close(ctx);
      if (publisher) co_await publisher->Close(ctx);
      json::object reply{{"reply", "closed"}};
      // Counted after the closes but before Stop, so the numbers show what the closes left behind.
      // An SFU without a gateway adds no key to the reply.
      for (auto [key, sfu] : {std::pair{"handles_a", a}, std::pair{"handles_b", b}}) {
        if (!sfu || !sfu->CurrentGateway()) continue;
        auto stats = co_await sfu->CurrentGateway()->Stats();
        reply[key] = stats.handles;
      }
      if (b) {
        reply["remotes_b"] = b->RemotePublisherCount();
        reply["clients_b"] = b->ClientCount();
      }
      if (a) co_await a->Stop();
      if (b) co_await b->Stop();
      co_return reply;
    }
    co_return Failed(Error("unknown command " + name));
  }
};

}  // namespace

// The main thread only reads commands and writes replies; the work runs on two loops, index 0 for
// the SFUs and index 1 for the listener and the commands.
int main() {
  async::Loops loops(2);
  // The loops need a thread of their own, because the main thread blocks on input and on the
  // result of each command.
  std::thread runner([&loops] { loops.Run(); });
  Driver driver(loops);
  std::string line;
  while (std::getline(std::cin, line)) {
    // With an error code, parse reports malformed input instead of throwing, so one bad line gets
    // an error reply and the driver reads on.
    boost::system::error_code ec;
    auto parsed = json::parse(line, ec);
    if (ec || !parsed.is_object()) {
      Emit({{"reply", "error"}, {"error", "not a JSON object"}});
      continue;
    }
    // Has to be worked out before the object is moved into Handle.
    bool closing = parsed.as_object().contains("cmd") && parsed.as_object().at("cmd") == "close";
    // One command at a time, on the listener's loop (the clients' owner);
    // the SFUs live on the first one.
    auto reply = asio::co_spawn(loops.At(1), driver.Handle(std::move(parsed.as_object())), asio::use_future).get();
    Emit(reply);
    if (closing) break;
  }
  // Reached after "close" or at the end of input. The loops are stopped first so that Run can
  // return, and the thread must be joined before its destructor runs.
  loops.Stop();
  runner.join();
  return 0;
}

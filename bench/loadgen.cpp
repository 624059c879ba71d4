// loadgen: whole-server load generator for the signaling server and for the
// bare relay server (bench/relay_server.cpp) that serves as its ceiling.
//
// One run measures one scenario against one target and prints one JSON line
// with the figures on standard output (progress goes to standard error):
//   1. start the target program (the server with a fake backend served from
//      this process, or the relay server);
//   2. open --sessions WebSocket connections from many loopback source
//      addresses (127.1.x.y), --concurrency at a time and at most
//      --connect-rate per second, each saying hello (server: version "2.0"
//      with a token signed by a key generated here, or version "1.0"
//      authenticated by the fake backend); figures: hellos per second and per
//      CPU second of the target, the target's resident memory per session;
//   3. with --room-size R: join the sessions to rooms of R participants;
//   4. with --rate: send messages at that total rate for --duration seconds
//      (to the room, the call, or the partner session) and measure delivered
//      messages per second and the delivery latency from the sender's
//      timestamp in the payload;
//   5. with --saturate: let each sender keep --window messages in flight for
//      --duration seconds; the delivered messages per second are the
//      throughput ceiling of the target;
//   6. with --resume other|same: drop each session's connection and resume
//      the session with its resume id on the next server (other) or on the
//      server that holds it (same), --concurrency at a time; figures:
//      resumes per second and per CPU second of the target, the latency
//      from the resume hello to its answer, resumes that failed or came back
//      with another session id, and one message to each resumed session
//      from the session before it, counted when delivered.
// The target is stopped at the end. Limits: RLIMIT_NOFILE is raised for
// this process and the target it starts.
//
// With --servers N (server target only) the target is N servers on the same
// NATS URL, each with its own port and configuration but the same session
// keys and the same fake backend, so that a session is valid cluster-wide.
// The servers are joined over gRPC: each listens on a port of its own on
// 127.0.0.1 and has the others as static targets, so that resume ids and
// sessions are looked up across servers; a run starts once every server
// has checked the others.
// Client i connects to server i mod N: the two peers of a call and
// consecutive members of a room are on different servers, so messages cross
// servers over NATS. CPU and resident memory are the sums over the servers.
// --nats-pid PID adds the CPU of that process (the nats-server) as separate
// figures.

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/json.hpp>

#include "backend/testing/fake_backend.h"
#include "client/upgrade.h"
#include "internal/ws/frame.h"
#include "internal/jwt.h"
#include "internal/strings.h"

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// ---------------------------------------------------------------- options

struct Options {
  std::string target = "server";  // "server" or "baseline"
  std::string serverBin;
  std::string relayBin;
  std::string scenario = "custom";
  std::string hello = "v2";  // "v2" or "v1"
  std::string alg = "ES256";
  std::string recipient = "room";  // "room", "call" or "session"
  std::string nats = "nats://loopback";
  std::string workDir;
  int sessions = 1000;
  int warmup = 0;  // sessions opened before the measured ones
  int concurrency = 256;
  double connectRate = 0;  // per second, 0: unlimited
  int roomSize = 0;        // 0: no rooms
  int sendersPerRoom = 0;  // 0: every member sends
  double rate = 0;         // messages sent per second, 0: no paced phase
  double duration = 5;
  bool saturate = false;
  int window = 1;
  int payload = 100;
  int threads = 2;
  int serverThreads = 0;  // 0: the program's default
  int servers = 1;        // servers started on the same NATS URL
  int natsPid = 0;        // 0: no nats-server CPU figures
  double hold = 2;        // seconds to hold idle sessions before reading memory
  bool cpuProfile = false;
  std::string resume;  // "other", "same" or empty: no resume phase
};

[[noreturn]] void Usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s [-target server|baseline] [-server-bin PATH] [-relay-bin PATH] [-scenario NAME]\n"
               "  [-sessions N] [-warmup N] [-concurrency N] [-connect-rate PER_S] [-hello v2|v1] [-alg ES256|EdDSA|RS256]\n"
               "  [-room-size R] [-senders-per-room K] [-recipient room|call|session] [-rate MSG_PER_S]\n"
               "  [-duration S] [-saturate] [-window W] [-payload BYTES] [-threads T] [-server-threads T]\n"
               "  [-hold S] [-nats URL] [-servers N] [-nats-pid PID] [-workdir DIR] [-cpuprofile]\n"
               "  [-resume other|same]\n",
               argv0);
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    while (a.size() > 1 && a[0] == '-' && a[1] == '-') a.erase(0, 1);
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage(argv[0]);
      return argv[++i];
    };
    if (a == "-target") o.target = next();
    else if (a == "-server-bin") o.serverBin = next();
    else if (a == "-relay-bin") o.relayBin = next();
    else if (a == "-scenario") o.scenario = next();
    else if (a == "-hello") o.hello = next();
    else if (a == "-alg") o.alg = next();
    else if (a == "-recipient") o.recipient = next();
    else if (a == "-nats") o.nats = next();
    else if (a == "-workdir") o.workDir = next();
    else if (a == "-sessions") o.sessions = std::stoi(next());
    else if (a == "-warmup") o.warmup = std::stoi(next());
    else if (a == "-concurrency") o.concurrency = std::stoi(next());
    else if (a == "-connect-rate") o.connectRate = std::stod(next());
    else if (a == "-room-size") o.roomSize = std::stoi(next());
    else if (a == "-senders-per-room") o.sendersPerRoom = std::stoi(next());
    else if (a == "-rate") o.rate = std::stod(next());
    else if (a == "-duration") o.duration = std::stod(next());
    else if (a == "-saturate") o.saturate = true;
    else if (a == "-window") o.window = std::stoi(next());
    else if (a == "-payload") o.payload = std::stoi(next());
    else if (a == "-threads") o.threads = std::stoi(next());
    else if (a == "-server-threads") o.serverThreads = std::stoi(next());
    else if (a == "-hold") o.hold = std::stod(next());
    else if (a == "-servers") o.servers = std::stoi(next());
    else if (a == "-nats-pid") o.natsPid = std::stoi(next());
    else if (a == "-cpuprofile") o.cpuProfile = true;
    else if (a == "-resume") o.resume = next();
    else Usage(argv[0]);
  }
  if (o.target != "server" && o.target != "baseline") Usage(argv[0]);
  if (!o.resume.empty() && o.resume != "other" && o.resume != "same") Usage(argv[0]);
  if (o.threads < 1) o.threads = 1;
  if (o.window < 1) o.window = 1;
  if (o.roomSize == 1) o.roomSize = 0;
  if (o.servers < 1) o.servers = 1;
  if (o.servers > 1 && o.target != "server") {
    std::fprintf(stderr, "-servers applies to the server target only\n");
    std::exit(2);
  }
  if (o.servers > 1 && o.nats == "nats://loopback") {
    std::fprintf(stderr, "-servers needs a NATS URL shared by the servers (-nats)\n");
    std::exit(2);
  }
  return o;
}

// ---------------------------------------------------------------- figures

// Log-linear latency histogram in nanoseconds (about 3% resolution),
// updated from any thread.
class Histogram {
 public:
  static constexpr int kBuckets = 64 + 58 * 32;
  void Record(uint64_t v) { buckets_[Index(v)].fetch_add(1, std::memory_order_relaxed); }
  void Reset() {
    for (auto& b : buckets_) b.store(0, std::memory_order_relaxed);
  }
  uint64_t Count() const {
    uint64_t n = 0;
    for (auto& b : buckets_) n += b.load(std::memory_order_relaxed);
    return n;
  }
  // Upper bound of the bucket holding the given quantile.
  double Quantile(double q) const {
    uint64_t total = Count();
    if (total == 0) return 0;
    uint64_t want = static_cast<uint64_t>(std::ceil(q * static_cast<double>(total)));
    if (want == 0) want = 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += buckets_[i].load(std::memory_order_relaxed);
      if (seen >= want) return static_cast<double>(Upper(i));
    }
    return static_cast<double>(Upper(kBuckets - 1));
  }

 private:
  static int Index(uint64_t v) {
    if (v < 64) return static_cast<int>(v);
    int msb = 63 - __builtin_clzll(v);
    int shift = msb - 5;
    return 64 + (msb - 6) * 32 + static_cast<int>((v >> shift) & 31);
  }
  static uint64_t Upper(int i) {
    if (i < 64) return static_cast<uint64_t>(i);
    int msb = (i - 64) / 32 + 6;
    int sub = (i - 64) % 32;
    int shift = msb - 5;
    return ((static_cast<uint64_t>(32 + sub) + 1) << shift) - 1;
  }
  std::atomic<uint64_t> buckets_[kBuckets]{};
};

struct Stats {
  std::atomic<int64_t> started{0};
  std::atomic<int64_t> helloed{0};
  std::atomic<int64_t> failed{0};  // connections that never got a session
  std::atomic<int64_t> closed{0};  // sessions closed by the target afterwards
  std::atomic<int64_t> joined{0};
  std::atomic<int64_t> errors{0};  // "error" messages and failed connections
  std::atomic<int64_t> sent{0};
  std::atomic<int64_t> delivered{0};
  std::atomic<int64_t> received{0};  // every message read
  std::atomic<int64_t> resumed{0};        // resumes answered with the same session
  std::atomic<int64_t> resumeFailed{0};   // resumes refused, lost, or with another session
  std::atomic<int64_t> resumeOther{0};    // of those: answered with another session id
  std::atomic<int64_t> resumeSkipped{0};  // sessions that were not open to resume
  Histogram latency;
  Histogram resumeLatency;  // resume hello sent to its answer
};

Stats g_stats;
std::atomic<bool> g_measure{false};
std::atomic<bool> g_saturate{false};
std::atomic<int> g_errorLogs{0};

// ---------------------------------------------------------------- target process

struct Target {
  pid_t pid = -1;
  uint16_t port = 0;
  std::string log;
};

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool WaitForPort(uint16_t port, pid_t pid, double seconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < deadline) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& logFile) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  return pid;
}

void StopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
}

// Resident memory in bytes (VmRSS of /proc/PID/status).
int64_t ResidentBytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// User plus system CPU seconds of the process (/proc/PID/stat).
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto rp = all.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(all.substr(rp + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // As root the hard limit itself can be raised; the target started from
  // here inherits it and raises its own soft limit to it.
  rlimit want{1 << 20, 1 << 20};
  if (::setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

// ---------------------------------------------------------------- tokens

std::string PemOf(EVP_PKEY* key, bool isPrivate) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (isPrivate) PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// GenerateKey returns a signing key for the algorithm and the public key PEM
// (for Ed25519 also in PEM form, which the server accepts).
std::pair<signaling::jwt::Key, std::string> GenerateKey(const std::string& alg) {
  EVP_PKEY* key = nullptr;
  if (alg == "EdDSA") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  else if (alg.rfind("RS", 0) == 0) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (alg == "ES384") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  else if (alg == "ES512") key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
  else key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) {
    std::fprintf(stderr, "cannot generate a %s key\n", alg.c_str());
    std::exit(1);
  }
  std::string pub = PemOf(key, false);
  return {signaling::jwt::Key(key, EVP_PKEY_free), pub};
}

// ---------------------------------------------------------------- clients
//
// A lean WebSocket client: the handshake is written and checked by hand,
// frames are encoded and decoded with internal/ws/frame.h. Per connection
// there is only the socket, the decoder (which keeps nothing but an
// unfinished frame) and one output buffer of frames already masked; reads
// go through socket readiness into one buffer per loader thread, and
// everything queued in a loop turn leaves in one write.

namespace ws = signaling::ws;

struct Shared;

struct Client {
  enum class Phase : uint8_t {
    kConnecting,  // connect and handshake (RunClient)
    kWelcome,     // server: waiting for the welcome message
    kHello,       // server: hello sent, waiting for the answer
    kOpen,        // a session: counted in helloed
    kDone,        // gone; nothing more is counted
  };
  int index = 0;
  int group = -1;
  int ackIndex = -1;  // the member whose receipt completes this sender's message
  bool sender = false;
  asio::io_context* io = nullptr;
  std::optional<tcp::socket> sock;
  std::optional<ws::Decoder> decoder;
  std::string helloText;
  std::string sessionId;
  std::string resumeId;
  std::string recipientJson;  // filled once the partner's id is known
  std::string out;            // masked frames not written yet
  uint32_t maskState = 0;     // xorshift state for the frames' mask keys
  Phase phase = Phase::kConnecting;
  bool flushPosted = false;
  bool waitingWrite = false;
  bool resuming = false;    // the hello on this connection resumes sessionId
  int serverShift = 0;      // connects to ports[(index + serverShift) % size]
  uint32_t generation = 0;  // of the connection: handlers of an older one do nothing
  int64_t helloSentNs = 0;
  int inflight = 0;  // touched on the client's own thread only

  bool IsOpen() const { return phase == Phase::kOpen; }
};

struct Shared {
  Options opt;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<Client> clients;
  std::vector<uint16_t> ports;  // client i connects to ports[i % size]
  std::string pad;
};

Shared* g;

std::string_view TypeOf(std::string_view msg) {
  auto p = msg.find("\"type\":\"");
  if (p == std::string_view::npos) return {};
  p += 8;
  auto e = msg.find('"', p);
  if (e == std::string_view::npos) return {};
  return msg.substr(p, e - p);
}

std::optional<int64_t> IntField(std::string_view msg, std::string_view key) {
  auto p = msg.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  p += key.size();
  int64_t v = 0;
  bool any = false;
  while (p < msg.size() && msg[p] >= '0' && msg[p] <= '9') {
    v = v * 10 + (msg[p] - '0');
    ++p;
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

int64_t NowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void LogError(const Client& c, std::string_view what) {
  if (g_errorLogs.fetch_add(1) < 10) {
    std::fprintf(stderr, "client %d: %.*s\n", c.index, static_cast<int>(std::min<size_t>(what.size(), 300)),
                 what.data());
  }
}

bool WouldBlock(const boost::system::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Drop ends the connection without counting anything.
void Drop(Client& c) {
  c.phase = Client::Phase::kDone;
  std::string().swap(c.out);
  if (c.sock) {
    boost::system::error_code ignored;
    c.sock->close(ignored);
  }
}

// CountFailure counts a connection that never got (or got back) its session.
void CountFailure(const Client& c, std::string_view why) {
  LogError(c, why);
  g_stats.errors.fetch_add(1);
  if (c.resuming) g_stats.resumeFailed.fetch_add(1);
  else g_stats.failed.fetch_add(1);
}

// Lost ends the connection and counts it: a session closed by the target,
// or a connection that never got its session.
void Lost(Client& c, std::string_view why) {
  if (c.phase == Client::Phase::kDone) return;
  if (c.phase == Client::Phase::kOpen) {
    g_stats.closed.fetch_add(1);
  } else {
    CountFailure(c, why);
  }
  Drop(c);
}

void Flush(Client& c);

// QueueFrame appends one masked frame to the output; the first frame after
// an empty output schedules a flush for the end of this loop turn.
void QueueFrame(Client& c, ws::Opcode opcode, std::string_view payload) {
  if (c.phase == Client::Phase::kDone || c.phase == Client::Phase::kConnecting) return;
  uint32_t x = c.maskState;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  c.maskState = x;
  uint8_t mask[4];
  std::memcpy(mask, &x, 4);
  uint8_t header[ws::kMaxHeaderSize];
  size_t headerSize = ws::EncodeHeader(header, opcode, payload.size(), mask);
  bool wasEmpty = c.out.empty();
  size_t at = c.out.size() + headerSize;
  c.out.append(reinterpret_cast<const char*>(header), headerSize);
  c.out.append(payload);
  ws::Mask(c.out.data() + at, payload.size(), mask);
  if (wasEmpty && !c.flushPosted && !c.waitingWrite) {
    c.flushPosted = true;
    asio::post(*c.io, [&c, gen = c.generation] {
      if (gen != c.generation) return;
      c.flushPosted = false;
      Flush(c);
    });
  }
}

// Flush writes what is pending without blocking; when the socket is full
// it waits until it takes more.
void Flush(Client& c) {
  if (c.phase == Client::Phase::kDone || c.waitingWrite) return;
  while (!c.out.empty()) {
    boost::system::error_code ec;
    size_t n = c.sock->write_some(asio::buffer(c.out), ec);
    if (WouldBlock(ec)) {
      c.waitingWrite = true;
      c.sock->async_wait(tcp::socket::wait_write, [&c, gen = c.generation](const boost::system::error_code& wec) {
        if (gen != c.generation) return;
        c.waitingWrite = false;
        if (c.phase == Client::Phase::kDone) return;
        if (wec) {
          Lost(c, wec.message());
          return;
        }
        Flush(c);
      });
      return;
    }
    if (ec) {
      Lost(c, ec.message());
      return;
    }
    if (n == c.out.size()) c.out.clear();
    else c.out.erase(0, n);
  }
}

// Enqueue sends a text message on an open session.
void Enqueue(Client& c, std::string_view msg) {
  if (!c.IsOpen()) return;
  QueueFrame(c, ws::Opcode::kText, msg);
}

void AppendInt(std::string& s, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// SendOne queues one message from the sender; runs on the sender's thread.
// Returns false when the sender cannot send.
bool SendOne(Client& c) {
  if (!c.IsOpen() || c.recipientJson.empty()) return false;
  thread_local std::string msg;
  msg.clear();
  msg += R"({"type":"message","message":{"recipient":)";
  msg += c.recipientJson;
  msg += R"(,"data":{"ts":)";
  AppendInt(msg, NowNs());
  msg += R"(,"from":)";
  AppendInt(msg, c.index);
  msg += R"(,"ack":)";
  AppendInt(msg, c.ackIndex);
  msg += R"(,"pad":")";
  msg += g->pad;
  msg += "\"}}}";
  ++c.inflight;
  g_stats.sent.fetch_add(1, std::memory_order_relaxed);
  Enqueue(c, msg);
  return true;
}

void OnAcked(Client& sender) {
  --sender.inflight;
  if (g_saturate.load(std::memory_order_relaxed)) {
    while (sender.inflight < g->opt.window && SendOne(sender)) {
    }
  }
}

void HandleMessage(Client& c, std::string_view msg) {
  g_stats.received.fetch_add(1, std::memory_order_relaxed);
  if (auto ts = IntField(msg, "\"ts\":")) {
    if (g_measure.load(std::memory_order_relaxed)) {
      int64_t lat = NowNs() - *ts;
      g_stats.latency.Record(static_cast<uint64_t>(std::max<int64_t>(lat, 0)));
      g_stats.delivered.fetch_add(1, std::memory_order_relaxed);
    }
    auto from = IntField(msg, "\"from\":");
    auto ack = IntField(msg, "\"ack\":");
    if (from && ack && *ack == c.index && *from >= 0 && *from < static_cast<int64_t>(g->clients.size())) {
      Client& s = g->clients[static_cast<size_t>(*from)];
      asio::post(*s.io, [&s] { OnAcked(s); });
    }
    return;
  }
  auto type = TypeOf(msg);
  if (type == "room") {
    g_stats.joined.fetch_add(1);
  } else if (type == "error") {
    g_stats.errors.fetch_add(1);
    LogError(c, msg);
  } else if (type == "bye") {
    LogError(c, msg);
  }
}

void MarkOpen(Client& c) {
  c.phase = Client::Phase::kOpen;
  g_stats.helloed.fetch_add(1);
}

// The text of a string field that follows key (which ends with the quote
// that opens the value); empty when absent.
std::string StringField(std::string_view msg, std::string_view key) {
  auto p = msg.find(key);
  if (p == std::string_view::npos) return {};
  p += key.size();
  auto e = msg.find('"', p);
  if (e == std::string_view::npos) return {};
  return std::string(msg.substr(p, e - p));
}

// OnResumed takes the answer to a resume hello: the session must be the
// one the client had before.
void OnResumed(Client& c, const std::string& sessionId, std::string_view msg) {
  g_stats.resumeLatency.Record(static_cast<uint64_t>(std::max<int64_t>(NowNs() - c.helloSentNs, 0)));
  if (sessionId != c.sessionId) {
    g_stats.resumeOther.fetch_add(1);
    CountFailure(c, msg);
    Drop(c);
    return;
  }
  c.phase = Client::Phase::kOpen;
  g_stats.resumed.fetch_add(1);
}

// OnText handles one text message in the connection's phase.
void OnText(Client& c, std::string_view msg) {
  switch (c.phase) {
    case Client::Phase::kOpen:
      HandleMessage(c, msg);
      return;
    case Client::Phase::kWelcome:
      // The first message is the welcome; the hello goes out after it.
      c.phase = Client::Phase::kHello;
      c.helloSentNs = NowNs();
      QueueFrame(c, ws::Opcode::kText, c.helloText);
      std::string().swap(c.helloText);
      return;
    case Client::Phase::kHello: {
      auto type = TypeOf(msg);
      if (type == "hello") {
        std::string sessionId = StringField(msg, "\"sessionid\":\"");
        if (c.resuming) {
          OnResumed(c, sessionId, msg);
          return;
        }
        c.sessionId = std::move(sessionId);
        c.resumeId = StringField(msg, "\"resumeid\":\"");
        MarkOpen(c);
      } else if (type == "error" || type == "bye") {
        CountFailure(c, msg);
        Drop(c);
      }
      return;
    }
    default:
      return;
  }
}

// SayGoodbye answers a close (or a broken stream) with a close frame and
// tries once to write out what is pending.
void SayGoodbye(Client& c, uint16_t code) {
  std::string payload = code == ws::kCloseNoStatus ? std::string() : ws::ClosePayload(code);
  QueueFrame(c, ws::Opcode::kClose, payload);
  boost::system::error_code ignored;
  if (!c.waitingWrite && !c.out.empty()) c.sock->write_some(asio::buffer(c.out), ignored);
}

// Feed decodes received bytes; false when the connection has ended.
bool Feed(Client& c, std::string_view data) {
  size_t consumed = 0;
  for (;;) {
    auto ev = c.decoder->Next(data, consumed);
    using Kind = ws::Decoder::Event::Kind;
    switch (ev.kind) {
      case Kind::kNeedMore:
        return true;
      case Kind::kText: {
        std::string msg = c.decoder->TakeMessage();
        OnText(c, msg);
        if (c.phase == Client::Phase::kDone) return false;
        break;
      }
      case Kind::kBinary:
        (void)c.decoder->TakeMessage();
        break;
      case Kind::kPing:
        QueueFrame(c, ws::Opcode::kPong, c.decoder->payload());
        break;
      case Kind::kPong:
        break;
      case Kind::kClose:
        SayGoodbye(c, ev.closeCode);
        Lost(c, "closed by the target");
        return false;
      case Kind::kError:
        SayGoodbye(c, ev.closeCode);
        Lost(c, ev.text);
        return false;
    }
  }
}

void StartRead(Client& c);

void OnReadable(Client& c, const boost::system::error_code& ec) {
  if (c.phase == Client::Phase::kDone) return;
  if (ec) {
    Lost(c, ec.message());
    return;
  }
  // One read buffer per loader thread: its bytes are decoded at once.
  thread_local char buf[1 << 16];
  for (;;) {
    boost::system::error_code rec;
    size_t n = c.sock->read_some(asio::buffer(buf), rec);
    if (WouldBlock(rec)) break;
    if (rec) {
      Lost(c, rec.message());
      return;
    }
    if (!Feed(c, std::string_view(buf, n))) return;
    if (n < sizeof buf) break;
  }
  StartRead(c);
}

void StartRead(Client& c) {
  c.sock->async_wait(tcp::socket::wait_read, [&c, gen = c.generation](const boost::system::error_code& ec) {
    if (gen == c.generation) OnReadable(c, ec);
  });
}

std::string NewHandshakeKey() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    uint64_t a = static_cast<uint64_t>(NowNs()), b = a * 0x9E3779B97F4A7C15ull;
    std::memcpy(raw, &a, 8);
    std::memcpy(raw + 8, &b, 8);
  }
  return signaling::jwt::Base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

// CheckUpgrade throws unless head (the response up to its blank line) is
// "101 Switching Protocols" with the accept value that belongs to key.
void CheckUpgrade(std::string_view head, const std::string& key) {
  auto eol = head.find("\r\n");
  std::string_view status = head.substr(0, eol);
  auto sp = status.find(' ');
  if (status.substr(0, 5) != "HTTP/" || sp == std::string_view::npos || status.substr(sp + 1, 3) != "101" ||
      (status.size() > sp + 4 && status[sp + 4] != ' ')) {
    throw std::runtime_error("upgrade refused: " + std::string(status));
  }
  std::string_view accept;
  bool found = false;
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (boost::beast::iequals(signaling::TrimSpace(line.substr(0, colon)), "sec-websocket-accept")) {
      accept = signaling::TrimSpace(line.substr(colon + 1));
      found = true;
    }
  }
  if (!found) throw std::runtime_error("upgrade without Sec-WebSocket-Accept");
  if (accept != signaling::client::AcceptKey(key)) throw std::runtime_error("wrong Sec-WebSocket-Accept");
}

asio::awaitable<void> RunClient(Client* c) {
  const auto& opt = g->opt;
  bool server = opt.target == "server";
  std::string rest;  // bytes after the handshake response: the first frames
  try {
    c->sock.emplace(*c->io);
    auto& sock = *c->sock;
    sock.open(tcp::v4());
    int one = 1;
    ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Many source addresses, so that more than one port range of
    // connections fits.
    auto src = asio::ip::make_address_v4(
        (127u << 24) | (1u << 16) | ((static_cast<unsigned>(c->index) / 250 % 250) << 8) |
        (static_cast<unsigned>(c->index) % 250 + 1));
    sock.bind(tcp::endpoint(src, 0));
    sock.set_option(tcp::no_delay(true));
    uint16_t port = g->ports[static_cast<size_t>(c->index + c->serverShift) % g->ports.size()];
    co_await sock.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port), asio::use_awaitable);
    std::string target = "/parlix";
    if (!server) target = "/relay?room=g" + std::to_string(c->group);
    std::string key = NewHandshakeKey();
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                          "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    co_await asio::async_write(sock, asio::buffer(request), asio::use_awaitable);
    std::string response;
    char chunk[2048];
    size_t end;
    for (;;) {
      size_t n = co_await sock.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      response.append(chunk, n);
      end = response.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (response.size() > 16384) throw std::runtime_error("handshake response too long");
    }
    CheckUpgrade(std::string_view(response).substr(0, end + 2), key);
    rest = response.substr(end + 4);
    sock.non_blocking(true);
  } catch (const std::exception& e) {
    CountFailure(*c, e.what());
    Drop(*c);
    co_return;
  }
  c->decoder.emplace(ws::Decoder::Role::kClient, size_t{1} << 20);
  c->maskState = static_cast<uint32_t>(c->index) * 2654435761u + 1;
  if (c->maskState == 0) c->maskState = 1;
  if (server) {
    c->phase = Client::Phase::kWelcome;
  } else {
    if (c->group >= 0) g_stats.joined.fetch_add(1);
    MarkOpen(*c);
  }
  if (!rest.empty() && !Feed(*c, rest)) co_return;
  StartRead(*c);
}

// ---------------------------------------------------------------- phases

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Throttled starts `total` operations from this thread: start(i) starts
// the i-th while fewer than the concurrency are unfinished (finished()
// counts those ended since the call) and allowed(i, began) agrees; it
// returns once all have ended or none ended for 30 s ("<what> stalled").
// Returns the seconds taken.
template <typename Finished, typename Allowed, typename Start>
double Throttled(const char* what, int total, Finished finished, Allowed allowed, Start start) {
  const auto began = Clock::now();
  int next = 0;
  auto lastProgress = began;
  int64_t lastDone = 0;
  while (true) {
    int64_t done = finished();
    if (done >= total) break;
    if (done != lastDone) {
      lastDone = done;
      lastProgress = Clock::now();
    } else if (Seconds(lastProgress, Clock::now()) > 30) {
      std::fprintf(stderr, "%s stalled: %lld of %d done\n", what, static_cast<long long>(done), total);
      break;
    }
    if (next < total && next - done < g->opt.concurrency && allowed(next, began)) {
      start(next++);
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Seconds(began, Clock::now());
}

// OpenSessions starts clients [from, to) and waits until each has a session
// or failed. Returns the seconds taken.
double OpenSessions(int from, int to) {
  const auto& opt = g->opt;
  auto done = [] { return g_stats.helloed.load() + g_stats.failed.load(); };
  const int64_t base = done();
  return Throttled(
      "connections", to - from, [&] { return done() - base; },
      [&](int started, Clock::time_point began) {
        return opt.connectRate <= 0 || started < opt.connectRate * Seconds(began, Clock::now()) + 1;
      },
      [&](int i) {
        Client& c = g->clients[static_cast<size_t>(from + i)];
        asio::co_spawn(*c.io, RunClient(&c), asio::detached);
        g_stats.started.fetch_add(1);
      });
}

// Joins each client to its group's room, concurrency-limited.
double JoinRooms() {
  const auto& opt = g->opt;
  auto start = Clock::now();
  int n = static_cast<int>(g->clients.size());
  int next = 0;
  int64_t base = g_stats.joined.load();
  auto lastProgress = Clock::now();
  int64_t last = 0;
  while (true) {
    int64_t joined = g_stats.joined.load() - base;
    if (joined >= g_stats.helloed.load()) break;
    if (joined != last) {
      last = joined;
      lastProgress = Clock::now();
    } else if (Seconds(lastProgress, Clock::now()) > 30) {
      std::fprintf(stderr, "room joins stalled: %lld of %d\n", static_cast<long long>(joined), n);
      break;
    }
    if (next < n && next - joined < opt.concurrency) {
      Client& c = g->clients[static_cast<size_t>(next++)];
      asio::post(*c.io, [&c] {
        Enqueue(c, R"({"type":"room","room":{"roomid":"room-)" + std::to_string(c.group) + R"("}})");
      });
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return Seconds(start, Clock::now());
}

// ResumeSessions drops the connections of clients [from, to) and resumes
// their sessions on a new connection each, to ports[(i + shift) % size],
// concurrency-limited; waits until each resume has been answered, has
// failed, or found no open session to resume. Returns the seconds taken.
double ResumeSessions(int from, int to, int shift) {
  auto done = [] { return g_stats.resumed.load() + g_stats.resumeFailed.load() + g_stats.resumeSkipped.load(); };
  const int64_t base = done();
  return Throttled(
      "resumes", to - from, [&] { return done() - base; }, [](int, Clock::time_point) { return true; },
      [&](int i) {
        Client& c = g->clients[static_cast<size_t>(from + i)];
        asio::post(*c.io, [&c, shift] {
          if (!c.IsOpen() || c.resumeId.empty()) {
            g_stats.resumeSkipped.fetch_add(1);
            return;
          }
          // The connection drops; the client comes back with its resume id.
          Drop(c);
          ++c.generation;
          c.decoder.reset();
          c.flushPosted = false;
          c.waitingWrite = false;
          c.inflight = 0;
          c.phase = Client::Phase::kConnecting;
          c.resuming = true;
          c.serverShift = shift;
          c.helloText = R"({"id":"r)" + std::to_string(c.index) + R"(","type":"hello","hello":{"version":"2.0","resumeid":")" +
                        c.resumeId + "\"}}";
          asio::co_spawn(*c.io, RunClient(&c), asio::detached);
        });
      });
}

// Waits until no message has arrived for the given quiet time.
void WaitQuiet(double quietSeconds, double maxSeconds) {
  auto start = Clock::now();
  int64_t last = g_stats.received.load();
  auto lastChange = Clock::now();
  while (Seconds(start, Clock::now()) < maxSeconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int64_t now = g_stats.received.load();
    if (now != last) {
      last = now;
      lastChange = Clock::now();
    } else if (Seconds(lastChange, Clock::now()) >= quietSeconds) {
      return;
    }
  }
}

std::vector<Client*> Senders() {
  std::vector<Client*> out;
  for (auto& c : g->clients) {
    if (c.sender && c.IsOpen() && !c.recipientJson.empty()) out.push_back(&c);
  }
  return out;
}

// Paced sending: the main thread hands out send slots at the total rate,
// round-robin over the senders.
void Paced(double rate, double seconds) {
  auto senders = Senders();
  if (senders.empty()) return;
  auto start = Clock::now();
  int64_t issued = 0;
  size_t rr = 0;
  while (true) {
    double el = Seconds(start, Clock::now());
    if (el >= seconds) break;
    auto due = static_cast<int64_t>(rate * el);
    while (issued < due) {
      Client* c = senders[rr++ % senders.size()];
      asio::post(*c->io, [c] { SendOne(*c); });
      ++issued;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

void Saturate(double seconds) {
  auto senders = Senders();
  g_saturate = true;
  for (Client* c : senders) {
    asio::post(*c->io, [c] {
      while (c->inflight < g->opt.window && SendOne(*c)) {
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_saturate = false;
}


}  // namespace

int main(int argc, char** argv) {
  Options opt = ParseOptions(argc, argv);
  if (!opt.resume.empty() && opt.target != "server") {
    // The relay server has no sessions, so nothing to resume: the run says
    // so instead of giving figures.
    json::object r{{"scenario", opt.scenario}, {"target", opt.target}, {"sessions", opt.sessions},
                   {"not_applicable", true}};
    std::printf("%s\n", json::serialize(r).c_str());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  if (rlimit lim{}; ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && static_cast<rlim_t>(opt.sessions) + 64 > lim.rlim_cur) {
    std::fprintf(stderr, "WARNING: %d sessions need more descriptors than the limit of %llu (raise the hard limit)\n",
                 opt.sessions, static_cast<unsigned long long>(lim.rlim_cur));
  }
  Shared shared;
  g = &shared;
  shared.opt = opt;
  shared.pad.assign(static_cast<size_t>(std::max(0, opt.payload)), 'x');
  bool server = opt.target == "server";
  namespace fs = std::filesystem;
  std::string work = opt.workDir;
  if (work.empty()) work = (fs::temp_directory_path() / ("loadgen-" + std::to_string(::getpid()))).string();
  fs::create_directories(work);

  // The fake backend (server target only) and the key for hello tokens.
  std::unique_ptr<signaling::backend::testing::FakeBackend> backend;
  signaling::jwt::Key tokenKey;
  if (server) {
    auto b = signaling::backend::testing::FakeBackend::Start();
    if (!b.ok()) {
      std::fprintf(stderr, "fake backend: %s\n", b.error().c_str());
      return 1;
    }
    backend = std::move(*b);
    auto [key, pub] = GenerateKey(opt.alg);
    tokenKey = key;
    json::object cfg;
    cfg["signaling"] = json::object{{"hello-v2-token-key", pub}};
    backend->SetCapabilities({}, cfg);
  }

  // Clients and their messages prepared before anything is timed.
  int n = opt.sessions;
  int warm = std::min(opt.warmup, n);
  shared.clients.resize(static_cast<size_t>(n));
  for (int t = 0; t < opt.threads; ++t) shared.ios.push_back(std::make_unique<asio::io_context>(1));
  auto signStart = Clock::now();
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 0; i < n; ++i) {
    Client& c = shared.clients[static_cast<size_t>(i)];
    c.index = i;
    c.io = shared.ios[static_cast<size_t>(i % opt.threads)].get();
    if (opt.roomSize > 0) {
      c.group = i / opt.roomSize;
      int base = c.group * opt.roomSize;
      int size = std::min(opt.roomSize, n - base);
      c.ackIndex = base + (i - base + 1) % size;
      int senders = opt.sendersPerRoom > 0 ? opt.sendersPerRoom : size;
      c.sender = size > 1 && i - base < senders;
    }
    if (!server) continue;
    json::object hello;
    std::string userId = "user" + std::to_string(i);
    if (opt.hello == "v2") {
      json::object claims{{"iss", backend->Url()}, {"sub", userId}, {"iat", now}, {"exp", now + 3600},
                          {"userdata", json::object{{"displayname", "User " + std::to_string(i)}}}};
      auto token = signaling::jwt::Sign(opt.alg, claims, tokenKey);
      if (!token.ok()) {
        std::fprintf(stderr, "cannot sign a token: %s\n", token.error().c_str());
        return 1;
      }
      hello = json::object{{"version", "2.0"},
                           {"auth", json::object{{"url", backend->Url()}, {"params", json::object{{"token", *token}}}}}};
    } else {
      hello = json::object{{"version", "1.0"},
                           {"auth", json::object{{"url", backend->Url()}, {"params", json::object{{"userid", userId}}}}}};
    }
    c.helloText = json::serialize(json::object{{"id", std::to_string(i)}, {"type", "hello"}, {"hello", hello}});
  }
  if (server) std::fprintf(stderr, "prepared %d hellos in %.2fs\n", n, Seconds(signStart, Clock::now()));

  // The target: one relay server, or opt.servers servers.
  std::vector<Target> targets(static_cast<size_t>(server ? opt.servers : 1));
  std::vector<uint16_t> usedPorts;
  auto freshPort = [&usedPorts] {
    uint16_t port;
    do {
      port = FreePort();
    } while (std::find(usedPorts.begin(), usedPorts.end(), port) != usedPorts.end());
    usedPorts.push_back(port);
    return port;
  };
  // Several servers form a gRPC cluster: each lists the others as targets.
  std::vector<uint16_t> grpcPorts;
  if (targets.size() > 1) {
    for (size_t k = 0; k < targets.size(); ++k) grpcPorts.push_back(freshPort());
  }
  for (size_t k = 0; k < targets.size(); ++k) {
    Target& target = targets[k];
    target.port = freshPort();
    // One server keeps the file names of before; several are numbered.
    std::string suffix = targets.size() > 1 ? "-" + std::to_string(k + 1) : "";
    target.log = work + "/" + opt.target + suffix + ".log";
    if (server) {
      std::string conf = work + "/server" + suffix + ".conf";
      std::ofstream f(conf);
      f << "[http]\nlisten = 127.0.0.1:" << target.port << "\n";
      f << "[app]\ndebug = false\n";
      f << "[sessions]\nhashkey = 0123456789abcdef0123456789abcdef\nblockkey = 0123456789abcdef\n";
      f << "[clients]\ninternalsecret = internal-secret\n";
      f << "[backend]\nbackends = b1\n";
      f << "[b1]\nurls = " << backend->Url() << "\nsecret = " << backend->Secret() << "\n";
      f << "[nats]\nurl = " << opt.nats << "\n";
      if (!grpcPorts.empty()) {
        f << "[grpc]\nlisten = 127.0.0.1:" << grpcPorts[k] << "\ntargets = ";
        const char* sep = "";
        for (size_t o = 0; o < grpcPorts.size(); ++o) {
          if (o == k) continue;
          f << sep << "127.0.0.1:" << grpcPorts[o];
          sep = ",";
        }
        f << "\n";
      }
      f.close();
      std::vector<std::string> args{opt.serverBin.empty() ? "server" : opt.serverBin, "-config", conf};
      if (opt.cpuProfile) {
        args.push_back("-cpuprofile");
        args.push_back(work + "/server" + suffix + ".prof");
      }
      target.pid = Spawn(args, target.log);
    } else {
      std::vector<std::string> args{opt.relayBin.empty() ? "relay_server" : opt.relayBin, "-listen",
                                    "127.0.0.1:" + std::to_string(target.port)};
      if (opt.serverThreads > 0) {
        args.push_back("-threads");
        args.push_back(std::to_string(opt.serverThreads));
      }
      target.pid = Spawn(args, target.log);
    }
    shared.ports.push_back(target.port);
  }
  for (auto& target : targets) {
    if (!WaitForPort(target.port, target.pid, 20)) {
      std::fprintf(stderr, "%s did not start; log in %s\n", opt.target.c_str(), target.log.c_str());
      for (auto& t : targets) StopProcess(t.pid);
      return 1;
    }
  }
  // A cluster is ready once every server has reached the others over gRPC.
  if (!grpcPorts.empty()) {
    auto deadline = Clock::now() + std::chrono::seconds(30);
    for (auto& t : targets) {
      auto checked = [&t] {
        std::ifstream f(t.log);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t count = 0;
        for (auto p = all.find("Checked GRPC server id of"); p != std::string::npos;
             p = all.find("Checked GRPC server id of", p + 1)) {
          ++count;
        }
        return count;
      };
      while (checked() < targets.size() - 1 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (checked() < targets.size() - 1) {
        std::fprintf(stderr, "WARNING: %s has not reached every other server over gRPC; log in %s\n",
                     opt.target.c_str(), t.log.c_str());
      }
    }
  }
  // Figures of the target: sums over its processes.
  auto targetRss = [&targets] {
    int64_t sum = 0;
    for (auto& t : targets) sum += ResidentBytes(t.pid);
    return sum;
  };
  auto targetCpu = [&targets] {
    double sum = 0;
    for (auto& t : targets) sum += CpuSeconds(t.pid);
    return sum;
  };
  auto natsCpu = [&opt] { return opt.natsPid > 0 ? CpuSeconds(opt.natsPid) : 0.0; };

  // I/O threads.
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  for (auto& io : shared.ios) {
    guards.emplace_back(io->get_executor());
    threads.emplace_back([&io] { io->run(); });
  }

  json::object result{{"scenario", opt.scenario}, {"target", opt.target}, {"sessions", n}};
  if (server) result["servers"] = opt.servers;

  // Sessions: warm-up, then the measured storm.
  if (warm > 0) {
    OpenSessions(0, warm);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  int64_t rss0 = targetRss();
  double cpu0 = targetCpu();
  double nats0 = natsCpu();
  int64_t helloBase = g_stats.helloed.load();
  double secs = OpenSessions(warm, n);
  double cpu1 = targetCpu();
  double nats1 = natsCpu();
  int64_t hellos = g_stats.helloed.load() - helloBase;
  result["hellos"] = hellos;
  result["hello_per_s"] = secs > 0 ? static_cast<double>(hellos) / secs : 0;
  result["hello_per_cpu_s"] = cpu1 > cpu0 ? static_cast<double>(hellos) / (cpu1 - cpu0) : 0;
  result["target_cpu_during_hellos"] = secs > 0 ? (cpu1 - cpu0) / secs : 0;
  if (opt.natsPid > 0) result["nats_cpu_during_hellos"] = secs > 0 ? (nats1 - nats0) / secs : 0;
  std::fprintf(stderr, "%s: %lld sessions in %.2fs (%.0f/s), failed %lld\n", opt.target.c_str(),
               static_cast<long long>(g_stats.helloed.load()), secs, static_cast<double>(hellos) / secs,
               static_cast<long long>(g_stats.failed.load()));

  // Idle memory per session, read after the sessions were held a while.
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.hold));
  int64_t rss1 = targetRss();
  int measured = n - warm;
  result["rss_mb"] = static_cast<double>(rss1) / 1048576.0;
  result["rss_per_session_kb"] = measured > 0 ? static_cast<double>(rss1 - rss0) / measured / 1024.0 : 0;
  result["sessions_alive"] = g_stats.helloed.load() - g_stats.closed.load();

  // Rooms.
  if (opt.roomSize > 0 && (opt.rate > 0 || opt.saturate)) {
    if (server) {
      double js = JoinRooms();
      std::fprintf(stderr, "joined %lld in %.2fs\n", static_cast<long long>(g_stats.joined.load()), js);
      result["join_s"] = js;
    }
    WaitQuiet(0.5, 60);
    // Recipients: the room, the call, or the partner's session.
    for (auto& c : shared.clients) {
      if (!c.sender) continue;
      if (opt.recipient == "session") {
        const auto& peer = shared.clients[static_cast<size_t>(c.ackIndex)].sessionId;
        c.recipientJson = R"({"type":"session","sessionid":")" + (server ? peer : std::string("-")) + "\"}";
      } else {
        c.recipientJson = R"({"type":")" + opt.recipient + "\"}";
      }
    }
    auto fanout = static_cast<double>(std::min(opt.roomSize, n) - 1);
    if (opt.recipient == "session") fanout = 1;
    result["fanout"] = fanout;
    if (opt.rate > 0) {
      g_stats.latency.Reset();
      int64_t d0 = g_stats.delivered.load();
      int64_t e0 = g_stats.errors.load();
      int64_t sent0 = g_stats.sent.load();
      g_measure = true;
      double c0 = targetCpu();
      double n0 = natsCpu();
      double l0 = CpuSeconds(::getpid());
      Paced(opt.rate, opt.duration);
      WaitQuiet(0.3, 10);
      double c1 = targetCpu();
      double n1 = natsCpu();
      double l1 = CpuSeconds(::getpid());
      g_measure = false;
      int64_t delivered = g_stats.delivered.load() - d0;
      int64_t sent = g_stats.sent.load() - sent0;
      result["rate"] = opt.rate;
      // Copies that never arrived (negative: duplicates); counted against
      // the messages actually sent, so independent of the pacing's end.
      result["sent_paced"] = sent;
      result["undelivered_paced"] = static_cast<double>(sent) * fanout - static_cast<double>(delivered);
      result["delivered_per_s"] = static_cast<double>(delivered) / opt.duration;
      result["delivery_ratio"] = static_cast<double>(delivered) / (opt.rate * opt.duration * fanout);
      result["p50_ms"] = g_stats.latency.Quantile(0.5) / 1e6;
      result["p99_ms"] = g_stats.latency.Quantile(0.99) / 1e6;
      result["p999_ms"] = g_stats.latency.Quantile(0.999) / 1e6;
      result["target_cpu_paced"] = (c1 - c0) / opt.duration;
      if (opt.natsPid > 0) result["nats_cpu_paced"] = (n1 - n0) / opt.duration;
      result["loadgen_cpu_paced"] = (l1 - l0) / opt.duration;
      result["errors_paced"] = g_stats.errors.load() - e0;
      std::fprintf(stderr, "paced %.0f msg/s: delivered %.0f/s p50 %.2fms p99 %.2fms p99.9 %.2fms\n", opt.rate,
                   static_cast<double>(delivered) / opt.duration, g_stats.latency.Quantile(0.5) / 1e6,
                   g_stats.latency.Quantile(0.99) / 1e6, g_stats.latency.Quantile(0.999) / 1e6);
    }
    if (opt.saturate) {
      g_stats.latency.Reset();
      g_measure = true;
      int64_t d0 = g_stats.delivered.load();
      double c0 = targetCpu();
      double n0 = natsCpu();
      double l0 = CpuSeconds(::getpid());
      auto s0 = Clock::now();
      Saturate(opt.duration);
      double el = Seconds(s0, Clock::now());
      int64_t delivered = g_stats.delivered.load() - d0;
      double c1 = targetCpu();
      double n1 = natsCpu();
      double l1 = CpuSeconds(::getpid());
      g_measure = false;
      result["max_delivered_per_s"] = static_cast<double>(delivered) / el;
      result["max_p99_ms"] = g_stats.latency.Quantile(0.99) / 1e6;
      result["target_cpu_saturated"] = (c1 - c0) / el;
      if (opt.natsPid > 0) result["nats_cpu_saturated"] = (n1 - n0) / el;
      // The load generator's own share: near a full core of its CPUs, it and
      // not the target is the limit.
      result["loadgen_cpu_saturated"] = (l1 - l0) / el;
      std::fprintf(stderr, "saturated: delivered %.0f/s (p99 %.2fms)\n", static_cast<double>(delivered) / el,
                   g_stats.latency.Quantile(0.99) / 1e6);
      WaitQuiet(0.3, 10);
    }
  }
  // Resumes: every measured session drops its connection and comes back.
  if (!opt.resume.empty()) {
    int shift = opt.resume == "other" ? 1 : 0;
    if (warm > 0) ResumeSessions(0, warm, shift);
    g_stats.resumeLatency.Reset();
    int64_t ok0 = g_stats.resumed.load(), failed0 = g_stats.resumeFailed.load();
    int64_t other0 = g_stats.resumeOther.load(), skipped0 = g_stats.resumeSkipped.load();
    double c0 = targetCpu();
    double n0 = natsCpu();
    double rs = ResumeSessions(warm, n, shift);
    double c1 = targetCpu();
    double n1 = natsCpu();
    int64_t resumes = g_stats.resumed.load() - ok0;
    result["resume_to"] = opt.resume;
    result["resumes"] = resumes;
    result["resume_failed"] = g_stats.resumeFailed.load() - failed0;
    result["resume_other_session"] = g_stats.resumeOther.load() - other0;
    result["resume_skipped"] = g_stats.resumeSkipped.load() - skipped0;
    result["resume_per_s"] = rs > 0 ? static_cast<double>(resumes) / rs : 0;
    result["resume_per_cpu_s"] = c1 > c0 ? static_cast<double>(resumes) / (c1 - c0) : 0;
    result["target_cpu_during_resumes"] = rs > 0 ? (c1 - c0) / rs : 0;
    if (opt.natsPid > 0) result["nats_cpu_during_resumes"] = rs > 0 ? (n1 - n0) / rs : 0;
    result["resume_p50_ms"] = g_stats.resumeLatency.Quantile(0.5) / 1e6;
    result["resume_p99_ms"] = g_stats.resumeLatency.Quantile(0.99) / 1e6;
    std::fprintf(stderr, "resumed %lld in %.2fs (%.0f/s), failed %lld; p50 %.2fms p99 %.2fms\n",
                 static_cast<long long>(resumes), rs, rs > 0 ? static_cast<double>(resumes) / rs : 0.0,
                 static_cast<long long>(g_stats.resumeFailed.load() - failed0),
                 g_stats.resumeLatency.Quantile(0.5) / 1e6, g_stats.resumeLatency.Quantile(0.99) / 1e6);

    // One message to each resumed session from the resumed session before
    // it: both ends are now served through the server they resumed on.
    std::vector<Client*> back;
    for (int i = warm; i < n; ++i) {
      Client& c = shared.clients[static_cast<size_t>(i)];
      if (c.resuming && c.IsOpen()) back.push_back(&c);
    }
    int64_t sent = 0, delivered = 0;
    if (back.size() > 1) {
      for (size_t k = 0; k < back.size(); ++k) {
        Client* to = back[(k + 1) % back.size()];
        back[k]->recipientJson = R"({"type":"session","sessionid":")" + to->sessionId + "\"}";
        back[k]->ackIndex = to->index;
      }
      int64_t d0 = g_stats.delivered.load();
      g_measure = true;
      for (Client* c : back) {
        asio::post(*c->io, [c] { SendOne(*c); });
      }
      sent = static_cast<int64_t>(back.size());
      WaitQuiet(0.5, 15);
      g_measure = false;
      delivered = g_stats.delivered.load() - d0;
    }
    result["after_resume_sent"] = sent;
    result["after_resume_delivered"] = delivered;
    std::fprintf(stderr, "after resuming: %lld of %lld messages delivered\n", static_cast<long long>(delivered),
                 static_cast<long long>(sent));
  }
  result["errors"] = g_stats.errors.load();
  result["failed"] = g_stats.failed.load();

  std::printf("%s\n", json::serialize(result).c_str());
  std::fflush(stdout);

  // Stop the target first: the clients then see their connections close.
  for (auto& t : targets) StopProcess(t.pid);
  backend.reset();
  std::fflush(stderr);
  // Tens of thousands of coroutines need no orderly teardown in a
  // benchmark tool: leave without running them down.
  std::_Exit(0);
}

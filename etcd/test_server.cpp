#include "etcd/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace signaling::etcd::testing {

namespace {

// Runs a program and returns its exit status, or -1.
// Starts argv[0] with its output appended to the file output. Everything
// the child needs is prepared before fork: the test process has threads.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const char* path = output.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
      close(fd);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

int Run(const std::vector<std::string>& argv, const std::string& output) {
  pid_t pid = Spawn(argv, output);
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Healthy(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    const char req[] = "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req, sizeof(req) - 1) == static_cast<ssize_t>(sizeof(req) - 1)) {
      std::string resp;
      char buf[512];
      ssize_t n;
      while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
      ok = resp.find("\"health\":\"true\"") != std::string::npos;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

Result<std::unique_ptr<EtcdServer>> EtcdServer::Start() {
  std::unique_ptr<EtcdServer> server(new EtcdServer());
  char tmpl[] = "/tmp/etcd-test-XXXXXX";
  if (!mkdtemp(tmpl)) return Error(std::string("mkdtemp: ") + std::strerror(errno));
  server->dir_ = tmpl;
  server->clientPort_ = FreePort();
  server->peerPort_ = FreePort();
  while (server->peerPort_ == server->clientPort_) server->peerPort_ = FreePort();
  if (auto s = server->launch(); !s.ok()) return s.error();
  return server;
}

EtcdServer::~EtcdServer() {
  (void)Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string EtcdServer::Endpoint() const { return "http://127.0.0.1:" + std::to_string(clientPort_); }

Status EtcdServer::launch() {
  const std::string peer = "http://127.0.0.1:" + std::to_string(peerPort_);
  std::vector<std::string> argv = {
      "/usr/bin/etcd",
      "--name=test",
      "--data-dir=" + dir_ + "/data",
      "--listen-client-urls=" + Endpoint(),
      "--advertise-client-urls=" + Endpoint(),
      "--listen-peer-urls=" + peer,
      "--initial-advertise-peer-urls=" + peer,
      "--initial-cluster=test=" + peer,
      "--initial-cluster-state=new",
      "--log-outputs=stderr",
  };
  const std::string logFile = dir_ + "/etcd.log";
  pid_t pid = Spawn(argv, logFile);
  if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno));
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Healthy(clientPort_)) return Ok();
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("etcd exited at start-up; see " + logFile);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Error("etcd did not become healthy; see " + logFile);
}

Status EtcdServer::Stop() {
  if (pid_ <= 0) return Ok();
  kill(pid_, SIGTERM);
  int status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return Ok();
}

Status EtcdServer::Restart() {
  if (auto s = Stop(); !s.ok()) return s;
  return launch();
}

Status EtcdServer::etcdctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/etcdctl", "--endpoints=" + Endpoint()};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = Run(argv, dir_ + "/etcdctl.log");
  if (rc != 0) return Error("etcdctl failed with status " + std::to_string(rc));
  return Ok();
}

Status EtcdServer::Put(const std::string& key, const std::string& value) { return etcdctl({"put", key, value}); }
Status EtcdServer::Delete(const std::string& key) { return etcdctl({"del", key}); }
Status EtcdServer::Compact(int64_t revision) { return etcdctl({"compaction", std::to_string(revision)}); }

}  // namespace signaling::etcd::testing

/*
 * Runs a real Janus server as a child process of a test. Start makes a temporary folder, picks a
 * port, writes three configuration files and hands over to launch, which forks, executes the
 * program and polls the port until it accepts a connection. Folder and port stay the same for the
 * object's life, so Restart can kill the process and launch again from the same files. The process
 * id is -1 while there is no child to signal or reap. The destructor kills first and removes the
 * folder afterwards.
 */
#include "sfu/janus/janus/testing/janus_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace signaling::janus::testing {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibDir = "/usr/lib/x86_64-linux-gnu/janus";

// Disabled lists every library of a folder but the wanted ones.
std::string Disabled(const std::string& folder, const std::vector<std::string>& wanted) {
  // With an error code the iterator does not throw when the folder cannot be opened: the loop is
  // then empty, and so is the list.
  std::string list;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(std::string(kLibDir) + "/" + folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The length check comes first because for a shorter name size() - 3 would wrap and compare
    // would throw.
    if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) continue;
    bool keep = false;
    for (const auto& w : wanted) keep = keep || w == name;
    if (keep) continue;
    if (!list.empty()) list += ",";
    list += name;
  }
  return list;
}

Result<uint16_t> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays 0 from the initialisation, which lets the kernel choose one; getsockname then
  // reads the choice back in network byte order.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("could not pick a free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool Write(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  // A stream that could not be opened stays in its failed state, so the check below covers the
  // open as well.
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::string JanusProcess::Path() {
  const char* path = std::getenv("PATH");
  // An unset PATH gives an empty stream and thus no match. Otherwise the first folder with an
  // executable "janus" wins, and empty entries are skipped.
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/janus").c_str(), X_OK) == 0) return dir + "/janus";
  }
  return "";
}

bool JanusProcess::Installed() { return !Path().empty(); }

Result<std::unique_ptr<JanusProcess>> JanusProcess::Start() {
  std::unique_ptr<JanusProcess> p(new JanusProcess());
  std::string templ = (fs::temp_directory_path() / "janus-test-XXXXXX").string();
  // mkdtemp replaces the six X in place, so templ holds the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return Error("could not create a temporary directory");
  // Stored at once: on an error return further down, the destructor finds the folder here and
  // removes it.
  p->dir_ = templ;
  auto port = FreePort();
  if (!port.ok()) return port.error();
  p->port_ = *port;

  const fs::path dir(p->dir_);
  const std::string lib = kLibDir;
  const std::string general =
      "general: {\n"
      "  configs_folder = \"" + p->dir_ + "\"\n"
      "  plugins_folder = \"" + lib + "/plugins\"\n"
      "  transports_folder = \"" + lib + "/transports\"\n"
      "  events_folder = \"" + lib + "/events\"\n"
      "  loggers_folder = \"" + lib + "/loggers\"\n"
      "  debug_level = 4\n"
      "}\n"
      "media: {\n  ipv6 = false\n}\n"
      "plugins: {\n  disable = \"" + Disabled("plugins", {"libjanus_videoroom.so"}) + "\"\n}\n"
      "transports: {\n  disable = \"" + Disabled("transports", {"libjanus_websockets.so"}) + "\"\n}\n"
      "loggers: {\n  disable = \"" + Disabled("loggers", {}) + "\"\n}\n"
      "events: {\n  broadcast = false\n  disable = \"" + Disabled("events", {}) + "\"\n}\n";
  const std::string websockets =
      "general: {\n  json = \"compact\"\n  ws = true\n  ws_ip = \"127.0.0.1\"\n  ws_port = " +
      std::to_string(p->port_) + "\n  wss = false\n}\n"
      "admin: {\n  admin_ws = false\n  admin_wss = false\n}\n";
  if (!Write(dir / "janus.jcfg", general) || !Write(dir / "janus.transport.websockets.jcfg", websockets) ||
      !Write(dir / "janus.plugin.videoroom.jcfg", "general: {\n}\n")) {
    return Error("could not write the Janus configuration to " + p->dir_);
  }

  if (auto st = p->launch(); !st) return st.error();
  return p;
}

Status JanusProcess::launch() {
  // Everything the child needs is prepared before the fork: after it,
  // only async-signal-safe calls.
  const fs::path dir(dir_);
  const std::string logFile = (dir / "janus.log").string();
  const std::string config = (dir / "janus.jcfg").string();
  // If nothing is found this is empty, execv fails and the child exits with 127, which the loop
  // below reports as an end at start-up.
  const std::string program = Path();
  std::vector<std::string> args = {"janus", "-F", dir_, "-C", config, "-o"};
  // The pointers lead into the strings of args, so args must stay unchanged until execv.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Error("could not start janus: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // Janus ends with the test program, also when that crashes.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers a parent that ends after prctl. One that ended between fork and
    // prctl is noticed here, because the parent id has changed.
    if (::getppid() != parent) ::_exit(1);
    // Truncated on each launch, so after a Restart Output shows the new process alone.
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(1);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  pid_ = pid;

  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped now and its id may be reused, so Kill must not signal it any more.
      pid_ = -1;
      return Error("janus ended at start-up:\n" + Output());
    }
    if (std::chrono::steady_clock::now() > end) {
      // The child may still run; pid_ keeps it, so that Kill or the destructor can end it.
      return Error("janus did not listen on port " + std::to_string(port_) + " within 10 s:\n" + Output());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Ok();
}

Status JanusProcess::Restart() {
  // Kill waits for the end, so the old process no longer holds the port when the new one binds it.
  Kill();
  return launch();
}

JanusProcess::~JanusProcess() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void JanusProcess::Pause() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal is only queued: wait until the process has stopped.
  int status = 0;
  // WUNTRACED makes waitpid report a stop too, not just an end.
  while (::waitpid(pid_, &status, WUNTRACED) == pid_) {
    if (WIFSTOPPED(status)) return;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      pid_ = -1;  // reaped
      return;
    }
  }
}

void JanusProcess::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void JanusProcess::Kill() {
  // SIGKILL also ends a stopped process, so no Resume is needed after Pause.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string JanusProcess::Output() const {
  std::ifstream in(fs::path(dir_) / "janus.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace signaling::janus::testing

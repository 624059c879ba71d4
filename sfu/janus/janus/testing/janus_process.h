#pragma once

// JanusProcess runs a real Janus server for tests: a temporary
// configuration with only the videoroom plugin and the WebSocket transport
// (plain ws on 127.0.0.1, a free port), started as a child process and
// killed when the object goes away (or the test program ends).
//
//   if (!JanusProcess::Installed()) GTEST_SKIP() << "janus is not installed";
//   auto janus = JanusProcess::Start();
//   ASSERT_TRUE(janus.ok()) << janus.error().Text();
//   ... (*janus)->Url() ...

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "internal/error.h"

namespace signaling::janus::testing {

class JanusProcess {
 public:
  ~JanusProcess();
  JanusProcess(const JanusProcess&) = delete;
  JanusProcess& operator=(const JanusProcess&) = delete;

  // Installed tells whether a "janus" program is on the PATH.
  static bool Installed();
  // The program's path; empty when it is not installed.
  static std::string Path();
  // Start writes the configuration, starts Janus and waits (at most 10 s)
  // until its WebSocket port accepts connections.
  static Result<std::unique_ptr<JanusProcess>> Start();

  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }
  uint16_t Port() const { return port_; }
  // Pause stops the process (SIGSTOP) and returns once it has stopped:
  // connections stay open, nothing is answered. Resume continues it.
  void Pause();
  void Resume();
  // Kill ends the process at once (SIGKILL) and reaps it.
  void Kill();
  // Restart kills the process and starts Janus again on the same port.
  Status Restart();
  // The process's output so far.
  std::string Output() const;

 private:
  JanusProcess() = default;
  // launch starts Janus and waits until its port accepts connections.
  Status launch();

  std::string dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace signaling::janus::testing

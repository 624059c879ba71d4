#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/error.h"

namespace signaling::etcd::testing {

// EtcdServer runs a real etcd (/usr/bin/etcd) for tests on free loopback
// ports with a temporary data directory, removed with the object.
class EtcdServer {
 public:
  // Start picks the ports, starts etcd and waits until it is healthy.
  static Result<std::unique_ptr<EtcdServer>> Start();
  ~EtcdServer();

  // Stop ends the process (keeping the data); Restart starts it again on
  // the same ports with the same data.
  Status Stop();
  Status Restart();
  bool Running() const { return pid_ > 0; }

  // "http://127.0.0.1:<port>"
  std::string Endpoint() const;

  // Changes through etcdctl, as another program would make them.
  Status Put(const std::string& key, const std::string& value);
  Status Delete(const std::string& key);
  Status Compact(int64_t revision);

 private:
  EtcdServer() = default;
  Status launch();
  Status etcdctl(const std::vector<std::string>& args);

  std::string dir_;
  int clientPort_ = 0;
  int peerPort_ = 0;
  pid_t pid_ = -1;
};

// FreePort returns a TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace signaling::etcd::testing

#include "cmd/server/libraries.h"

#include <absl/synchronization/mutex.h>

namespace signaling::cmd {

void SetUpLibraries() {
  // Abseil as Debian builds it checks the order of every lock gRPC takes
  // against a process-wide graph: a cost on every call, and an abort on a
  // suspected cycle. The programs rely on gRPC's own testing instead.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

}  // namespace signaling::cmd

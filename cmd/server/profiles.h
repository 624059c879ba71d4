#pragma once

#include <string>

#include "internal/error.h"

namespace signaling {

// Profiles writes CPU and heap profiles (gperftools formats, readable with
// google-pprof).
class Profiles {
 public:
  // StartCpu creates or truncates the file and starts CPU profiling into it.
  Status StartCpu(const std::string& file);
  void StopCpu();
  // PrepareHeap creates or truncates the file and starts recording
  // allocations; WriteHeap writes the heap profile to it.
  Status PrepareHeap(const std::string& file);
  Status WriteHeap();
  // HeapSample returns the allocator's sampled heap profile (set
  // TCMALLOC_SAMPLE_PARAMETER to enable sampling).
  static Result<std::string> HeapSample();

 private:
  std::string cpuFile_;
  std::string heapFile_;
  bool cpuRunning_ = false;
  bool heapRunning_ = false;
};

}  // namespace signaling

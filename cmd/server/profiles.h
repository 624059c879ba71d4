#pragma once

#include <cstddef>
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

// ReleaseFreeMemory hands up to maxBytes of the allocator's free pages back
// to the system and returns how many it released (0 without tcmalloc,
// which otherwise keeps freed memory for reuse, so that the resident size
// would stay at its peak after a spike). FreeMemoryHeld tells how much free
// memory the allocator holds.
size_t ReleaseFreeMemory(size_t maxBytes);
size_t FreeMemoryHeld();

}  // namespace signaling

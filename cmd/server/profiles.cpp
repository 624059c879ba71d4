/*
 * Drives the gperftools CPU and heap profilers and reads tcmalloc's free memory. A start call
 * creates the output file and sets a running flag, which the matching finish call checks and
 * clears. Without tcmalloc, WriteHeap and HeapSample return errors and the memory functions return
 * 0.
 */
#include "cmd/server/profiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <gperftools/profiler.h>
#ifdef SIGNALING_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#endif

#include "log/log.h"

namespace signaling {

namespace {

// Creating the file up front reports a bad path at the start, not after a profile was collected.
Status CreateFile(const std::string& file) {
  int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) return Error(log::Sprintf("open %s: %s", file.c_str(), std::strerror(errno)));
  ::close(fd);
  return Ok();
}

}  // namespace

Status Profiles::StartCpu(const std::string& file) {
  if (Status s = CreateFile(file); !s.ok()) return s;
  if (!ProfilerStart(file.c_str())) {
    return Error(log::Sprintf("Error writing CPU profile to %s: %s", file.c_str(), "could not start profiler"));
  }
  cpuFile_ = file;
  cpuRunning_ = true;
  return Ok();
}

void Profiles::StopCpu() {
  if (!cpuRunning_) return;
  ProfilerStop();
  cpuRunning_ = false;
}

Status Profiles::PrepareHeap(const std::string& file) {
  if (Status s = CreateFile(file); !s.ok()) return s;
  heapFile_ = file;
#ifdef SIGNALING_HAVE_TCMALLOC
  // The argument is a prefix for the profiler's own dumps, which keeps them apart from heapFile_.
  HeapProfilerStart((file + ".partial").c_str());
  heapRunning_ = true;
#endif
  return Ok();
}

Status Profiles::WriteHeap() {
#ifdef SIGNALING_HAVE_TCMALLOC
  if (!heapRunning_) return Error("heap profiling is not running");
  // Must come before the stop, which discards the recorded data. The buffer comes from malloc, so
  // each path below frees it.
  char* profile = GetHeapProfile();
  HeapProfilerStop();
  heapRunning_ = false;
  if (!profile) return Error("no heap profile available");
  int fd = ::open(heapFile_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::free(profile);
    return Error(std::strerror(errno));
  }
  size_t len = std::strlen(profile);
  const char* p = profile;
  while (len > 0) {
    // write may take fewer bytes than asked, so p and len move on by n until nothing is left.
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      std::free(profile);
      return Error(std::strerror(err));
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
  std::free(profile);
  return Ok();
#else
  return Error("heap profiles need tcmalloc, which this build does not use");
#endif
}

Result<std::string> Profiles::HeapSample() {
#ifdef SIGNALING_HAVE_TCMALLOC
  std::string sample;
  MallocExtension::instance()->GetHeapSample(&sample);
  return sample;
#else
  return Error("heap profiles need tcmalloc, which this build does not use");
#endif
}

size_t FreeMemoryHeld() {
#ifdef SIGNALING_HAVE_TCMALLOC
  size_t bytes = 0;
  if (MallocExtension::instance()->GetNumericProperty("tcmalloc.pageheap_free_bytes", &bytes)) return bytes;
#endif
  return 0;
}

size_t ReleaseFreeMemory(size_t maxBytes) {
#ifdef SIGNALING_HAVE_TCMALLOC
  const size_t before = FreeMemoryHeld();
  if (before == 0) return 0;
  MallocExtension::instance()->ReleaseToSystem(maxBytes);
  const size_t after = FreeMemoryHeld();
  // Other threads can free memory between the two readings; the check keeps the unsigned
  // difference from wrapping.
  return before > after ? before - after : 0;
#else
  (void)maxBytes;
  return 0;
#endif
}

}  // namespace signaling

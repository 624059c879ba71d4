#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/error.h"
#include "metrics/metrics.h"

namespace signaling::metrics {

// The content type of the text exposition format.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Registering a collector whose families are already registered (the same
// collector again, or one with identical descriptions) fails with this
// kind; the detail (AsErrorType<AlreadyRegisteredError>) names the
// collector that is registered.
inline constexpr std::string_view kErrDuplicate = "metrics.duplicate";

struct AlreadyRegisteredError {
  std::shared_ptr<Collector> existing;
};

// Registry holds collectors and writes their families in the text format.
// Safe for concurrent use.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Register adds the collector. Fails with kErrDuplicate ("duplicate
  // metrics collector registration attempted") when its families are
  // already registered, and with another error for invalid names, a
  // different family under an existing name, or a collector without
  // families.
  Status Register(std::shared_ptr<Collector> collector);
  // Unregister removes the collector; false when it was not registered.
  bool Unregister(const std::shared_ptr<Collector>& collector);
  // Whether a family of that name is registered.
  bool IsRegistered(std::string_view name) const;

  // WriteText appends all families, ordered by name, in the text format.
  void WriteText(std::string& out) const;
  std::string Exposition() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<Desc> descs;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// DefaultRegistry is the process-wide registry. It also exposes the
// standard process families (process_cpu_seconds_total,
// process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes, process_start_time_seconds).
Registry& DefaultRegistry();

// NewProcessCollector returns the collector of the standard process
// families, read from /proc/self.
std::shared_ptr<Collector> NewProcessCollector();

using Collectors = std::vector<std::shared_ptr<Collector>>;

// RegisterAll registers each collector with the registry (default: the
// process-wide one). Collectors already registered are skipped silently;
// any other failure is fatal: it is logged and the process exits with
// status 1.
void RegisterAll(Registry& registry, const Collectors& collectors);
void RegisterAll(const Collectors& collectors);
// UnregisterAll removes each collector from the registry.
void UnregisterAll(Registry& registry, const Collectors& collectors);
void UnregisterAll(const Collectors& collectors);

}  // namespace signaling::metrics

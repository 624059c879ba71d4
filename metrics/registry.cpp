/*
 * Keeps the registered collectors, refuses those whose families clash with present ones, and joins
 * their output into one text. Register stores each collector together with the descriptors it gave
 * at that moment, and later name checks and ordering use these stored copies. The entry list is
 * guarded by one mutex, which is released before collectors write their samples. The RegisterAll
 * and UnregisterAll helpers apply the single calls to a list.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"

namespace signaling::metrics {

namespace {

// Label names are compared as sorted copies, so {"a", "b"} and {"b", "a"} describe the same
// family.
bool sameFamily(const Desc& a, const Desc& b) {
  if (a.name != b.name || a.help != b.help || a.type != b.type) return false;
  auto la = a.labelNames;
  auto lb = b.labelNames;
  std::sort(la.begin(), la.end());
  std::sort(lb.begin(), lb.end());
  return la == lb;
}

}  // namespace

Status Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return Error("cannot register a missing collector");
  std::vector<Desc> descs = collector->Describe();
  if (descs.empty()) return Error("collector has no metric families");
  for (size_t i = 0; i < descs.size(); ++i) {
    if (!descs[i].error.empty()) {
      return Error("descriptor " + descs[i].name + " is invalid: " + descs[i].error);
    }
    // Names must be unique within the collector, or the duplicate count below could not be
    // compared with descs.size().
    for (size_t j = 0; j < i; ++j) {
      if (descs[j].name == descs[i].name) return Error("collector describes " + descs[i].name + " twice");
    }
  }

  std::lock_guard lock(mu_);
  std::shared_ptr<Collector> existing;
  size_t duplicates = 0;
  // Finds the one registered collector that shares names with the new one and counts the shared
  // families. Since overlapping names are never admitted, a name matches at most one entry.
  for (const auto& desc : descs) {
    for (const auto& entry : entries_) {
      auto it = std::find_if(entry.descs.begin(), entry.descs.end(),
                             [&](const Desc& d) { return d.name == desc.name; });
      if (it == entry.descs.end()) continue;
      if (!sameFamily(*it, desc)) {
        return Error("a previously registered descriptor with the same fully-qualified name as " + desc.name +
                     " has different label names, type or help string");
      }
      if (existing && existing != entry.collector) {
        return Error("collector " + desc.name + " overlaps with several registered collectors");
      }
      existing = entry.collector;
      ++duplicates;
    }
  }
  if (duplicates > 0) {
    // Both sides must have the same families. If {a, b} meets a registered {a, b, c}, both of its
    // names match, but the sizes 2 and 3 differ, so it is a partial overlap and not a duplicate.
    if (duplicates == descs.size() && existing->Describe().size() == descs.size()) {
      return Error("duplicate metrics collector registration attempted", kErrDuplicate,
                   AlreadyRegisteredError{existing});
    }
    return Error("collector " + descs.front().name + " partly overlaps with a registered collector");
  }
  // Only reached with at least one descriptor, which WriteText relies on when it takes
  // descs.front().
  entries_.push_back(Entry{std::move(collector), std::move(descs)});
  return Ok();
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  std::lock_guard lock(mu_);
  // Compares pointers, so an equal collector in another object does not remove the registered one.
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.collector == collector; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool Registry::IsRegistered(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (const auto& entry : entries_) {
    for (const auto& desc : entry.descs) {
      if (desc.name == name) return true;
    }
  }
  return false;
}

void Registry::WriteText(std::string& out) const {
  std::vector<std::pair<std::string, std::shared_ptr<Collector>>> collectors;
  {
    std::lock_guard lock(mu_);
    // The copied pointers keep collectors alive if they are unregistered while the text is being
    // written.
    for (const auto& entry : entries_) collectors.emplace_back(entry.descs.front().name, entry.collector);
  }
  // Sorts by each collector's first family. The families of one collector stay together in the
  // order it writes them.
  std::sort(collectors.begin(), collectors.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, collector] : collectors) collector->WriteText(out);
}

std::string Registry::Exposition() const {
  std::string out;
  WriteText(out);
  return out;
}

Registry& DefaultRegistry() {
  // Never destroyed: collectors may be used until the process exits.
  static Registry* registry = [] {
    // Runs once, on the first call, and C++ makes concurrent first callers wait for it.
    auto* r = new Registry();
    (void)r->Register(NewProcessCollector());
    return r;
  }();
  return *registry;
}

void RegisterAll(Registry& registry, const Collectors& collectors) {
  for (const auto& collector : collectors) {
    auto status = registry.Register(collector);
    if (status || status.error().Is(kErrDuplicate)) continue;
    SLOGF("Could not register metrics collector: %s", status.error().c_str());
    // _Exit runs no exit handlers or static destructors and need not flush streams, so the message
    // is flushed by hand.
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void RegisterAll(const Collectors& collectors) { RegisterAll(DefaultRegistry(), collectors); }

void UnregisterAll(Registry& registry, const Collectors& collectors) {
  // The result is ignored, so collectors that are not registered are passed over.
  for (const auto& collector : collectors) registry.Unregister(collector);
}

void UnregisterAll(const Collectors& collectors) { UnregisterAll(DefaultRegistry(), collectors); }

}  // namespace signaling::metrics

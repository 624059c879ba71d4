#pragma once

#include <atomic>
#include <memory>

#include "container/ip_list.h"
#include "sfu/settings.h"

namespace signaling::sfu::janus {

// Settings of the Janus media layer: the common [mcu] settings plus the
// networks whose ICE candidates are always accepted ("allowedcandidates")
// or dropped ("blockedcandidates"). The lists are replaced whole on reload
// and may be read from any thread.
class Settings : public sfu::CommonSettings {
 public:
  explicit Settings(std::shared_ptr<log::Logger> logger);
  ~Settings() override;

  // Never null; an empty list when not configured.
  std::shared_ptr<const container::IPList> AllowedCandidates() const { return allowedCandidates_.load(); }
  std::shared_ptr<const container::IPList> BlockedCandidates() const { return blockedCandidates_.load(); }

  // Load fails with "invalid allowedcandidates: ..." or "invalid
  // blockedcandidates: ..." for a list that does not parse; nothing is
  // changed then.
  Status Load(const config::Config& config) override;

 private:
  std::atomic<std::shared_ptr<const container::IPList>> allowedCandidates_;
  std::atomic<std::shared_ptr<const container::IPList>> blockedCandidates_;
};

}  // namespace signaling::sfu::janus

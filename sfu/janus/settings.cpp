/*
 * Loads the Janus settings in two phases: both candidate lists are parsed into local values, then
 * the common settings are loaded, and only then are the new lists stored for readers. A failure on
 * the way returns early with the old lists in place.
 */
#include "sfu/janus/settings.h"

namespace signaling::sfu::janus {

namespace {

// ReadList parses a comma-separated list of networks from [mcu]; a missing
// option gives an empty list.
Result<std::shared_ptr<const container::IPList>> ReadList(const config::Config& config, std::string_view option) {
  auto text = config::GetStringOptionWithEnv(config, "mcu", option);
  if (!text.ok()) {
    // Only absence counts as an empty list; other errors in reading the option are passed up.
    if (text.error().Is(config::kOptionNotFound) || text.error().Is(config::kSectionNotFound)) {
      return std::make_shared<const container::IPList>();
    }
    return text.error();
  }
  auto list = container::ParseIPList(*text);
  if (!list.ok()) return list.error();
  return std::make_shared<const container::IPList>(std::move(*list));
}

}  // namespace

// Starts with empty lists, so the getters return a usable pointer even before the first Load.
Settings::Settings(std::shared_ptr<log::Logger> logger)
    : CommonSettings(std::move(logger)),
      allowedCandidates_(std::make_shared<const container::IPList>()),
      blockedCandidates_(std::make_shared<const container::IPList>()) {}

Settings::~Settings() = default;

Status Settings::Load(const config::Config& config) {
  // Both lists are checked before anything is replaced.
  auto allowed = ReadList(config, "allowedcandidates");
  if (!allowed.ok()) return Error::Wrap("invalid allowedcandidates: ", allowed.error());
  auto blocked = ReadList(config, "blockedcandidates");
  if (!blocked.ok()) return Error::Wrap("invalid blockedcandidates: ", blocked.error());

  // Runs after both lists have parsed, since it may change common settings that a bad list must
  // leave alone.
  if (auto st = CommonSettings::Load(config); !st.ok()) return st;

  if ((*allowed)->Empty()) {
    LOGF(logger(), "No candidates allowlist");
  } else {
    LOGF(logger(), "Candidates allowlist: %s", (*allowed)->String().c_str());
  }
  // The move empties the local pointer, so the log lines that read the list have to come first.
  allowedCandidates_.store(std::move(*allowed));
  if ((*blocked)->Empty()) {
    LOGF(logger(), "No candidates blocklist");
  } else {
    LOGF(logger(), "Candidates blocklist: %s", (*blocked)->String().c_str());
  }
  blockedCandidates_.store(std::move(*blocked));
  return Ok();
}

}  // namespace signaling::sfu::janus

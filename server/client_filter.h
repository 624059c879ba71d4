#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/signaling.h"
#include "log/log.h"

namespace signaling::server {

// ClientFilter shapes what one session's client receives: it removes
// duplicate join events and leave events for sessions the client never saw
// join, de-duplicates flags, completes participants updates, splits chat
// relay messages and hides display names where the session may not see
// them. Its state is reset whenever the session changes rooms.
class ClientFilter {
 public:
  struct Options {
    bool hideDisplayNames = false;  // the session holds "hide-displaynames"
    bool chatRelay = false;         // the client announced "chat-relay"
  };

  // Filter returns the messages to deliver for one message (none, the
  // message itself, a changed copy or several messages).
  std::vector<api::ServerMessage> Filter(api::ServerMessage message, const Options& options,
                                         const std::string& sessionId, log::Logger& logger);

  // PassesUnchanged tells, without looking at any session's state, that
  // Filter delivers the message itself unchanged: then every recipient can
  // share one encoding of it.
  static bool PassesUnchanged(const api::ServerMessage& message, const Options& options) {
    return message.type == "message" && message.message && !options.hideDisplayNames;
  }

  // Reset forgets the joined sessions and flags (on every room change).
  void Reset();

 private:
  std::mutex mu_;
  std::set<std::string> seenJoined_;
  std::map<std::string, uint32_t> seenFlags_;
};

// Helpers exposed for tests.
// RemoveDisplayName returns the user data without "displayname"; empty when
// nothing remains; unchanged when it does not decode as an object.
api::RawJson RemoveDisplayName(const api::RawJson& user);

}  // namespace signaling::server

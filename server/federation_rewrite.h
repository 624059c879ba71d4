#pragma once

// The id rewriting of a federation relay: the remote server names the local
// participant's session, its room and the users of both installations in
// its own way; these functions turn what the remote server sends into the
// local client's view and the client's messages into the remote view.
// Pure functions on decoded messages, without any state of the relay.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/signaling.h"

namespace signaling::server {

// CloudAddress is how users of an installation are addressed from another
// one: the URL without "https://" or "http://", cut before "/ocs/v" when
// that occurs, else without one trailing "/".
std::string CloudAddress(std::string_view url);
// BackendUrlWithoutPath keeps the scheme and cuts the URL before "/ocs/v"
// when that occurs, else removes one trailing "/".
std::string BackendUrlWithoutPath(std::string_view url);

struct FederationIds {
  api::PublicSessionId localSessionId;   // the session on this server
  api::PublicSessionId remoteSessionId;  // its session on the remote server
  std::string roomId;                    // the room id the local client uses
  std::string remoteRoomId;              // the room id on the remote server
  bool changeRoomId = false;             // the two differ
  std::string localBackendUrl;           // the local session's backend
  std::string remoteBackendUrl;          // the backend of the remote room
};

// RewriteActor maps the actor in obj[idKey]/obj[typeKey] (both strings):
// a user of the remote installation ("users") becomes "federated_users"
// with "@" and the remote cloud address appended; a "federated_users" id
// that ends in the local cloud address becomes the local user ("users").
// True when it changed something.
bool RewriteActor(boost::json::object& obj, std::string_view idKey, std::string_view typeKey,
                  const FederationIds& ids);
// RewriteUsers maps the entries of a participants list: the actor of each
// entry, and the first entry naming the remote session gets the local id.
bool RewriteUsers(std::vector<api::StringMap>& users, const FederationIds& ids);
// RewriteComment maps a chat comment: its actors, its room token and the
// mentions in its parameters.
bool RewriteComment(boost::json::object& comment, const FederationIds& ids);

// RewriteIncoming maps a message of the remote server for the local client
// (the room answers, which depend on the relay's requests, excepted: only
// their room id is mapped).
void RewriteIncoming(api::ServerMessage& message, const FederationIds& ids);
// RewriteOutgoing maps a message of the local client for the remote server.
void RewriteOutgoing(api::ClientMessage& message, const FederationIds& ids);

}  // namespace signaling::server

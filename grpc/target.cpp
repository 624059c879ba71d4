/*
 * Converts the announced address between JSON text and its struct; decoding checks syntax and
 * types only, leaving CheckValid to judge and trim the address in place.
 */
#include "grpc/target.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace signaling::grpc {

Status TargetInformationEtcd::CheckValid() {
  if (address.empty()) return Error("address missing");
  // back() needs a non-empty string, hence the check first; "host:80/" becomes "host:80".
  if (address.back() == '/') address.pop_back();
  return Ok();
}

Result<TargetInformationEtcd> DecodeTargetInformation(std::string_view json) {
  boost::system::error_code ec;
  // With ec passed, malformed text is reported there instead of thrown.
  auto value = boost::json::parse(json, ec);
  if (ec) return Error(ec.message());
  const auto* object = value.if_object();
  if (!object) return Error("expected a JSON object");
  TargetInformationEtcd info;
  // A missing or null address decodes successfully as an empty string, which CheckValid then
  // rejects.
  if (const auto* address = object->if_contains("address")) {
    if (address->is_string()) {
      info.address = std::string(address->get_string());
    } else if (!address->is_null()) {
      return Error("\"address\" is not a string");
    }
  }
  return info;
}

std::string EncodeTargetInformation(const TargetInformationEtcd& info) {
  boost::json::object object;
  object["address"] = info.address;
  return boost::json::serialize(object);
}

}  // namespace signaling::grpc

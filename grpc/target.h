#pragma once

#include <string>
#include <string_view>

#include "internal/error.h"

namespace signaling::grpc {

// TargetInformationEtcd is the JSON value with which a server announces
// its gRPC listener in etcd: {"address": "host:port"}.
struct TargetInformationEtcd {
  std::string address;

  // CheckValid fails with "address missing" and removes one trailing "/".
  Status CheckValid();
};

// DecodeTargetInformation reads the JSON value (unknown keys are skipped);
// it does not validate.
Result<TargetInformationEtcd> DecodeTargetInformation(std::string_view json);
std::string EncodeTargetInformation(const TargetInformationEtcd& info);

}  // namespace signaling::grpc

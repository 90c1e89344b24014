/*
 * Each function checks the number with the generated IsValid before casting it to the enum type
 * and asking for its generated name. Any number outside the declared enumerators, negative ones
 * included, goes through std::to_string instead.
 */
#include "pkg/proto/tunnel/v1/names.h"

#include "pkg/proto/tunnel/v1/tunnel.pb.h"

namespace velthorin::tunnel::v1 {

std::string ProxyProtocolName(int value) {
  if (!ProxyProtocol_IsValid(value)) return std::to_string(value);
  return ProxyProtocol_Name(static_cast<ProxyProtocol>(value));
}

std::string FrameTypeName(int value) {
  if (!ProxyFrame_FrameType_IsValid(value)) return std::to_string(value);
  return ProxyFrame_FrameType_Name(static_cast<ProxyFrame_FrameType>(value));
}

std::string ServingStatusName(int value) {
  if (!HealthCheckResponse_ServingStatus_IsValid(value)) return std::to_string(value);
  return HealthCheckResponse_ServingStatus_Name(
      static_cast<HealthCheckResponse_ServingStatus>(value));
}

}  // namespace velthorin::tunnel::v1
